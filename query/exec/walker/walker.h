// The row walker: the row-at-a-time executor of read plans.
//
// `Walker::execute` runs one plan node to completion and returns its whole row list: every
// operator first runs its inputs (left before right), receives their complete row lists, then
// builds its own. The one exception is a `TopN` without sort items but with a LIMIT, whose input
// runs through `execute_limited`, which stops a label scan or an expansion once it has enough
// rows.
//
// Every operator execution checks the query deadline when it starts and the row cap when it has
// finished; the operators that multiply rows (expansion, UNWIND, joins, cross product) also
// check the cap while they build, so an oversized intermediate result fails with the row-cap
// error instead of exhausting memory.
//
// Outer rows: `SemiApply` and `PatternList` run their right subplan once per left row with that
// row as the outer row; the `Argument` leaf reads it. Every other operator hands its own outer
// row to its children unchanged.
//
// The walker reads the graph only through its `GraphReader` and takes no lock; a walker and its
// reader serve one query on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "query/exec/ops/hop.h"
#include "query/exec/ops/op_context.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

using ops::ExecResult;
using ops::RowList;

class Walker : public ops::OpContext {
 public:
  using OpContext::OpContext;

  // Runs `node` with `outer` as the outer row (null when there is none).
  ExecResult<RowList> execute(const LogicalPlan& node, const Row* outer = nullptr);
  // Runs `node` for a consumer that needs only its first `limit` rows: the result is a prefix of
  // what `execute` gives, holding at least `limit` rows whenever that does.
  ExecResult<RowList> execute_limited(const LogicalPlan& node, const Row* outer,
                                      std::uint64_t limit);
  // The edges this query's expansions have read with their properties, shared among them.
  ops::EdgeMemo& edge_memo() { return edge_memo_; }

 private:
  ExecResult<RowList> run(const LogicalPlan& node, const Row* outer);
  ExecResult<RowList> top_n(const op::TopN& o, const Row* outer);
  // A Union and the Unions down its left inputs, run in a loop (`ops::union_chain`).
  ExecResult<RowList> union_chain(const op::Union& top, const Row* outer);

  ops::EdgeMemo edge_memo_;
};

// --- Operators, one a file. Each receives its input rows already computed where it has one;
// the operators shared with the other executors are in query/exec/ops/. ---

ExecResult<RowList> node_scan(Walker& w, const op::NodeScan& o,
                              std::optional<std::uint64_t> limit = std::nullopt);
ExecResult<RowList> node_by_id(Walker& w, const op::NodeById& o, RowList rows);
ExecResult<RowList> node_by_property(Walker& w, const op::NodeByPropertyValue& o, RowList rows);
ExecResult<RowList> edge_type_count(Walker& w, const op::EdgeTypeCount& o);
// `partners`, where given, is the operator's hop routine kept across calls, so that a caller
// handing the expansion one input row at a time still reads each partner once for the
// operator. `conditions`, where given, are those of the Filter right above, which the caller
// still applies: edges they do not admit are dropped before their partner is read.
ExecResult<RowList> expand(Walker& w, const op::Expand& o, RowList rows,
                           std::optional<std::uint64_t> limit = std::nullopt,
                           ops::HopPartners* partners = nullptr,
                           ops::EdgeConditions* conditions = nullptr);
// The aggregate computed over its label scan's columns without making the scan's rows, when it
// groups by properties of the scanned node and counts; none when it does not, or the reader
// cannot read columns (the caller then runs the scan and `aggregate`).
std::optional<ExecResult<RowList>> aggregate_scan_columns(Walker& w, const op::Aggregate& o);
// Counts grouped by `type(r)` over every edge or by `labels(n)` over every node, read from the
// edge counts and the label scans; none for any other aggregate (the caller scans).
std::optional<ExecResult<RowList>> aggregate_type_counts(Walker& w, const op::Aggregate& o);
// Grouped counts, and sum/avg/min/max/count of a property of the last node reached, over one-hop
// expansions from a label scan, grouped by the scanned node: counted from the partner lists
// without a row per walk. None for any other aggregate (the caller runs the expansions).
std::optional<ExecResult<RowList>> aggregate_walk(Walker& w, const op::Aggregate& o);
// Whether an executor checks the aggregate's rows against the row cap before a TopN ranks them
// (the walker does, as it does every operator's rows).
enum class GroupRowCap { Checked, Unchecked };
// ORDER BY on the aggregate's columns, with SKIP / LIMIT, right over an aggregate
// `aggregate_walk` answers: rows made only for the window's groups. The answer, failures
// included, is `order_window`'s over the aggregate's rows, which the executor runs from the
// deadline check of the aggregate's run on. None for any other TopN.
std::optional<ExecResult<RowList>> aggregate_walk_window(Walker& w, const op::TopN& t, std::uint64_t skip,
                                                         std::uint64_t limit, GroupRowCap cap);
// Whether the aggregation only counts: no grouping keys, and every aggregate is count(*) or
// count(x) without DISTINCT. Such an aggregation runs as `count_rows`.
bool counts_only(const op::Aggregate& o);
// The counting aggregation without holding its input: UNWIND, Filter, Project without DISTINCT
// and Expand hand their rows on one input row at a time, and only the rows below the first
// other operator are built, through `materialise`. The answer is `aggregate`'s.
ExecResult<RowList> count_rows(Walker& w, const op::Aggregate& o,
                               const std::function<ExecResult<RowList>(const LogicalPlan&)>& materialise);
// ORDER BY with SKIP / LIMIT right over a one-hop expansion (no OPTIONAL, path or variable
// length): the matches' sort keys read without a row per match, rows made only for the window.
// The answer, failures included, is `order_window`'s over `expand`'s rows. The expansion's
// input comes from `materialise`. None for any other TopN (the caller runs its input).
std::optional<ExecResult<RowList>> top_n_expand(
    Walker& w, const op::TopN& o, std::uint64_t skip, std::uint64_t limit,
    const std::function<ExecResult<RowList>(const LogicalPlan&)>& materialise);
ExecResult<RowList> hash_join(Walker& w, const op::HashJoin& o, RowList left, RowList right);
ExecResult<RowList> hash_semi_join(Walker& w, const op::HashSemiJoin& o, RowList left,
                                   RowList right);
ExecResult<RowList> argument(const op::Argument& o, const Row* outer);
ExecResult<RowList> semi_apply(Walker& w, const op::SemiApply& o, RowList left);
ExecResult<RowList> pattern_list(Walker& w, const op::PatternList& o, RowList left);

}  // namespace velkor::query::walker
