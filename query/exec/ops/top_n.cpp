// The ORDER BY window (see top_n.h).
//
// The heap gives the stable sort's window only where the comparison is a strict weak order:
// the ORDER BY comparison, then the input position, is then a total order, and the best k rows
// under it are the first k rows of the stable sort. Values of kinds that do not compare with one
// another, NaN, or integers beyond a double's exact range set beside floats make equivalence
// intransitive, and the stable sort's order then depends on the sort itself: such keys take the
// full merge sort.
#include "query/exec/ops/top_n.h"

#include <algorithm>
#include <cmath>

#include "query/exec/ops/row_ops.h"
#include "query/exec/sort.h"

namespace velkor::query::ops {

namespace {

using Kind = RuntimeValue::Kind;

// Whether every pair of non-NULL values of column `c` has an order, consistent across the column.
bool totally_ordered(const SortKeys& keys, std::size_t c) {
  // Integers compare with floats through doubles, exactly only up to 2^53.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  std::optional<Kind> kind;
  bool integers = false, floats = false, wide_integers = false;
  for (std::size_t i = 0; i < keys.rows; ++i) {
    const RuntimeValue& v = keys.row(i)[c];
    const Kind k = v.kind();
    switch (k) {
      case Kind::Null: continue;
      case Kind::Integer: {
        const std::int64_t x = *v.get_if<std::int64_t>();
        if (x > kExact || x < -kExact) wide_integers = true;
        integers = true;
        break;
      }
      case Kind::Float:
        if (std::isnan(*v.get_if<double>())) return false;
        floats = true;
        break;
      case Kind::Bool:
      case Kind::String:
      case Kind::Date:
      case Kind::DateTime:
        if (kind && *kind != k) return false;
        kind = k;
        break;
      default: return false;
    }
    if (kind && (integers || floats)) return false;
    if (floats && wide_integers) return false;
  }
  return true;
}

}  // namespace

std::vector<std::size_t> ordered_window(const SortKeys& keys, const std::vector<SortItem>& items,
                                        std::uint64_t skip, std::uint64_t limit) {
  const std::size_t n = keys.rows;
  std::vector<std::size_t> order;
  if (skip >= n || limit == 0) return order;
  const std::uint64_t k = skip > kNoLimit - limit ? kNoLimit : skip + limit;
  auto compare = [&](std::size_t a, std::size_t b) {
    return order_by_compare(keys.row(a), keys.row(b), items);
  };
  bool heap = k < n;
  for (std::size_t c = 0; heap && c < keys.width; ++c) heap = totally_ordered(keys, c);
  if (heap) {
    // A total order: ties go to the earlier row.
    auto less = [&](std::size_t a, std::size_t b) {
      auto c = compare(a, b);
      return c != 0 ? c < 0 : a < b;
    };
    order.reserve(k + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (order.size() < k) {
        order.push_back(i);
        std::push_heap(order.begin(), order.end(), less);
      } else if (less(i, order.front())) {
        std::pop_heap(order.begin(), order.end(), less);
        order.back() = i;
        std::push_heap(order.begin(), order.end(), less);
      }
    }
    std::sort_heap(order.begin(), order.end(), less);
  } else {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    stable_merge_sort(order, [&](std::size_t a, std::size_t b) { return compare(a, b) < 0; });
  }
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  return std::vector<std::size_t>(order.begin() + static_cast<std::ptrdiff_t>(skip),
                                  order.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace velkor::query::ops
