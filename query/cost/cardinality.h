// The cardinality model: estimated output rows of every operator of a plan, from the planner
// statistics and a few fixed constants. A pure function of the plan and the statistics: no
// storage reads, no cache, no errors (a missing statistic selects a default).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/cost/planner_stats.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

// What the model knows of one bound variable.
struct BindingInfo {
  std::optional<std::string> label;                   // a node variable's label
  std::optional<std::vector<std::string>> rel_types;  // a relationship variable's types
  friend bool operator==(const BindingInfo&, const BindingInfo&) = default;
};
using Bindings = std::map<std::string, BindingInfo>;

struct CardinalityEstimate {
  double rows = 0.0;
  std::vector<CardinalityEstimate> children;  // the inputs' estimates, in child order
  Bindings bindings;
};

struct SelectivityContext {
  // Variables whose label names an entry of the statistics.
  std::map<std::string, const LabelStats*> variables;
  // Present for Filter and HashJoin contexts; absent for a NodeScan's pushed-down predicates.
  const PlannerStats* stats = nullptr;
};

namespace cardinality {

inline constexpr double kDefaultSelectivity = 0.5;
inline constexpr double kEqualitySelectivity = 0.1;
inline constexpr double kInequalitySelectivity = 0.9;
inline constexpr double kRangeSelectivity = 0.33;
inline constexpr double kStringMatchSelectivity = 0.1;
inline constexpr double kIsNullSelectivity = 0.05;
inline constexpr double kDefaultDegree = 2.0;
inline constexpr double kVarLengthCap = 10000.0;
inline constexpr double kDistinctExponent = 0.7;
inline constexpr double kUnwindDefault = 5.0;
inline constexpr double kUnionOverlap = 0.5;
inline constexpr double kUnknownRelationSize = 1000.0;

CardinalityEstimate estimate(const LogicalPlan& plan, const PlannerStats& stats);
// The root's estimated rows alone (the same number as `estimate(...).rows`), without keeping
// the inputs' estimates: what the join rules read.
double estimate_rows(const LogicalPlan& plan, const PlannerStats& stats);
// Normally in [0, 1]; callers clamp and replace NaN by 0.5.
double selectivity(const Expr& predicate, const SelectivityContext& ctx);
SelectivityContext context_for(const Bindings& bindings, const PlannerStats& stats, bool with_stats);
std::optional<double> key_distinct_count(const Expr& key, const PlannerStats& stats,
                                         const Bindings& bindings);
double project_distinct_rows(double in, const std::vector<ProjectItem>& items,
                             const PlannerStats& stats, const Bindings& bindings);
double comparison_selectivity(BinaryOp op, const PropertyStats& stats, const Literal& value);
// The degree of one hop of `expand` (per input row).
double expand_degree(const op::Expand& expand, const PlannerStats& stats);

}  // namespace cardinality
}  // namespace velkor::query
