// LogicalPlan: the operator tree the lowering builds, the rewrite rules transform, the cost model
// estimates and the executors run.
//
// Every operator is one alternative of `LogicalPlan::Op`, in the fixed operator order (the
// variant index is the operator's number; never reorder). A parent owns its children exclusively
// through `Box`, so a plan is a tree with value semantics: deep copy and structural equality over
// every field, children and expressions included. Expressions are the syntax tree's `Expr`.
//
// Rows: every operator produces a stream of rows, each row a set of variable bindings. A leaf
// makes rows from nothing (or from the outer row of a correlated subplan); an operator with an
// `input` reads its input's rows in order; a two-input operator calls its inputs `left` and
// `right`. Each operator below says what it produces and what each field means. Operators that
// write (Create, Merge, Set, Remove, Delete) make a plan a write plan wherever they sit.
//
// Usage:
//   LogicalPlan scan = op::NodeScan{std::string("Person"), "p", {}, std::nullopt};
//   LogicalPlan plan = op::Filter{std::move(scan), predicate};      // p.age > 30
//   if (const auto* f = plan.get_if<op::Filter>()) walk(*f->input);
//   plan = map_children(std::move(plan), rewrite);                  // rebuild the inputs
//
// Depth: the lowering refuses plans deeper than `kMaxPlanDepth` operators, so the recursive walks
// of the planner, the rules and the executors stay within the stack.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "query/ast/box.h"
#include "query/ast/pattern.h"
#include "query/ast/expr.h"

namespace velkor::query {

inline constexpr std::size_t kMaxPlanDepth = 1000;

// A typed scalar of the planner: the operand of a pushed-down property test and the minimum or
// maximum of a property's values in the planner statistics. Alternatives: Bool, Int64, Float64,
// Utf8 (in that order).
using PlanScalar = std::variant<bool, std::int64_t, double, std::string>;

// A test on one node property that a label scan applies to every node it reads.
enum class PredicateOp : std::uint8_t { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In };

// The test holds exactly where the language's comparison `property op operand` is true (for In:
// where `property IN [operands]` is). The operands are literals, or come from `parameter`: a
// `$name` expression whose value is the operand (Eq..Ge) or the list (In), read when the scan
// runs, so a plan never holds one call's parameter values; `operands` is then empty.
struct PropertyPredicate {
  std::string property;
  PredicateOp op = PredicateOp::Eq;
  std::vector<PlanScalar> operands;  // one for Eq..Ge, none for IsNull/IsNotNull, any for In
  std::optional<Expr> parameter = std::nullopt;  // a ParameterExpr, in place of `operands`
  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;
};

// One ORDER BY key: rows sort by `expr` ascending, or descending when `descending`.
struct SortItem {
  Expr expr;
  bool descending = false;
  friend bool operator==(const SortItem&, const SortItem&) = default;
};

// A SKIP or LIMIT operand: a literal count or a parameter name (without "$").
struct LimitValue {
  struct Literal {
    std::uint64_t count = 0;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Parameter {
    std::string name;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  std::variant<Literal, Parameter> value;

  static LimitValue literal(std::uint64_t n) { return {Literal{n}}; }
  static LimitValue parameter(std::string n) { return {Parameter{std::move(n)}}; }
  std::optional<std::uint64_t> count() const {
    if (auto* l = std::get_if<Literal>(&value)) return l->count;
    return std::nullopt;
  }
  friend bool operator==(const LimitValue&, const LimitValue&) = default;
};

// The LIMIT that stands for "no limit".
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

enum class AggregateKind : std::uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Collect = 5 };
std::string_view aggregate_kind_name(AggregateKind k);

// One aggregate of an `Aggregate`: `argument` is absent only for count(*); min and max never
// carry `distinct`.
struct AggregateItem {
  std::string alias;
  AggregateKind kind = AggregateKind::Count;
  std::optional<Expr> argument;
  bool distinct = false;
  friend bool operator==(const AggregateItem&, const AggregateItem&) = default;
};

// One SET item: Property `variable.key = value`, Replace `variable = value` (the map replaces
// every property), Merge `variable += value`, Labels `variable:L1:L2`.
struct PlanSetItem {
  enum class Kind : std::uint8_t { Property = 0, Replace = 1, Merge = 2, Labels = 3 };
  Kind kind = Kind::Property;
  std::string variable;
  std::string key;                  // Property only
  std::optional<Expr> value;        // Property, Replace, Merge
  std::vector<std::string> labels;  // Labels only
  friend bool operator==(const PlanSetItem&, const PlanSetItem&) = default;
};

// One REMOVE item: Property `variable.key`, or Labels `variable:L1:L2`.
struct PlanRemoveItem {
  enum class Kind : std::uint8_t { Property = 0, Labels = 1 };
  Kind kind = Kind::Property;
  std::string variable;
  std::string key;                  // Property only
  std::vector<std::string> labels;  // Labels only
  friend bool operator==(const PlanRemoveItem&, const PlanRemoveItem&) = default;
};

// One element of a CREATE or MERGE pattern: a Node (its variable, labels and properties) or a
// Relationship of `rel_type` between the nodes bound to `from` and `to` (left and right in the
// pattern as written; `direction` Right or Left says which way it points).
struct CreateItem {
  enum class Kind : std::uint8_t { Node = 0, Relationship = 1 };
  Kind kind = Kind::Node;
  std::optional<std::string> variable;  // always present for Node
  std::vector<std::string> labels;      // Node only
  std::string rel_type;                 // Relationship only
  std::string from;                     // Relationship only
  std::string to;                       // Relationship only
  Direction direction = Direction::Right;
  std::vector<std::pair<std::string, Expr>> properties;
  std::optional<Expr> spread;  // the $parameter written in place of a property map
  friend bool operator==(const CreateItem&, const CreateItem&) = default;
};

// One node variable of a MultiwayJoin: its name, required label and pushed-down property tests.
struct MultiwayVar {
  std::string name;
  std::optional<std::string> label;
  std::vector<PropertyPredicate> predicates;
  friend bool operator==(const MultiwayVar&, const MultiwayVar&) = default;
};

// One relationship constraint of a MultiwayJoin between vars[source] and vars[target], of one of
// `rel_types`, in `direction` as written. `rel_variable` names the relationship where the
// join's `filters` test it; the join never binds it in its output (nothing past it reads it).
struct MultiwayRelation {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::vector<std::string> rel_types;
  Direction direction = Direction::Right;
  std::optional<std::string> rel_variable;
  friend bool operator==(const MultiwayRelation&, const MultiwayRelation&) = default;
};

struct LogicalPlan;
using PlanBox = Box<LogicalPlan>;
using ProjectItem = std::pair<Expr, std::string>;  // expression, output name
using KeyPair = std::pair<Expr, Expr>;

namespace op {
// Leaf. One row per node carrying `label` (every node when absent), the node bound to `alias`.
// `predicates`: property tests the scan applies to each node (pushed down by the optimiser; none
// as lowered). `projected_properties`: the only properties the plan reads, sorted (absent: all).
struct NodeScan {
  std::optional<std::string> label;
  std::string alias;
  std::vector<PropertyPredicate> predicates;
  std::optional<std::vector<std::string>> projected_properties;
  friend bool operator==(const NodeScan&, const NodeScan&) = default;
};
// Per input row, the node whose id `id` evaluates to, bound to `alias`, when it exists and
// carries `label` (when given); no row otherwise. `input` is `Empty` when made by index selection.
struct NodeById {
  PlanBox input;
  std::optional<std::string> label;
  std::string alias;
  Expr id;
  friend bool operator==(const NodeById&, const NodeById&) = default;
};
// Per input row (`Empty` as made), the nodes of `label` whose `property` equals `value`, each
// bound to `alias`: every such node when `all_matches`, else at most one (a unique property).
// Made only by index selection.
struct NodeByPropertyValue {
  PlanBox input;
  std::string label;
  std::string alias;
  std::string property;
  Expr value;
  bool all_matches = false;
  friend bool operator==(const NodeByPropertyValue&, const NodeByPropertyValue&) = default;
};
// Per input row, one row per hop from the node bound to `from`: across a relationship of one of
// `rel_types` (any type when absent) in `direction` as written (Right: from -> to), to a node
// carrying every label of `to_labels`, bound to `to` (the relationship to `rel_variable` when
// given). `var_length`: a variable-length hop of min..max relationships. `to_bound`: `to` was
// bound before the hop, which must then arrive at that very node. `optional` (OPTIONAL MATCH): an
// input row with no hop yields one row with `to` and `rel_variable` null. `shortest`: only the
// shortest path (Shortest) or all shortest paths (AllShortest) between `from` and `to`.
// `path_variable`: the variable bound to the path of a variable-length or shortest hop.
struct Expand {
  PlanBox input;
  std::string from;
  std::optional<std::vector<std::string>> rel_types;
  Direction direction = Direction::Right;
  std::optional<std::string> rel_variable;
  std::string to;
  std::vector<std::string> to_labels;
  std::optional<VarLength> var_length;
  bool optional = false;
  bool to_bound = false;
  std::optional<ShortestPathMode> shortest;
  std::optional<std::string> path_variable;
  // The only properties the plan reads of `to`, sorted (absent: all); set by the optimiser.
  std::optional<std::vector<std::string>> to_projected_properties;
  friend bool operator==(const Expand&, const Expand&) = default;
};
// The input rows for which `predicate` is true (false and null drop the row).
struct Filter {
  PlanBox input;
  Expr predicate;
  friend bool operator==(const Filter&, const Filter&) = default;
};
// Per input row, one row of `items` (expression, output name). `replace`: the row holds only
// the items (RETURN, WITH); otherwise the items are added to the input row, replacing bindings of
// the same name. `distinct`: rows equal to an earlier one are dropped.
struct Project {
  PlanBox input;
  std::vector<ProjectItem> items;
  bool distinct = false;
  bool replace = true;
  friend bool operator==(const Project&, const Project&) = default;
};
// One row per group of input rows with equal `keys` (grouping expression, output name), holding
// the keys and each of `aggregates` computed over the group. With no keys: exactly one row, even
// for no input.
struct Aggregate {
  PlanBox input;
  std::vector<ProjectItem> keys;
  std::vector<AggregateItem> aggregates;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};
// The input rows ordered by `sort_items` (input order when empty), the
// first `skip` dropped and at most `limit` kept. An absent SKIP is literal 0 and an absent LIMIT
// literal `kNoLimit`.
struct TopN {
  PlanBox input;
  std::vector<SortItem> sort_items;
  LimitValue skip = LimitValue::literal(0);
  LimitValue limit = LimitValue::literal(kNoLimit);
  friend bool operator==(const TopN&, const TopN&) = default;
};
// The input rows, each equal to an earlier one dropped.
struct Distinct {
  PlanBox input;
  friend bool operator==(const Distinct&, const Distinct&) = default;
};
// The rows of `left`, then those of `right`; `all` false drops rows equal to an earlier one.
struct Union {
  PlanBox left;
  PlanBox right;
  bool all = false;
  friend bool operator==(const Union&, const Union&) = default;
};
// Per input row, one row per element of the list `expr` evaluates to, bound to `alias` (null: no
// row; a value that is not a list: one row with that value).
struct Unwind {
  PlanBox input;
  Expr expr;
  std::string alias;
  friend bool operator==(const Unwind&, const Unwind&) = default;
};
// Leaf. Exactly one row with no bindings.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// Every pair of a `left` row and a `right` row, their bindings joined.
struct CrossProduct {
  PlanBox left;
  PlanBox right;
  friend bool operator==(const CrossProduct&, const CrossProduct&) = default;
};
// The pairs of a `left` row and a `right` row on which every pair of `keys` is equal (the first
// expression evaluated on the left row, the second on the right row) and `residual`, when given,
// is true on the joined row.
struct HashJoin {
  PlanBox left;
  PlanBox right;
  std::vector<KeyPair> keys;
  std::optional<Expr> residual;
  friend bool operator==(const HashJoin&, const HashJoin&) = default;
};
// The `left` rows that have a matching `right` row (`keys` and `residual` as for HashJoin), each
// once; with `anti`, those that have none.
struct HashSemiJoin {
  PlanBox left;
  PlanBox right;
  std::vector<KeyPair> keys;
  std::optional<Expr> residual;
  bool anti = false;
  friend bool operator==(const HashSemiJoin&, const HashSemiJoin&) = default;
};
// Leaf of a correlated subplan. One row: the outer row's bindings of `variables`.
struct Argument {
  std::vector<std::string> variables;
  friend bool operator==(const Argument&, const Argument&) = default;
};
// The `left` rows for which the subplan `right`, run with that row as its argument, yields at
// least one row; with `anti`, those for which it yields none.
struct SemiApply {
  PlanBox left;
  PlanBox right;
  bool anti = false;
  friend bool operator==(const SemiApply&, const SemiApply&) = default;
};
// Per `left` row, that row with `alias` bound to the list of `projection` evaluated on each row
// the subplan `right` yields for it (a pattern comprehension; `alias` is "__pc<n>").
struct PatternList {
  PlanBox left;
  PlanBox right;
  Expr projection;
  std::string alias;
  friend bool operator==(const PatternList&, const PatternList&) = default;
};
// Write. Per input row, creates the nodes and relationships of `items` in order, binding their
// variables, and passes the row on.
struct Create {
  PlanBox input;
  std::vector<CreateItem> items;
  friend bool operator==(const Create&, const Create&) = default;
};
// Write. Per input row, matches the whole `pattern`; the matches get `on_match` and pass on.
// When nothing matches, the pattern is created, gets `on_create` and passes on as one row.
struct Merge {
  PlanBox input;
  std::vector<CreateItem> pattern;
  std::vector<PlanSetItem> on_match;
  std::vector<PlanSetItem> on_create;
  friend bool operator==(const Merge&, const Merge&) = default;
};
// Write. Per input row, applies `items` in order and passes the row on.
struct Set {
  PlanBox input;
  std::vector<PlanSetItem> items;
  friend bool operator==(const Set&, const Set&) = default;
};
// Write. Per input row, removes the properties and labels of `items` and passes the row on.
struct Remove {
  PlanBox input;
  std::vector<PlanRemoveItem> items;
  friend bool operator==(const Remove&, const Remove&) = default;
};
// Write. Per input row, deletes the nodes and relationships `targets` evaluate to (null: nothing);
// `detach` deletes a node's relationships with it, otherwise a node that still has any is an
// error. Passes the row on.
struct Delete {
  PlanBox input;
  std::vector<Expr> targets;
  bool detach = false;
  friend bool operator==(const Delete&, const Delete&) = default;
};
// Leaf. The bindings of all `vars` that satisfy every one of `relations` at once (a cyclic
// pattern solved as one worst-case-optimal join), enumerated in `ordering` (indexes into `vars`,
// head variable first). `factorize_required`: only the factorised executor can run it. Made only
// by the multiway-join rule. `filters`: conditions taken from the pattern's WHERE, each reading
// either one relationship's `rel_variable` alone or node variables of `vars` alone, through
// comparisons and null tests that never fail; a match must make every one of them true.
struct MultiwayJoin {
  std::vector<MultiwayVar> vars;
  std::vector<MultiwayRelation> relations;
  std::vector<std::uint64_t> ordering;
  bool factorize_required = true;
  std::vector<Expr> filters;
  friend bool operator==(const MultiwayJoin&, const MultiwayJoin&) = default;
};
// Leaf. One row: `alias` bound to the number of relationships of the types `rel_types`. Made only
// by the edge-type-count rule, for a count over one directed typed hop from any node.
struct EdgeTypeCount {
  std::vector<std::string> rel_types;
  std::string alias;
  friend bool operator==(const EdgeTypeCount&, const EdgeTypeCount&) = default;
};
}  // namespace op

enum class PlanKind : std::uint8_t {
  NodeScan, NodeById, NodeByPropertyValue, Expand, Filter, Project, Aggregate, TopN, Distinct,
  Union, Unwind, Empty, CrossProduct, HashJoin, HashSemiJoin, Argument, SemiApply, PatternList,
  Create, Merge, Set, Remove, Delete, MultiwayJoin, EdgeTypeCount,
};

struct LogicalPlan {
  using Op = std::variant<op::NodeScan, op::NodeById, op::NodeByPropertyValue, op::Expand,
                          op::Filter, op::Project, op::Aggregate, op::TopN, op::Distinct,
                          op::Union, op::Unwind, op::Empty, op::CrossProduct, op::HashJoin,
                          op::HashSemiJoin, op::Argument, op::SemiApply, op::PatternList,
                          op::Create, op::Merge, op::Set, op::Remove, op::Delete,
                          op::MultiwayJoin, op::EdgeTypeCount>;
  Op op;

  template <class T>
  LogicalPlan(T o) : op(std::move(o)) {}  // NOLINT: implicit by design

  // The variant's index: PlanKind lists the operators in the order of `Op` (asserted below).
  PlanKind kind() const { return static_cast<PlanKind>(op.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(op);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&op);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&op);
  }

  // Printed operator name; `optional`, `distinct`, `all`, `anti` (twice) and `detach` select the
  // second names.
  std::string_view name() const;
  // Direct inputs: none for leaves; left then right for two-input operators.
  std::vector<const LogicalPlan*> children() const;
  std::vector<LogicalPlan*> mutable_children();
  // True for the write operators (Create, Merge, Set, Remove, Delete).
  bool is_write() const;

  // True when `pred` holds for this operator or any operator below it (its inputs, their
  // inputs, and so on; subplans of expressions are not operators and are not visited). `pred`
  // is called as std::invoke(pred, plan), so a member such as &LogicalPlan::is_write serves.
  // Iterative: safe on plans of any depth.
  //   plan.any_of(&LogicalPlan::is_write)                 a write anywhere
  //   plan.any_of(&LogicalPlan::is<op::MultiwayJoin>)     a multiway join anywhere
  template <class Pred>
  bool any_of(Pred&& pred) const {
    std::vector<const LogicalPlan*> stack{this};
    while (!stack.empty()) {
      const LogicalPlan* p = stack.back();
      stack.pop_back();
      if (std::invoke(pred, *p)) return true;
      for (const LogicalPlan* c : p->children()) stack.push_back(c);
    }
    return false;
  }

  // Adds the variables that this plan's output rows carry.
  void bound_variables(std::set<std::string>& out) const;
  std::set<std::string> bound_variables() const {
    std::set<std::string> s;
    bound_variables(s);
    return s;
  }
  // Adds every variable name the plan's expressions read, and the targets of SET / REMOVE /
  // MERGE ... SET items (not the variables operators bind).
  void collect_variables(std::set<std::string>& out) const;

  friend bool operator==(const LogicalPlan&, const LogicalPlan&) = default;
};

// True when PlanKind K names the operator T, that is when T is alternative K of LogicalPlan::Op.
template <PlanKind K, class T>
inline constexpr bool plan_kind_is =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), LogicalPlan::Op>, T>;
static_assert(std::variant_size_v<LogicalPlan::Op> == static_cast<std::size_t>(PlanKind::EdgeTypeCount) + 1,
              "one PlanKind per plan operator");
static_assert(plan_kind_is<PlanKind::NodeScan, op::NodeScan> &&
                  plan_kind_is<PlanKind::NodeById, op::NodeById> &&
                  plan_kind_is<PlanKind::NodeByPropertyValue, op::NodeByPropertyValue> &&
                  plan_kind_is<PlanKind::Expand, op::Expand> &&
                  plan_kind_is<PlanKind::Filter, op::Filter> &&
                  plan_kind_is<PlanKind::Project, op::Project> &&
                  plan_kind_is<PlanKind::Aggregate, op::Aggregate> &&
                  plan_kind_is<PlanKind::TopN, op::TopN> &&
                  plan_kind_is<PlanKind::Distinct, op::Distinct> &&
                  plan_kind_is<PlanKind::Union, op::Union> &&
                  plan_kind_is<PlanKind::Unwind, op::Unwind> &&
                  plan_kind_is<PlanKind::Empty, op::Empty> &&
                  plan_kind_is<PlanKind::CrossProduct, op::CrossProduct> &&
                  plan_kind_is<PlanKind::HashJoin, op::HashJoin> &&
                  plan_kind_is<PlanKind::HashSemiJoin, op::HashSemiJoin> &&
                  plan_kind_is<PlanKind::Argument, op::Argument> &&
                  plan_kind_is<PlanKind::SemiApply, op::SemiApply> &&
                  plan_kind_is<PlanKind::PatternList, op::PatternList> &&
                  plan_kind_is<PlanKind::Create, op::Create> &&
                  plan_kind_is<PlanKind::Merge, op::Merge> &&
                  plan_kind_is<PlanKind::Set, op::Set> &&
                  plan_kind_is<PlanKind::Remove, op::Remove> &&
                  plan_kind_is<PlanKind::Delete, op::Delete> &&
                  plan_kind_is<PlanKind::MultiwayJoin, op::MultiwayJoin> &&
                  plan_kind_is<PlanKind::EdgeTypeCount, op::EdgeTypeCount>,
              "PlanKind must list the operators in the order of LogicalPlan::Op");

// Calls `fn` on every expression the operator itself holds, not its children's: ids, looked-up
// values, predicates, projections, grouping keys and aggregate arguments, sort items, unwound
// lists, join keys and residuals, written property values and delete targets.
void for_each_operator_expr(const LogicalPlan& plan, const std::function<void(const Expr&)>& fn);

// Depth of the deepest operator (a leaf alone has depth 1). Iterative: safe on any input.
std::size_t plan_depth(const LogicalPlan& plan);

// Builds a new plan with every direct input replaced by `f(input)` (inputs visited in
// `children` order) and all other fields moved over.
template <class F>
LogicalPlan map_children(LogicalPlan plan, F&& f) {
  for (LogicalPlan* c : plan.mutable_children()) *c = f(std::move(*c));
  return plan;
}

}  // namespace velkor::query
