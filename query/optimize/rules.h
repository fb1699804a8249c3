// The rewrite rules of the optimiser. Each takes a plan over and gives the rewritten plan; none
// fails, and a rule that finds nothing to do returns the plan unchanged. The driver
// (`optimize::optimize_plan`, driver.h) runs them in a fixed order until the plan stops changing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "query/cost/planner_stats.h"
#include "query/parser/errors.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

namespace optimize {

// Most conjuncts one Filter's predicate holds after pushdown and normalisation: the number of
// operators the parser lets one written expression chain.
inline constexpr std::size_t kMaxFilterConjuncts = kMaxExprChain;

// Once, before the rounds: a count over one directed, typed hop from an unconstrained source
// becomes `EdgeTypeCount`.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan);

// A Filter directly over a NodeScan whose whole predicate is one equality answerable by a lookup
// becomes NodeByPropertyValue (unique or indexed property) or NodeById (id(v) / elementId(v)).
LogicalPlan select_indexes(LogicalPlan plan, const PlannerStats& stats);

// Moves every Filter conjunct down as far as the operators let it pass and absorbs
// property-literal comparisons into NodeScans.
LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending);
// The conjuncts none of whose free variables is in `vars` (first) and the others (second).
std::pair<std::vector<Expr>, std::vector<Expr>> partition_conjuncts(std::vector<Expr> conjuncts,
                                                                    const std::set<std::string>& vars);

// A Filter over a CrossProduct with cross-input equalities becomes a HashJoin.
LogicalPlan convert_equi_joins(LogicalPlan plan, const PlannerStats& stats);
LogicalPlan filter_to_hash_join(LogicalPlan plan, const PlannerStats& stats);

// Puts the input with the smaller estimate on the left of every HashJoin.
LogicalPlan choose_build_side(LogicalPlan plan, const PlannerStats& stats);
void swap_join_sides(std::vector<KeyPair>& keys);

// Projection pushdown: which properties of each variable the plan reads.
struct PropertyRequirement {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  std::variant<All, std::set<std::string>> value;
  friend bool operator==(const PropertyRequirement&, const PropertyRequirement&) = default;
};
class RequiredProperties {
 public:
  void require_all(const std::string& variable);
  void require_property(const std::string& variable, const std::string& key);
  const std::map<std::string, PropertyRequirement>& entries() const { return map_; }

 private:
  std::map<std::string, PropertyRequirement> map_;
};
void collect_required_properties(const LogicalPlan& plan, RequiredProperties& required);
void collect_expr_properties(const Expr& e, RequiredProperties& required);
LogicalPlan apply_required_properties(LogicalPlan plan, const RequiredProperties& required);

}  // namespace optimize

namespace normalize {
// Merges stacked Filters, drops Filter(true) and label tests an Expand already guarantees.
LogicalPlan normalize(LogicalPlan plan);
}  // namespace normalize

namespace decorrelation {
// A SemiApply tied to its outer row through one labelled node variable becomes a HashSemiJoin
// on that node's id.
LogicalPlan decorrelate(LogicalPlan plan);
std::vector<std::vector<std::string>> collect_arguments(const LogicalPlan& plan);
std::map<std::string, std::optional<std::string>> labelled_node_bindings(const LogicalPlan& plan);
bool is_decorrelatable(const LogicalPlan& plan);
// Variables the subplan reads (in expressions, hop sources and bound hop targets) that no
// operator inside it binds; Argument names count as not bound.
std::set<std::string> subplan_free_variables(const LogicalPlan& plan);
LogicalPlan replace_argument(LogicalPlan plan, const std::string& variable, const std::string& label);
Expr node_id_key(const std::string& variable);
}  // namespace decorrelation

namespace multiway_join {
// A cyclic chain of plain typed hops from a labelled scan becomes one MultiwayJoin.
LogicalPlan rewrite(LogicalPlan plan);
std::vector<std::uint64_t> variable_order(const std::vector<MultiwayVar>& vars,
                                          const std::vector<MultiwayRelation>& relations,
                                          const std::string& head);
}  // namespace multiway_join

}  // namespace velkor::query
