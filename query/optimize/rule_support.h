// What the optimiser's rule files share beyond their entry points (rules.h): internal to
// query/optimize and its tests; no other layer includes it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>

#include "query/ast/limits.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

namespace optimize {

// Most conjuncts one Filter's predicate holds after pushdown and normalisation: the number of
// operators the parser lets one written expression chain.
inline constexpr std::size_t kMaxFilterConjuncts = kMaxExprChain;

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
  // The variable is read, but only for what every node value carries (its id and labels).
  void require_none(const std::string& variable);
  const std::map<std::string, PropertyRequirement>& entries() const { return map_; }

 private:
  std::map<std::string, PropertyRequirement> map_;
};
// Adds what `plan` reads to `required`.
void collect_required_properties(const LogicalPlan& plan, RequiredProperties& required);
// Narrows every scan and every expansion target of `plan` to what `required` lists for its
// variable.
LogicalPlan apply_required_properties(LogicalPlan plan, const RequiredProperties& required);

}  // namespace optimize

namespace decorrelation {
// Variables the subplan reads (in expressions, hop sources and bound hop targets) that no
// operator inside it binds; Argument names count as not bound.
std::set<std::string> subplan_free_variables(const LogicalPlan& plan);
}  // namespace decorrelation

}  // namespace velkor::query
