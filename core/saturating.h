// Counters and costs that must not wrap: a sum past the largest u64 stays there.
#pragma once

#include <cstdint>

namespace velkor::core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace velkor::core
