// The rewrite rules of the optimiser. Each takes a plan over and gives the rewritten plan; none
// fails, and a rule that finds nothing to do returns the plan unchanged. The driver
// (`optimize::optimize_plan`, driver.h) runs them in a fixed order until the plan stops changing.
// What the rule files share beyond these entry points is in rule_support.h.
#pragma once

#include <vector>

#include "query/cost/planner_stats.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

namespace optimize {

// Once, before the rounds: a count over one directed, typed hop from an unconstrained source
// becomes `EdgeTypeCount`.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan);

// Once, before the rounds: count(v), v a node variable every input row binds to a node (a label
// scan's or a non-optional expansion's), becomes count(*).
LogicalPlan count_rows_of_bound_nodes(LogicalPlan plan);

// A Filter directly over a NodeScan whose whole predicate is one equality answerable by a lookup
// becomes NodeByPropertyValue (unique or indexed property) or NodeById (id(v) / elementId(v)); so
// does a NodeScan whose only pushed-down predicate is a property equality with a parameter.
LogicalPlan select_indexes(LogicalPlan plan, const PlannerStats& stats);

// Moves every Filter conjunct down as far as the operators let it pass and absorbs comparisons
// of a property with a literal or a parameter into NodeScans.
LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending);

// A Filter over a CrossProduct with cross-input equalities becomes a HashJoin.
LogicalPlan convert_equi_joins(LogicalPlan plan, const PlannerStats& stats);

// Puts the input with the smaller estimate on the left of every HashJoin.
LogicalPlan choose_build_side(LogicalPlan plan, const PlannerStats& stats);

// Every scan reads only the properties the plan above it uses.
LogicalPlan push_down_projections(LogicalPlan plan);

}  // namespace optimize

namespace normalize {
// Merges stacked Filters, drops Filter(true) and label tests an Expand already guarantees.
LogicalPlan normalize(LogicalPlan plan);
}  // namespace normalize

namespace decorrelation {
// A SemiApply tied to its outer row through one labelled node variable becomes a HashSemiJoin
// on that node's id.
LogicalPlan decorrelate(LogicalPlan plan);
}  // namespace decorrelation

namespace multiway_join {
// A cyclic chain of plain typed hops from a labelled scan becomes one MultiwayJoin.
LogicalPlan rewrite(LogicalPlan plan);
}  // namespace multiway_join

}  // namespace velkor::query
