// Row's operations over a sorted vector of bindings: a binding is found by binary search and
// inserted in place, which for the handful of bindings a row holds beats a tree in both time and
// allocations.
#include "query/exec/row.h"

#include <algorithm>

namespace velkor::query {
namespace {

template <class Bindings>
auto lower_bound_of(Bindings& b, std::string_view name) {
  return std::lower_bound(b.begin(), b.end(), name,
                          [](const Row::Binding& x, std::string_view n) { return x.first < n; });
}

}  // namespace

Row::Row(std::initializer_list<Binding> bindings) {
  for (const auto& b : bindings) bind(b.first, b.second);
}

void Row::bind(std::string name, RuntimeValue value) {
  auto it = lower_bound_of(bindings_, name);
  if (it != bindings_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    bindings_.emplace(it, std::move(name), std::move(value));
  }
}

const RuntimeValue* Row::get(std::string_view name) const {
  auto it = lower_bound_of(bindings_, name);
  if (it != bindings_.end() && it->first == name) return &it->second;
  return nullptr;
}

bool Row::unbind(std::string_view name) {
  auto it = lower_bound_of(bindings_, name);
  if (it == bindings_.end() || it->first != name) return false;
  bindings_.erase(it);
  return true;
}

void Row::merge(const Row& other) {
  for (const auto& [name, value] : other.bindings_) bind(name, value);
}

void Row::merge(Row&& other) {
  if (bindings_.empty()) {
    bindings_ = std::move(other.bindings_);
    return;
  }
  for (auto& [name, value] : other.bindings_) bind(std::move(name), std::move(value));
}

}  // namespace velkor::query
