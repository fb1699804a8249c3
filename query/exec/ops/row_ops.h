// Operators on whole row lists, shared by the executors: each takes its input rows already
// computed and gives its output rows, reading no storage and keeping no state between calls.
#pragma once

#include <functional>

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/exec/ops/op_context.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// Projection: one output row per input row; with `replace` it holds only the items, otherwise
// the input bindings too. Items read the input row, never what earlier items produced.
ExecResult<RowList> project(RowList rows, const std::vector<ProjectItem>& items, bool replace,
                         const Params& params, const ExecContext& ctx);
// Drops every row structurally equal to an earlier one; the first occurrences keep their input
// order.
RowList distinct_rows(RowList rows);
// `distinct_rows` over a list that grows at its end: each `apply` compares only the rows added
// since the last one, against all rows kept, so a list made distinct piece by piece costs what
// one pass over it costs.
class DistinctRows {
 public:
  // Drops every row of `rows` equal to an earlier one. `rows` holds the rows the last `apply`
  // kept, unchanged and in place, followed by any rows since appended.
  void apply(RowList& rows);

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> seen_;  // key text -> kept rows
  std::size_t kept_ = 0;  // rows [0, kept_) are distinct and in `seen_`
};
// ORDER BY: a stable sort on the sort keys; NULL keys last in both directions, pairs without an
// order count as equal.
ExecResult<RowList> order_by(RowList rows, const std::vector<SortItem>& items, const Params& params,
                          const ExecContext& ctx);
// ORDER BY, then the rows from position `skip`, at most `limit` of them: `order_by` followed by
// `top_n_window`, without sorting the rows the window drops (`ordered_window`).
ExecResult<RowList> order_window(RowList rows, const std::vector<SortItem>& items, std::uint64_t skip,
                                 std::uint64_t limit, const Params& params, const ExecContext& ctx);
// The ORDER BY comparison of two sort-key lists (one value per sort item). Never fails.
std::weak_ordering order_by_compare(std::span<const RuntimeValue> a,
                                    std::span<const RuntimeValue> b,
                                    const std::vector<SortItem>& items);
RowList append_rows(RowList left, RowList right);
// The Unions of a chain from its bottom up. A query's branches are joined left to right, one
// Union per branch down the left inputs, so an executor runs a chain in a loop, bottom up: a
// call per Union would take stack in proportion to the branches, and a query may have thousands.
std::vector<const op::Union*> union_chain(const op::Union& top);
// One Union's rows: the right rows after the left ones; without ALL, the first of equal rows.
// `distinct` serves the whole chain, each Union's left rows being the rows of the one below.
RowList union_rows(const op::Union& o, RowList left, RowList right, DistinctRows& distinct);
// Every left row merged with every right row, left-major; the right row's value wins.
RowList cross_product(const RowList& left, const RowList& right);
// A SKIP or LIMIT operand as a count; `clause` ("SKIP" / "LIMIT") only serves the messages.
ExecResult<std::uint64_t> resolve_count(const LimitValue& v, const Params& params,
                                        std::string_view clause);
// The rows from position `skip`, at most `limit` of them.
RowList top_n_window(RowList rows, std::uint64_t skip, std::uint64_t limit);

// The rows for which the predicate is true.
ExecResult<RowList> filter(const OpContext& c, const Expr& predicate, RowList rows);
// One row per element of the list the expression gives; NULL gives none, anything else but a
// list fails.
ExecResult<RowList> unwind(const OpContext& c, const op::Unwind& o, RowList rows);
// The list one row of an UNWIND expands into: none for NULL; an error for any other kind.
ExecResult<std::optional<RuntimeValue>> unwind_list(const OpContext& c, const op::Unwind& o, const Row& row);
// UNWIND of one row: `each` gets the row's output rows one by one, in list order.
ExecResult<void> unwind_row(const OpContext& c, const op::Unwind& o, const Row& row,
                            const std::function<ExecResult<void>(Row)>& each);
// Groups the rows by the grouping keys and computes each aggregate per group.
ExecResult<RowList> aggregate(const op::Aggregate& o, RowList rows, const Params& params,
                           const ExecContext& ctx);

}  // namespace velkor::query::ops
