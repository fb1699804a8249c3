// Lowering: one parsed UNION branch (a `SingleQuery`) becomes one `LogicalPlan`, or one
// `LowerError`; `lower::lower_query` lowers every branch and joins them.
//
// A `Lowerer` holds the state of one branch: the scope (the variable names bound so far) and the
// counters of the names the lowering invents. Names the lowering invents begin with two
// underscores ("__anon{}", "__agg{}", "__pc{}", "__grp{}", "__opt{}", "__optrow{}") or with a
// blank (" anon{}"), so a query cannot write them without backticks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast/statement.h"
#include "query/plan/errors.h"
#include "query/plan/logical_plan.h"

namespace velkor::query {

template <class T>
using LowerResult = std::expected<T, LowerError>;

// The ordered set (byte order) of the variable names bound at a point of the lowering.
class Scope {
 public:
  bool contains(std::string_view name) const { return names_.contains(std::string(name)); }
  // Inserts; false when the name was already present.
  bool insert(const std::string& name) { return names_.insert(name).second; }
  void replace_with_names(const std::vector<std::string>& names) {
    names_ = std::set<std::string>(names.begin(), names.end());
  }
  const std::set<std::string>& names() const { return names_; }

 private:
  std::set<std::string> names_;
};

// True for names the lowering invents for its own bookkeeping (never shown by RETURN *).
bool is_internal_name(std::string_view name);

class Lowerer {
 public:
  Scope scope;
  std::uint64_t anon_counter = 0;  // numbers the " anon{}" names of named paths
  std::uint64_t opt_counter = 0;   // numbers the "__opt{}" lists of OPTIONAL MATCH

  // Fails with BindingNotFound for the first variable `e` reads that is not in scope (it does not
  // look inside EXISTS or pattern comprehensions, and of a list comprehension only at its list).
  LowerResult<void> check_bound(const Expr& e) const;
  // "__anon{n}" with the smallest n whose name is not in scope (not inserted).
  std::string fresh_alias() const;

  LowerResult<LogicalPlan> lower_clause(const Clause& clause, std::optional<LogicalPlan> plan);
  LowerResult<LogicalPlan> lower_match(const MatchClause& clause, std::optional<LogicalPlan> plan);
  LowerResult<LogicalPlan> lower_pattern_part(const PatternPart& part,
                                              std::optional<LogicalPlan> input, bool optional);
  LowerResult<LogicalPlan> lower_pattern_chain(const PatternChain& chain,
                                               std::optional<LogicalPlan> input, bool optional,
                                               std::optional<ShortestPathMode> shortest);
  // RETURN (where absent) and WITH.
  LowerResult<LogicalPlan> lower_projection(const std::vector<ProjectionItem>& items, bool distinct,
                                            const std::vector<OrderByItem>& order_by,
                                            const std::optional<Expr>& skip,
                                            const std::optional<Expr>& limit,
                                            const std::optional<Expr>& where, LogicalPlan input);

 private:
  LowerResult<LogicalPlan> lower_match_parts(const MatchClause& clause,
                                             std::optional<LogicalPlan> input, bool optional);
  LowerResult<LogicalPlan> lower_where(const Expr& where, LogicalPlan plan);
  LowerResult<LogicalPlan> lower_optional_match(const MatchClause& clause,
                                                std::optional<LogicalPlan> input);
  LowerResult<void> lower_create_part(const PatternPart& part, std::vector<CreateItem>& items);
  LowerResult<std::string> lower_create_node(const NodePattern& node,
                                             std::vector<CreateItem>& items);
  LowerResult<PlanSetItem> lower_set_item(const SetItem& item) const;
    // The subplan of a pattern predicate or comprehension `whole` whose pattern is `chain`.
  LowerResult<LogicalPlan> pattern_subplan(const PatternChain& chain, const Expr& whole) const;
};

namespace lower {

LowerResult<LogicalPlan> lower_single_query(const SingleQuery& query);

// The whole statement: every branch lowered with a fresh `Lowerer`, folded from the left into
// `Union`s, with one `Distinct` over the result when a branch was joined by UNION without ALL.
// Branches must return the same column names (in any order); `columns` follows the first
// branch's RETURN order.
struct LoweredQuery {
  LogicalPlan plan;
  std::vector<std::string> columns;
};
LowerResult<LoweredQuery> lower_query(const Query& query);

// The columns a plan's rows answer with: the items of the `Project` reached from the root
// through `TopN`, `Distinct` and (left side of) `Union`; none when another operator is reached.
std::optional<std::vector<std::string>> plan_columns(const LogicalPlan& plan);

std::vector<Expr> flatten_and(const Expr& e);

// --- Plan builders of the pattern lowering. ---
LogicalPlan combine_with_input(std::optional<LogicalPlan> so_far, LogicalPlan leaf);
Expr property_equals(const std::string& variable, const std::string& key, Span span,
                     const Expr& value);
// The test that `variable` carries `label`: the call __label_eq(variable, 'label').
Expr label_test(const std::string& variable, const std::string& label, Span span);
LogicalPlan add_label_filters(LogicalPlan plan, const std::string& variable,
                              const std::vector<std::string>& labels, Span span);
LogicalPlan attach_path_variable(LogicalPlan plan, const std::string& path);

LowerResult<void> reject_nested_pattern_comprehension(const Expr& e);

// --- Aggregates. ---
struct AggregateCall {
  AggregateKind kind = AggregateKind::Count;
  bool distinct = false;
  std::optional<Expr> argument;
};
// Not an aggregate (none), an aggregate call, or an arity error.
LowerResult<std::optional<AggregateCall>> recognize_aggregate(const Expr& e);
// `e` with every aggregate call replaced by a variable "__agg{n}" (n = the list's length before
// the push) and its `AggregateItem` appended. Looks through operators, calls, CASE, list
// elements and map values; not into comprehensions or EXISTS, nor into an aggregate's argument.
// Rewrites `e` in place in one pass: no sub-expression is copied but an aggregate's argument.
LowerResult<Expr> extract_aggregates(Expr e, std::vector<AggregateItem>& aggregates);
// True when `e` reads a variable whose name begins with "__agg".
bool references_aggregate(const Expr& e);
LowerResult<std::optional<LimitValue>> limit_value(const std::optional<Expr>& operand);

}  // namespace lower

}  // namespace velkor::query
