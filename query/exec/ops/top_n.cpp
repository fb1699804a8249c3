// The ORDER BY window (see top_n.h).
//
// The heap gives the stable sort's window only where the comparison is a strict weak order:
// the ORDER BY comparison, then the row position, is then a total order, and the best k rows
// under it are the first k rows of the stable sort. Values of kinds that do not compare with one
// another, NaN, or integers beyond a double's exact range set beside floats make equivalence
// intransitive, and the stable sort's order then depends on the sort itself: such keys take the
// merge sort of every row.
#include "query/exec/ops/top_n.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "core/saturating.h"
#include "query/exec/ops/row_ops.h"
#include "query/exec/sort.h"

namespace velkor::query::ops {

namespace {

using Kind = RuntimeValue::Kind;

// Whether every pair of non-NULL values of one key column seen so far has an order, consistent
// across the column.
class ColumnOrder {
 public:
  bool total() const { return total_; }
  void see(const RuntimeValue& v) {
    // Integers compare with floats through doubles, exactly only up to 2^53.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    const Kind k = v.kind();
    switch (k) {
      case Kind::Null: return;
      case Kind::Integer: {
        const std::int64_t x = *v.get_if<std::int64_t>();
        wide_integers_ |= x > kExact || x < -kExact;
        integers_ = true;
        break;
      }
      case Kind::Float:
        total_ &= !std::isnan(*v.get_if<double>());
        floats_ = true;
        break;
      case Kind::Bool:
      case Kind::String:
      case Kind::Date:
      case Kind::DateTime:
        total_ &= !kind_ || *kind_ == k;
        kind_ = k;
        break;
      default: total_ = false;
    }
    total_ &= !(kind_ && (integers_ || floats_)) && !(floats_ && wide_integers_);
  }

 private:
  bool total_ = true;
  std::optional<Kind> kind_;  // of a non-numeric column
  bool integers_ = false, floats_ = false, wide_integers_ = false;
};

// The best k rows, kept as the keys are read; none once a key column stops being totally ordered.
ExecResult<std::optional<std::vector<std::size_t>>> heap_window(std::size_t rows, const SortKeysOf& keys_of,
                                                                const std::vector<SortItem>& items,
                                                                std::size_t k, const RowsBefore* before) {
  const std::size_t width = items.size();
  std::vector<ColumnOrder> columns(width);
  // Slot s holds a kept row's position and its keys at [s * width, (s + 1) * width).
  std::vector<std::size_t> row_of;
  std::vector<RuntimeValue> kept;
  std::vector<std::size_t> heap;  // slots, the worst kept row on top
  row_of.reserve(k);
  kept.reserve(k * width);
  heap.reserve(k);
  std::vector<RuntimeValue> scratch;
  scratch.reserve(width);
  auto keys = [&](std::size_t slot) { return std::span<const RuntimeValue>(kept).subspan(slot * width, width); };
  auto earlier = [&](std::size_t a, std::size_t b) { return before ? (*before)(a, b) : a < b; };
  auto less = [&](std::size_t a, std::size_t b) {
    auto c = order_by_compare(keys(a), keys(b), items);
    return c != 0 ? c < 0 : earlier(row_of[a], row_of[b]);
  };
  for (std::size_t i = 0; i < rows; ++i) {
    scratch.clear();
    if (auto r = keys_of(i, scratch); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t c = 0; c < width; ++c) {
      columns[c].see(scratch[c]);
      if (!columns[c].total()) return std::optional<std::vector<std::size_t>>();
    }
    if (heap.size() < k) {
      row_of.push_back(i);
      for (RuntimeValue& v : scratch) kept.push_back(std::move(v));
      heap.push_back(heap.size());
      std::push_heap(heap.begin(), heap.end(), less);
      continue;
    }
    // A row beats a kept one when its keys are strictly less, or equal and it comes first in
    // the rows' order (in position order, never: a row read later comes later).
    const auto c = order_by_compare(scratch, keys(heap.front()), items);
    if (c > 0 || (c == 0 && !(before && (*before)(i, row_of[heap.front()])))) continue;
    std::pop_heap(heap.begin(), heap.end(), less);
    const std::size_t slot = heap.back();
    row_of[slot] = i;
    std::move(scratch.begin(), scratch.end(), kept.begin() + static_cast<std::ptrdiff_t>(slot * width));
    std::push_heap(heap.begin(), heap.end(), less);
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  std::vector<std::size_t> out;
  out.reserve(heap.size());
  for (std::size_t slot : heap) out.push_back(row_of[slot]);
  return out;
}

// Every row in stable order, from the rows' own order.
ExecResult<std::vector<std::size_t>> sorted(std::size_t rows, const SortKeysOf& keys_of,
                                            const std::vector<SortItem>& items, const RowsBefore* before) {
  const std::size_t width = items.size();
  std::vector<RuntimeValue> values;
  values.reserve(rows * width);
  for (std::size_t i = 0; i < rows; ++i) {
    if (auto r = keys_of(i, values); !r) return std::unexpected(std::move(r.error()));
  }
  auto keys = [&](std::size_t i) { return std::span<const RuntimeValue>(values).subspan(i * width, width); };
  std::vector<std::size_t> order(rows);
  for (std::size_t i = 0; i < rows; ++i) order[i] = i;
  if (before) std::ranges::sort(order, *before);  // a total order: std::sort is safe on it
  stable_merge_sort(order, [&](std::size_t a, std::size_t b) { return order_by_compare(keys(a), keys(b), items) < 0; });
  return order;
}

}  // namespace

ExecResult<std::vector<std::size_t>> ordered_window(std::size_t rows, const SortKeysOf& keys_of,
                                                    const std::vector<SortItem>& items,
                                                    std::uint64_t skip, std::uint64_t limit,
                                                    const RowsBefore* before) {
  const std::uint64_t k = core::saturating_add(skip, limit);
  std::optional<std::vector<std::size_t>> order;
  if (k < rows && k > 0) {
    auto best = heap_window(rows, keys_of, items, static_cast<std::size_t>(k), before);
    if (!best) return std::unexpected(std::move(best.error()));
    order = std::move(*best);
  }
  if (!order) {
    auto all = sorted(rows, keys_of, items, before);
    if (!all) return all;
    order = std::move(*all);
  }
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, order->size()));
  const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(k, order->size()));
  return std::vector<std::size_t>(order->begin() + static_cast<std::ptrdiff_t>(from),
                                  order->begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace velkor::query::ops
