// Index selection: a Filter directly over a NodeScan whose whole predicate is one equality that
// a lookup answers becomes NodeByPropertyValue or NodeById over Empty; so does a scan that
// pushdown gave a parameter equality alone.
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::optimize {

namespace {

bool is_id_call(const Expr& e, const std::string& alias) {
  const auto* call = e.get_if<FunctionCallExpr>();
  if (!call || call->args.size() != 1) return false;
  std::string name = call_name_lower(*call);
  return (name == "id" || name == "elementid") && is_variable_named(call->args[0], alias);
}

// An equality of a stored property of `alias` (not `_id`, the node's id) with a value.
std::optional<std::pair<std::string, Expr>> find_property_equality(const Expr& pred,
                                                                   const std::string& alias) {
  const auto* b = pred.get_if<BinaryExpr>();
  if (!b || b->op != BinaryOp::Equal) return std::nullopt;
  auto stored = [&](const Expr& e) {
    auto vp = variable_property(e);
    return vp && vp->first == alias && vp->second != "_id" ? vp : std::nullopt;
  };
  if (auto vp = stored(*b->lhs)) return std::make_pair(vp->second, *b->rhs);
  if (auto vp = stored(*b->rhs)) return std::make_pair(vp->second, *b->lhs);
  return std::nullopt;
}

std::optional<Expr> find_id_equality(const Expr& pred, const std::string& alias) {
  const auto* b = pred.get_if<BinaryExpr>();
  if (!b || b->op != BinaryOp::Equal) return std::nullopt;
  if (is_id_call(*b->lhs, alias)) return *b->rhs;
  if (is_id_call(*b->rhs, alias)) return *b->lhs;
  return std::nullopt;
}

// The lookup that finds the nodes of the scan `s` satisfying `predicate`, tested in place of
// the scan's own predicates.
std::optional<LogicalPlan> lookup_for(const Expr& predicate, const op::NodeScan& s,
                                      const PlannerStats& stats) {
  // A lookup reads whole nodes: a projection the scan carried is simply dropped.
  if (s.label) {
    if (auto eq = find_property_equality(predicate, s.alias)) {
      const PropertyStats* ps = stats.property(*s.label, eq->first);
      if (ps && (ps->unique || ps->indexed)) {
        return LogicalPlan(op::NodeByPropertyValue{LogicalPlan(op::Empty{}), *s.label, s.alias,
                                                   eq->first, std::move(eq->second),
                                                   ps->indexed && !ps->unique});
      }
    }
  }
  if (auto id = find_id_equality(predicate, s.alias)) {
    return LogicalPlan(op::NodeById{LogicalPlan(op::Empty{}), s.label, s.alias, std::move(*id)});
  }
  return std::nullopt;
}

// The equality a scan's predicates state when they are one comparison of a property with a
// parameter: pushdown absorbs those into the scan, and a lookup answers them as it answers the
// filter they came from.
std::optional<Expr> parameter_equality(const op::NodeScan& s) {
  if (s.predicates.size() != 1) return std::nullopt;
  const PropertyPredicate& p = s.predicates[0];
  if (p.op != PredicateOp::Eq || !p.parameter) return std::nullopt;
  Expr prop = make_property(make_variable(s.alias, Span{}), p.property, Span{});
  return make_binary(BinaryOp::Equal, std::move(prop), *p.parameter, Span{});
}

}  // namespace

LogicalPlan select_indexes(LogicalPlan plan, const PlannerStats& stats) {
  if (const auto* f = plan.get_if<op::Filter>()) {
    if (const auto* s = f->input->get_if<op::NodeScan>()) {
      if (!s->predicates.empty()) return plan;
      if (auto r = lookup_for(f->predicate, *s, stats)) return std::move(*r);
      return plan;
    }
  }
  if (const auto* s = plan.get_if<op::NodeScan>()) {
    if (auto eq = parameter_equality(*s)) {
      if (auto r = lookup_for(*eq, *s, stats)) return std::move(*r);
    }
    return plan;
  }
  return map_children(std::move(plan), [&](LogicalPlan c) { return select_indexes(std::move(c), stats); });
}

}  // namespace velkor::query::optimize
