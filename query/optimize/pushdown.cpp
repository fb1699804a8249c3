// Predicate pushdown: every Filter is taken apart into its conjuncts, and each conjunct travels
// down until an operator binds one of its variables (or stops it), where it is re-applied as a
// Filter; at a NodeScan, comparisons of a scanned property with a literal or a parameter become
// the scan's pushed-down predicates.
#include <algorithm>
#include <iterator>
#include <limits>

#include "platform/variant/overloaded.h"
#include "query/optimize/rule_support.h"
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::optimize {

using platform::Overloaded;

namespace {

// Re-applies conjuncts as Filters over `plan`: one Filter, or a stack of Filters when there are
// more than `kMaxFilterConjuncts`, so no predicate chain gets deeper than the parser lets a
// written one be. The first group goes on top: taking the stack apart again (top Filter first)
// gives back the same order, so the rounds reach a fixpoint.
LogicalPlan reapply(LogicalPlan plan, std::vector<Expr> conjuncts) {
  std::vector<std::vector<Expr>> groups;
  for (std::size_t i = 0; i < conjuncts.size(); i += kMaxFilterConjuncts) {
    std::size_t end = std::min(conjuncts.size(), i + kMaxFilterConjuncts);
    groups.emplace_back(std::make_move_iterator(conjuncts.begin() + i),
                        std::make_move_iterator(conjuncts.begin() + end));
  }
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    plan = op::Filter{std::move(plan), std::move(*conjoin(std::move(*it)))};
  }
  return plan;
}

// A literal's value. A number under a minus is taken too, as the evaluator makes it: the parser
// reads -5 as a minus over 5, and a negative bound is as common as a positive one.
std::optional<PlanScalar> operand_of(const Expr& e) {
  if (const auto* u = e.get_if<UnaryExpr>(); u && u->op == UnaryOp::Minus) {
    const auto* lit = u->operand->get_if<LiteralExpr>();
    if (!lit) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&lit->value)) {
      if (*i == std::numeric_limits<std::int64_t>::min()) return std::nullopt;  // left to the evaluator's overflow
      return PlanScalar{-*i};
    }
    if (const auto* d = std::get_if<double>(&lit->value)) return PlanScalar{-*d};
    return std::nullopt;
  }
  const auto* lit = e.get_if<LiteralExpr>();
  if (!lit) return std::nullopt;
  return std::visit(Overloaded{
                        [](std::int64_t i) -> std::optional<PlanScalar> { return PlanScalar{i}; },
                        [](double d) -> std::optional<PlanScalar> { return PlanScalar{d}; },
                        [](const std::string& s) -> std::optional<PlanScalar> { return PlanScalar{s}; },
                        [](bool b) -> std::optional<PlanScalar> { return PlanScalar{b}; },
                        [](NullValue) -> std::optional<PlanScalar> { return std::nullopt; },
                    },
                    lit->value);
}

// The stored property of the scanned variable that `e` reads. `_id` reads the node's id, which
// no stored property holds: a scan never takes a test of it.
std::optional<std::string> scanned_key(const Expr& e, const std::string& alias) {
  auto vp = variable_property(e);
  if (!vp || vp->first != alias || vp->second == "_id") return std::nullopt;
  return vp->second;
}

std::optional<PredicateOp> comparison_op(BinaryOp op, bool mirrored) {
  switch (op) {
    case BinaryOp::Equal: return PredicateOp::Eq;
    case BinaryOp::Less: return mirrored ? PredicateOp::Gt : PredicateOp::Lt;
    case BinaryOp::LessEqual: return mirrored ? PredicateOp::Ge : PredicateOp::Le;
    case BinaryOp::Greater: return mirrored ? PredicateOp::Lt : PredicateOp::Gt;
    case BinaryOp::GreaterEqual: return mirrored ? PredicateOp::Le : PredicateOp::Ge;
    default: return std::nullopt;
  }
}

// `key op operand` as a scan predicate, when the operand is a non-null literal or a parameter.
std::optional<PropertyPredicate> comparison(const std::string& key, std::optional<PredicateOp> op,
                                            const Expr& operand) {
  if (!op) return std::nullopt;
  if (operand.is<ParameterExpr>()) return PropertyPredicate{key, *op, {}, operand};
  if (auto v = operand_of(operand)) return PropertyPredicate{key, *op, {*v}};
  return std::nullopt;
}

// The scan predicate that states `c` on the scanned variable, when it has one of the absorbable
// forms.
std::optional<PropertyPredicate> absorb(const Expr& c, const std::string& alias) {
  if (const auto* b = c.get_if<BinaryExpr>()) {
    if (auto key = scanned_key(*b->lhs, alias)) {
      if (auto p = comparison(*key, comparison_op(b->op, false), *b->rhs)) return p;
    }
    if (auto key = scanned_key(*b->rhs, alias)) {
      return comparison(*key, comparison_op(b->op, true), *b->lhs);
    }
    return std::nullopt;
  }
  if (const auto* n = c.get_if<IsNullExpr>()) {
    if (auto key = scanned_key(*n->operand, alias)) {
      return PropertyPredicate{*key, n->negated ? PredicateOp::IsNotNull : PredicateOp::IsNull, {}};
    }
    return std::nullopt;
  }
  if (const auto* in = c.get_if<InExpr>()) {
    auto key = scanned_key(*in->lhs, alias);
    if (key && in->rhs->is<ParameterExpr>()) return PropertyPredicate{*key, PredicateOp::In, {}, *in->rhs};
    const auto* list = in->rhs->get_if<ListExpr>();
    if (!key || !list) return std::nullopt;
    PropertyPredicate p{*key, PredicateOp::In, {}};
    for (const auto& el : list->elements) {
      auto v = operand_of(el);
      if (!v) return std::nullopt;
      p.operands.push_back(std::move(*v));
    }
    return p;
  }
  return std::nullopt;
}

bool subset_of(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& x : a) {
    if (!b.contains(x)) return false;
  }
  return true;
}

bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

// Splits `pending` by whether each conjunct's free variables all satisfy `passes`.
std::pair<std::vector<Expr>, std::vector<Expr>> split_by(std::vector<Expr> pending, auto&& passes) {
  std::vector<Expr> down, stay;
  for (auto& c : pending) {
    (passes(free_variables(c)) ? down : stay).push_back(std::move(c));
  }
  return {std::move(down), std::move(stay)};
}

}  // namespace

namespace {
std::pair<std::vector<Expr>, std::vector<Expr>> partition_conjuncts(std::vector<Expr> conjuncts,
                                                                    const std::set<std::string>& vars) {
  return split_by(std::move(conjuncts), [&](const std::set<std::string>& fv) { return !intersects(fv, vars); });
}
}  // namespace

LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending) {
  auto down_single = [&](PlanBox& input, std::vector<Expr> down) {
    *input = push_down_predicates(std::move(*input), std::move(down));
  };
  auto pass_except = [&](PlanBox& input, const std::set<std::string>& vars) {
    auto [down, stay] = partition_conjuncts(std::move(pending), vars);
    down_single(input, std::move(down));
    return stay;
  };
  std::vector<Expr> stay;
  if (auto* f = plan.get_if<op::Filter>()) {
    split_conjuncts(f->predicate, pending);
    return push_down_predicates(std::move(*f->input), std::move(pending));
  } else if (auto* s = plan.get_if<op::NodeScan>()) {
    for (auto& c : pending) {
      if (auto p = absorb(c, s->alias)) {
        s->predicates.push_back(std::move(*p));
      } else {
        stay.push_back(std::move(c));
      }
    }
  } else if (auto* n = plan.get_if<op::NodeById>()) {
    stay = pass_except(n->input, {n->alias});
  } else if (auto* n = plan.get_if<op::NodeByPropertyValue>()) {
    stay = pass_except(n->input, {n->alias});
  } else if (auto* u = plan.get_if<op::Unwind>()) {
    stay = pass_except(u->input, {u->alias});
  } else if (auto* e = plan.get_if<op::Expand>()) {
    std::set<std::string> vars{e->to};
    if (e->rel_variable) vars.insert(*e->rel_variable);
    // The path is bound by this hop: a predicate on it cannot run below.
    if (e->path_variable) vars.insert(*e->path_variable);
    stay = pass_except(e->input, vars);
  } else if (auto* pl = plan.get_if<op::PatternList>()) {
    stay = pass_except(pl->left, {pl->alias});
  } else if (auto* p = plan.get_if<op::Project>()) {
    std::set<std::string> through;
    for (const auto& [e, name] : p->items) {
      if (is_variable_named(e, name)) through.insert(name);
    }
    auto [down, st] = split_by(std::move(pending), [&](const auto& fv) { return subset_of(fv, through); });
    down_single(p->input, std::move(down));
    stay = std::move(st);
  } else if (auto* a = plan.get_if<op::Aggregate>()) {
    std::set<std::string> through;
    for (const auto& [e, name] : a->keys) {
      if (is_variable_named(e, name)) through.insert(name);
    }
    for (const auto& agg : a->aggregates) through.erase(agg.alias);
    auto [down, st] = split_by(std::move(pending), [&](const auto& fv) { return subset_of(fv, through); });
    down_single(a->input, std::move(down));
    stay = std::move(st);
  } else if (auto* u = plan.get_if<op::Union>()) {
    std::vector<Expr> left, right;
    // The branches' variables only where a conjunct is to be placed: each Union of a chain
    // would otherwise collect those of every Union below it.
    if (!pending.empty()) {
      auto l = u->left->bound_variables();
      auto r = u->right->bound_variables();
      for (auto& c : pending) {
        auto fv = free_variables(c);
        if (subset_of(fv, l) && subset_of(fv, r)) {
          left.push_back(c);
          right.push_back(std::move(c));
        } else {
          stay.push_back(std::move(c));
        }
      }
    }
    down_single(u->left, std::move(left));
    down_single(u->right, std::move(right));
  } else if (plan.is<op::CrossProduct>() || plan.is<op::HashJoin>()) {
    auto kids = plan.mutable_children();
    auto l = kids[0]->bound_variables();
    auto r = kids[1]->bound_variables();
    std::vector<Expr> left, right;
    for (auto& c : pending) {
      auto fv = free_variables(c);
      bool in_l = intersects(fv, l), in_r = intersects(fv, r);
      if (in_l && !in_r) {
        left.push_back(std::move(c));
      } else if (in_r && !in_l) {
        right.push_back(std::move(c));
      } else {
        stay.push_back(std::move(c));
      }
    }
    *kids[0] = push_down_predicates(std::move(*kids[0]), std::move(left));
    *kids[1] = push_down_predicates(std::move(*kids[1]), std::move(right));
  } else if (auto* h = plan.get_if<op::HashSemiJoin>()) {
    auto l = h->left->bound_variables();
    auto [down, st] = split_by(std::move(pending), [&](const auto& fv) { return subset_of(fv, l); });
    down_single(h->left, std::move(down));
    stay = std::move(st);
  } else if (auto* sa = plan.get_if<op::SemiApply>()) {
    down_single(sa->left, std::move(pending));
  } else {
    // TopN, Distinct, writes: nothing passes. Leaves keep everything above them.
    stay = std::move(pending);
    for (LogicalPlan* c : plan.mutable_children()) *c = push_down_predicates(std::move(*c), {});
  }
  return reapply(std::move(plan), std::move(stay));
}

}  // namespace velkor::query::optimize
