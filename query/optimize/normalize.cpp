// Normalisation: stacked Filters merge into one (lower conjuncts first), Filter(true) disappears,
// and a label test that the Expand below already guarantees is dropped.
#include "platform/text/ascii.h"
#include "query/optimize/rule_support.h"
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::normalize {

namespace {

LogicalPlan normalize_inputs(LogicalPlan plan) {
  if (auto* s = plan.get_if<op::SemiApply>()) {
    *s->left = normalize(std::move(*s->left));
    return plan;
  }
  if (auto* p = plan.get_if<op::PatternList>()) {
    *p->left = normalize(std::move(*p->left));
    return plan;
  }
  return map_children(std::move(plan), [](LogicalPlan c) { return normalize(std::move(c)); });
}

// A hop back to a node bound before arrives at that node whatever its labels: a label test
// over it stays.
bool guaranteed_label(const Expr& pred, const op::Expand& e) {
  const auto* call = pred.get_if<FunctionCallExpr>();
  if (!call || e.to_labels.empty() || e.to_bound) return false;
  if (!platform::text::ascii_iequals(call->name.front().name, "__label_eq") || call->args.size() != 2 || !is_variable_named(call->args[0], e.to)) {
    return false;
  }
  const auto* lit = call->args[1].get_if<LiteralExpr>();
  const auto* s = lit ? std::get_if<std::string>(&lit->value) : nullptr;
  if (!s) return false;
  for (const auto& l : e.to_labels) {
    if (l == *s) return true;
  }
  return false;
}

}  // namespace

LogicalPlan normalize(LogicalPlan plan) {
  plan = normalize_inputs(std::move(plan));
  auto* f = plan.get_if<op::Filter>();
  if (!f) return plan;
  if (const auto* lit = f->predicate.get_if<LiteralExpr>()) {
    if (const auto* b = std::get_if<bool>(&lit->value); b && *b) return std::move(*f->input);
  }
  if (auto* inner = f->input->get_if<op::Filter>()) {
    std::vector<Expr> terms;
    split_conjuncts(inner->predicate, terms);
    split_conjuncts(f->predicate, terms);
    // Filters whose merged predicate would chain more conjuncts than a written one may stay
    // stacked; the walks over predicates recurse along the chain.
    if (terms.size() > optimize::kMaxFilterConjuncts) return plan;
    auto merged = conjoin(std::move(terms));
    return op::Filter{std::move(*inner->input), std::move(*merged)};
  }
  if (const auto* e = f->input->get_if<op::Expand>(); e && guaranteed_label(f->predicate, *e)) {
    return std::move(*f->input);
  }
  return plan;
}

}  // namespace velkor::query::normalize
