// Small pieces of the lowering: plan builders of the pattern lowering, the scope and placement
// checks of expressions, aggregate recognition and extraction, and SKIP / LIMIT operands.
#include <fmt/format.h>

#include "query/plan/expr_vars.h"
#include "query/plan/lower.h"

namespace velkor::query {

// Builds small plan and predicate fragments and checks expressions against the names bound so far.
// Builders take a plan by value and wrap it, so the caller must go on with the plan returned.
// Recursive checks hand errors upward as std::unexpected and keep the first one met. Aggregates
// take two steps: recognize_aggregate classifies a single call, then extract_aggregates swaps it
// for an __agg variable, which references_aggregate later finds by its prefix.
bool is_internal_name(std::string_view name) {
  return name.starts_with(" ") || name.starts_with("__anon") || name.starts_with("__agg") ||
         name.starts_with("__grp") || name.starts_with("__opt");
}

LowerResult<void> Lowerer::check_bound(const Expr& e) const {
  switch (e.kind()) {
    case ExprKind::Variable: {
      const auto& id = e.get_if<VariableExpr>()->name;
      if (!scope.contains(id.name)) return std::unexpected(lower_errors::binding_not_found(id.name, id.span));
      return {};
    }
    // Only the list is checked: the filter and projection may read the comprehension's own element
    // variable, which is not in scope.
    case ExprKind::ListComprehension:
      return check_bound(e.get_if<ListComprehensionExpr>()->comp->list);
    default: {
      LowerResult<void> r;
      for_each_operand(e, [&](const Expr& x) {
        // The callback cannot stop the walk, so this guard skips the remaining operands after a
        // failure and keeps the first error.
        if (r) r = check_bound(x);
      });
      return r;
    }
  }
}

// Probes from zero on each call: with __anon0 and __anon1 in scope it returns __anon2. The name is
// not reserved, so the caller must insert it before asking again or it gets the same one.
std::string Lowerer::fresh_alias() const {
  for (std::uint64_t n = 0;; ++n) {
    std::string name = fmt::format("__anon{}", n);
    if (!scope.contains(name)) return name;
  }
}

namespace lower {

std::vector<Expr> flatten_and(const Expr& e) { return split_conjuncts(e); }

// Empty acts as the neutral element: if either side is Empty the other comes back unwrapped, so a
// CrossProduct joins two real inputs only.
LogicalPlan combine_with_input(std::optional<LogicalPlan> so_far, LogicalPlan leaf) {
  if (!so_far || so_far->is<op::Empty>()) return leaf;
  if (leaf.is<op::Empty>()) return std::move(*so_far);
  return op::CrossProduct{std::move(*so_far), std::move(leaf)};
}

Expr property_equals(const std::string& variable, const std::string& key, Span span,
                     const Expr& value) {
  return make_binary(BinaryOp::Equal, make_property(make_variable(variable, span), key, span), value,
                     span);
}

Expr label_test(const std::string& variable, const std::string& label, Span span) {
  std::vector<Expr> args;
  args.push_back(make_variable(variable, span));
  args.push_back(make_string(label, span));
  return make_call("__label_eq", std::move(args), span);
}

// Each label adds one Filter level, the last label outermost; an empty list returns the plan
// unchanged.
LogicalPlan add_label_filters(LogicalPlan plan, const std::string& variable,
                              const std::vector<std::string>& labels, Span span) {
  for (const auto& label : labels) plan = op::Filter{std::move(plan), label_test(variable, label, span)};
  return plan;
}

// Looks through Filters only, since property and label tests are stacked above the Expand. Under
// any other operator the plan comes back unchanged and the path stays unbound.
LogicalPlan attach_path_variable(LogicalPlan plan, const std::string& path) {
  if (auto* e = plan.get_if<op::Expand>()) {
    e->path_variable = path;
  } else if (auto* f = plan.get_if<op::Filter>()) {
    *f->input = attach_path_variable(std::move(*f->input), path);
  }
  return plan;
}

LowerResult<void> reject_nested_pattern_comprehension(const Expr& e) {
  if (e.is<PatternComprehensionExpr>()) {
    return std::unexpected(lower_errors::nested_pattern_comprehension(e.span));
  }
  LowerResult<void> r;
  auto visit = [&](const Expr& x) {
    if (r) r = reject_nested_pattern_comprehension(x);
  };
  if (const auto* lc = e.get_if<ListComprehensionExpr>()) {
    visit(lc->comp->list);
    if (lc->comp->where) visit(*lc->comp->where);
    if (lc->comp->projection) visit(*lc->comp->projection);
    return r;
  }
  for_each_operand(e, visit);
  return r;
}

// An empty optional means e is not an aggregate call, which is not an error. Only the top node is
// examined; nested calls are left to extract_aggregates.
LowerResult<std::optional<AggregateCall>> recognize_aggregate(const Expr& e) {
  const auto* call = e.get_if<FunctionCallExpr>();
  if (!call) return std::nullopt;
  std::string name = call_name_lower(*call);
  static constexpr std::pair<std::string_view, AggregateKind> kKinds[] = {
      {"count", AggregateKind::Count}, {"sum", AggregateKind::Sum},
      {"avg", AggregateKind::Avg},     {"min", AggregateKind::Min},
      {"max", AggregateKind::Max},     {"collect", AggregateKind::Collect}};
  std::optional<AggregateKind> kind;
  for (const auto& [n, k] : kKinds) {
    if (name == n) kind = k;
  }
  if (!kind) return std::nullopt;
  AggregateCall out;
  out.kind = *kind;
  out.distinct = call->distinct;
  if (*kind == AggregateKind::Count) {
    if (call->args.size() > 1) return std::unexpected(lower_errors::count_arity(e.span));
    // count() and count(*) both leave the argument empty, while count(x) stores x.
    if (call->args.size() == 1 && !call->args[0].is<StarExpr>()) out.argument = call->args[0];
    return out;
  }
  if (call->args.size() != 1) {
    std::string written;
    for (std::size_t i = 0; i < call->name.size(); ++i) {
      if (i) written += '.';
      written += call->name[i].name;
    }
    return std::unexpected(lower_errors::exactly_one_argument(written, e.span));
  }
  out.argument = call->args[0];
  return out;
}

// With an empty vector, sum(a) + count(*) becomes __agg0 + __agg1 and two items are appended.
// Aliases come from the vector's size, so expressions whose aliases must not clash have to share
// one vector. Repeated calls are not merged.
LowerResult<Expr> extract_aggregates(Expr e, std::vector<AggregateItem>& aggregates) {
  auto rec = recognize_aggregate(e);
  if (!rec) return std::unexpected(rec.error());
  if (*rec) {
    std::string alias = fmt::format("__agg{}", aggregates.size());
    AggregateItem item;
    item.alias = alias;
    item.kind = (*rec)->kind;
    item.argument = std::move((*rec)->argument);
    // min and max carry no DISTINCT: it cannot change their result.
    item.distinct = (*rec)->distinct && item.kind != AggregateKind::Min &&
                    item.kind != AggregateKind::Max;
    aggregates.push_back(std::move(item));
    return make_variable(alias, e.span);
  }
  switch (e.kind()) {
    case ExprKind::Literal:
    case ExprKind::Variable:
    case ExprKind::Parameter:
    case ExprKind::Exists:
    case ExprKind::ListComprehension:
    case ExprKind::PatternComprehension:
    case ExprKind::Star: return e;
    default: break;
  }
  // Map values are searched too, so RETURN {c: count(*)} aggregates.
  LowerResult<void> status;
  for_each_operand_mut(e, [&](Expr& child) {
    if (!status) return;
    auto r = extract_aggregates(std::move(child), aggregates);
    if (!r) {
      status = std::unexpected(r.error());
      return;
    }
    // The child was moved from, so its rewritten form must be put back; on failure it stays hollow
    // and e is dropped.
    child = std::move(*r);
  });
  if (!status) return std::unexpected(status.error());
  return e;
}

bool references_aggregate(const Expr& e) {
  if (const auto* v = e.get_if<VariableExpr>()) return v->name.name.starts_with("__agg");
  bool found = false;
  for_each_operand(e, [&](const Expr& x) { found = found || references_aggregate(x); });
  return found;
}

LowerResult<std::optional<LimitValue>> limit_value(const std::optional<Expr>& operand) {
  if (!operand) return std::nullopt;
  if (const auto* lit = operand->get_if<LiteralExpr>()) {
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615. Zero is
    // accepted.
    if (const auto* i = std::get_if<std::int64_t>(&lit->value); i && *i >= 0) {
      return LimitValue::literal(static_cast<std::uint64_t>(*i));
    }
  }
  if (const auto* p = operand->get_if<ParameterExpr>()) return LimitValue::parameter(p->name);
  return std::unexpected(lower_errors::skip_limit(operand->span));
}

}  // namespace lower
}  // namespace velkor::query
