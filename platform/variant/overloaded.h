// The visitor of a closed variant: `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`
// takes one lambda per alternative, so a new alternative fails to compile at every visit that has no
// case for it (unless a generic `auto` lambda stands in for the rest).
#pragma once

namespace velkor::platform {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace velkor::platform
