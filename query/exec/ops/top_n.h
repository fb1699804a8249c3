// ORDER BY with SKIP / LIMIT: which rows the window keeps and in what order. Shared by the
// executors so that every one of them gives the same rows, ties and NULLs included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "query/exec/ops/op_context.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// Appends row `row`'s sort keys, one value per sort item, to `out`.
using SortKeysOf = std::function<ExecResult<void>(std::size_t row, std::vector<RuntimeValue>& out)>;
// Whether row `a` comes before row `b` in the rows' own order: a strict total order over the
// positions, the order the rows would be handed over in.
using RowsBefore = std::function<bool(std::size_t a, std::size_t b)>;

// The positions of the rows among `rows` that ORDER BY `items`, then SKIP `skip` and LIMIT
// `limit` keep, in output order: the window of a stable sort (NULL keys last in both directions,
// pairs without an order equal). Every row's keys are evaluated, in row order, whatever the
// window; the first failure is the answer.
//
// When the window is a small part of the rows, the best `skip + limit` rows are kept in a heap
// as the keys are read, holding only their keys; that holds while every key column is totally
// ordered (numbers without NaN, with integers a double holds exactly; or texts, booleans, dates
// alone). A key that breaks it sends the rows to the merge sort of every row's keys, read again,
// which any comparison keeps safe; so does a window as large as the rows.
//
// Rows whose keys tie keep their positions' order, or where `before` is given, the rows' own
// order it states: the answer is then the window of the rows handed over in that order, with
// no need to put them in it first (a caller whose rows come in another order ranks only the
// window, not every row).
ExecResult<std::vector<std::size_t>> ordered_window(std::size_t rows, const SortKeysOf& keys_of,
                                                    const std::vector<SortItem>& items,
                                                    std::uint64_t skip, std::uint64_t limit,
                                                    const RowsBefore* before = nullptr);

}  // namespace velkor::query::ops
