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

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/graph_reader.h"
#include "query/exec/row.h"
#include "query/exec/value.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

template <class T>
using ExecResult = std::expected<T, ExecError>;
using RowList = Rows;

// The names a read plan's expressions use, as the expansion consults them: every variable read
// by an operator expression, including the variables read inside list and pattern
// comprehensions and EXISTS patterns, and the target variables of write items.
std::set<std::string> used_variables(const LogicalPlan& plan);

class Walker {
 public:
  Walker(GraphReader& graph, const Params& params, const std::set<std::string>& used,
         const ExecContext& ctx)
      : graph_(graph), params_(params), used_(used), ctx_(ctx) {}

  // Runs `node` with `outer` as the outer row (null when there is none).
  ExecResult<RowList> execute(const LogicalPlan& node, const Row* outer = nullptr);
  // Runs `node` for a consumer that needs only its first `limit` rows: the result is a prefix of
  // what `execute` gives, holding at least `limit` rows whenever that does.
  ExecResult<RowList> execute_limited(const LogicalPlan& node, const Row* outer,
                                      std::uint64_t limit);

  GraphReader& graph() { return graph_; }
  const Params& params() const { return params_; }
  const ExecContext& context() const { return ctx_; }
  bool uses(const std::optional<std::string>& name) const {
    return name && used_.contains(*name);
  }
  bool uses(const std::string& name) const { return used_.contains(name); }

  // Fails with the row-cap error when `rows` is above the query's row cap.
  ExecResult<void> check_row_cap(std::uint64_t rows) const;
  ExecResult<void> check_deadline() const;

 private:
  ExecResult<RowList> run(const LogicalPlan& node, const Row* outer);
  ExecResult<RowList> top_n(const op::TopN& o, const Row* outer);

  GraphReader& graph_;
  const Params& params_;
  const std::set<std::string>& used_;
  const ExecContext& ctx_;
};

// --- Operators, one a file. Each receives its input rows already computed where it has one. ---

ExecResult<RowList> node_scan(Walker& w, const op::NodeScan& o,
                              std::optional<std::uint64_t> limit = std::nullopt);
ExecResult<RowList> node_by_id(Walker& w, const op::NodeById& o, RowList rows);
ExecResult<RowList> node_by_property(Walker& w, const op::NodeByPropertyValue& o, RowList rows);
ExecResult<RowList> edge_type_count(Walker& w, const op::EdgeTypeCount& o);
ExecResult<RowList> expand(Walker& w, const op::Expand& o, RowList rows,
                           std::optional<std::uint64_t> limit = std::nullopt);
ExecResult<RowList> filter(Walker& w, const Expr& predicate, RowList rows);
ExecResult<RowList> unwind(Walker& w, const op::Unwind& o, RowList rows);
// UNWIND of one row: `each` gets the row's output rows one by one, in list order.
ExecResult<void> unwind_row(Walker& w, const op::Unwind& o, const Row& row,
                            const std::function<ExecResult<void>(Row)>& each);
ExecResult<RowList> aggregate(const op::Aggregate& o, RowList rows, const Params& params,
                              const ExecContext& ctx);
// Whether the aggregation only counts: no grouping keys, and every aggregate is count(*) or
// count(x) without DISTINCT. Such an aggregation runs as `count_rows`.
bool counts_only(const op::Aggregate& o);
// The counting aggregation without holding its input: UNWIND, Filter, Project without DISTINCT
// and Expand hand their rows on one input row at a time, and only the rows below the first
// other operator are built, through `materialise`. The answer is `aggregate`'s.
ExecResult<RowList> count_rows(Walker& w, const op::Aggregate& o,
                               const std::function<ExecResult<RowList>(const LogicalPlan&)>& materialise);
ExecResult<RowList> hash_join(Walker& w, const op::HashJoin& o, RowList left, RowList right);
ExecResult<RowList> hash_semi_join(Walker& w, const op::HashSemiJoin& o, RowList left,
                                   RowList right);
ExecResult<RowList> argument(const op::Argument& o, const Row* outer);
ExecResult<RowList> semi_apply(Walker& w, const op::SemiApply& o, RowList left);
ExecResult<RowList> pattern_list(Walker& w, const op::PatternList& o, RowList left);

// --- Row operators shared by the executors. ---

// Projection: one output row per input row; with `replace` it holds only the items, otherwise
// the input bindings too. Items read the input row, never what earlier items produced.
ExecResult<RowList> project(RowList rows, const std::vector<ProjectItem>& items, bool replace,
                            const Params& params, const ExecContext& ctx);
// Drops every row structurally equal to an earlier one; the first occurrences keep their input
// order.
RowList distinct_rows(RowList rows);
// ORDER BY: a stable sort on the sort keys; NULL keys last in both directions, pairs without an
// order count as equal.
ExecResult<RowList> order_by(RowList rows, const std::vector<SortItem>& items,
                             const Params& params, const ExecContext& ctx);
// The ORDER BY comparison of two sort-key lists (one value per sort item). Never fails.
std::weak_ordering order_by_compare(const std::vector<RuntimeValue>& a,
                                    const std::vector<RuntimeValue>& b,
                                    const std::vector<SortItem>& items);
RowList append_rows(RowList left, RowList right);
// Every left row merged with every right row, left-major; the right row's value wins.
RowList cross_product(const RowList& left, const RowList& right);
// A SKIP or LIMIT operand as a count; `clause` ("SKIP" / "LIMIT") only serves the messages.
ExecResult<std::uint64_t> resolve_count(const LimitValue& v, const Params& params,
                                        std::string_view clause);
// The rows from position `skip`, at most `limit` of them.
RowList top_n_window(RowList rows, std::uint64_t skip, std::uint64_t limit);

// --- Expansion steps shared by the executors. ---

// Whether the node carries every label of the list.
bool has_labels(const NodeValue& n, const std::vector<std::string>& labels);
// Whether the expansion's target need not be read: nothing reads it, and the schema says every
// partner reached over the listed types carries the single target label.
bool can_skip_target_fetch(const Walker& w, const op::Expand& o, const GraphReader& graph);
// The node's edges of the listed types, types in list order, outgoing before incoming for an
// undirected step.
ExecResult<std::vector<RelValue>> fetch_edges(GraphReader& graph, const core::NodeId& id,
                                              const std::vector<std::string>& types,
                                              Direction dir, bool with_properties);
// The other end of an edge reached from `from` in direction `dir`.
core::NodeId partner_of(const RelValue& e, const core::NodeId& from, Direction dir);
// The partner a hop reaches. `value` is none for a pinned target, which is never read on the
// way; `matches` says whether the partner carries the target's labels, since those constrain
// only where a walk ends, not the nodes it passes through.
struct HopPartner {
  std::optional<RuntimeValue> value;
  bool matches = true;
};
// The partners one expansion reaches, each node read once however many walks pass it: a walk
// often reaches a node more than once (a reply tree, a busy forum), and a read turns a stored
// node into a query value.
class HopPartners {
 public:
  // `shortcut` is `can_skip_target_fetch`'s answer for the expansion.
  HopPartners(GraphReader& graph, const op::Expand& o, bool shortcut);

  // The partner of one hop; none when the walk neither ends nor goes on there (the node does
  // not exist, or it lacks the target's labels on the last hop).
  ExecResult<std::optional<HopPartner>> read(const core::NodeId& partner, bool last_hop);

 private:
  // What is known of one node: whether it carries the target's labels and, where it was read,
  // its value (none when it does not exist). `read` is false for a node known only to lack the
  // labels, read on a last hop, where its existence does not matter.
  struct Known {
    bool matches = false;
    bool read = false;
    std::optional<RuntimeValue> value;
  };
  ExecResult<Known*> know(const core::NodeId& partner, bool last_hop);

  GraphReader& graph_;
  const op::Expand& o_;
  bool shortcut_;
  std::unordered_map<core::NodeId, Known> known_;
};

// The label list an unlabelled read visits: the given label, or every label of the view.
std::vector<std::string> scan_labels(const std::optional<std::string>& label,
                                     const GraphReader& graph);
// The nodes that one row of a lookup finds, in the order read: the node whose id the id
// expression gives (none when no node, or none of the operator's label, has it), or the nodes
// whose property equals the value expression (at most one unless `all_matches`). Both executors
// look nodes up through these.
ExecResult<std::optional<NodeValue>> lookup_by_id(Walker& w, const op::NodeById& o, const Row& row);
ExecResult<std::vector<NodeValue>> lookup_by_property(Walker& w, const op::NodeByPropertyValue& o,
                                                      const Row& row);
// The node with that id, whatever its labels; `projected` as for `GraphReader::lookup_node`.
ExecResult<std::optional<NodeValue>> lookup_node_any_label(
    GraphReader& graph, const core::NodeId& id,
    const std::optional<std::vector<std::string>>& projected);

}  // namespace velkor::query::walker
