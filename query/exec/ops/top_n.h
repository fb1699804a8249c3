// ORDER BY with SKIP / LIMIT over rows whose sort keys are already evaluated: which rows the
// window keeps and in what order. Shared by the executors so that every one of them gives the
// same rows, ties and NULLs included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "query/exec/value.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// Sort keys of `rows` rows, one value per sort item, row after row.
struct SortKeys {
  std::size_t width = 0;  // the number of sort items
  std::size_t rows = 0;
  std::vector<RuntimeValue> values;  // rows * width

  std::span<const RuntimeValue> row(std::size_t i) const {
    return std::span(values).subspan(i * width, width);
  }
};

// The positions of the rows that ORDER BY `items`, then SKIP `skip` and LIMIT `limit` keep, in
// output order: the window of a stable sort (NULL keys last in both directions, pairs without
// an order equal). When the window is a small part of the rows and every key column is totally
// ordered, only the best `skip + limit` rows are kept while the keys are read, in a heap, never
// a full sort; otherwise every row is sorted by the merge sort that any comparison keeps safe.
std::vector<std::size_t> ordered_window(const SortKeys& keys, const std::vector<SortItem>& items,
                                        std::uint64_t skip, std::uint64_t limit);

}  // namespace velkor::query::ops
