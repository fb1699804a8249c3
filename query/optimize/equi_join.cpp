// Equi-join conversion: a Filter directly over a CrossProduct whose conjuncts include equalities
// between one side's variables and the other side's becomes a HashJoin on those key pairs, the
// other conjuncts forming its residual; the smaller estimated input goes left.
#include "query/cost/cardinality.h"
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::optimize {

namespace {
void swap_join_sides(std::vector<KeyPair>& keys);
}  // namespace

namespace {

// An empty `a` is refused although it is a subset of every set: in a.x = 5 the literal side names
// no variable, so the equality belongs to neither input and cannot be a key.
bool nonempty_subset(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty()) return false;
  for (const auto& x : a) {
    if (!b.contains(x)) return false;
  }
  return true;
}

}  // namespace

namespace {
LogicalPlan filter_to_hash_join(LogicalPlan plan, const PlannerStats& stats) {
  auto* f = plan.get_if<op::Filter>();
  if (!f) return plan;
  auto* cp = f->input->get_if<op::CrossProduct>();
  if (!cp) return plan;
  auto l = cp->left->bound_variables();
  auto r = cp->right->bound_variables();
  std::vector<KeyPair> keys;
  std::vector<Expr> rest;
  // The conjuncts are split off while the Filter keeps its predicate, so the early return below,
  // when no key is found, still hands back a whole plan.
  for (auto& c : split_conjuncts(f->predicate)) {
    auto* b = c.get_if<BinaryExpr>();
    if (!b || b->op != BinaryOp::Equal) {
      rest.push_back(std::move(c));
      continue;
    }
    auto a = free_variables(*b->lhs);
    auto bv = free_variables(*b->rhs);
    if (nonempty_subset(a, l) && nonempty_subset(bv, r)) {
      // A key pair holds the left input's expression first, whichever way the equality was
      // written: with a bound on the left and b on the right, b.y = a.x gives (a.x, b.y).
      keys.emplace_back(std::move(*b->lhs), std::move(*b->rhs));
    } else if (nonempty_subset(a, r) && nonempty_subset(bv, l)) {
      keys.emplace_back(std::move(*b->rhs), std::move(*b->lhs));
    } else {
      // Equalities within one input, or with a side that mixes both inputs, end up here.
      rest.push_back(std::move(c));
    }
  }
  if (keys.empty()) return plan;
  // Estimated before the inputs are moved into the join.
  double le = cardinality::estimate_rows(*cp->left, stats);
  double re = cardinality::estimate_rows(*cp->right, stats);
  op::HashJoin join{std::move(*cp->left), std::move(*cp->right), std::move(keys), conjoin(std::move(rest))};
  if (le > re) {
    std::swap(join.left, join.right);
    swap_join_sides(join.keys);
  }
  return join;
}
}  // namespace

LogicalPlan convert_equi_joins(LogicalPlan plan, const PlannerStats& stats) {
  auto rec = [&](LogicalPlan c) { return convert_equi_joins(std::move(c), stats); };
  // For these two operators only the left input is searched; the right one stays as it is.
  if (auto* s = plan.get_if<op::SemiApply>()) {
    *s->left = rec(std::move(*s->left));
  } else if (auto* p = plan.get_if<op::PatternList>()) {
    *p->left = rec(std::move(*p->left));
  } else {
    plan = map_children(std::move(plan), rec);
  }
  // Runs after the inputs are converted, so the estimates see their joins.
  return filter_to_hash_join(std::move(plan), stats);
}

namespace {
void swap_join_sides(std::vector<KeyPair>& keys) {
  // Must accompany every swap of the inputs, or each key would be evaluated against the wrong
  // side.
  for (auto& [a, b] : keys) std::swap(a, b);
}
}  // namespace

LogicalPlan choose_build_side(LogicalPlan plan, const PlannerStats& stats) {
  plan = map_children(std::move(plan), [&](LogicalPlan c) { return choose_build_side(std::move(c), stats); });
  if (auto* j = plan.get_if<op::HashJoin>()) {
    double le = cardinality::estimate_rows(*j->left, stats);
    double re = cardinality::estimate_rows(*j->right, stats);
    // Strict, so equal estimates (10 and 10) leave the order alone and repeated rounds do not flip
    // it.
    if (le > re) {
      std::swap(j->left, j->right);
      swap_join_sides(j->keys);
    }
  }
  return plan;
}

}  // namespace velkor::query::optimize
