// Index selection: a Filter directly over a NodeScan whose whole predicate is one equality that
// a lookup answers becomes NodeByPropertyValue or NodeById over Empty.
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

std::optional<std::pair<std::string, Expr>> find_property_equality(const Expr& pred,
                                                                   const std::string& alias) {
  const auto* b = pred.get_if<BinaryExpr>();
  if (!b || b->op != BinaryOp::Equal) return std::nullopt;
  if (auto vp = variable_property(*b->lhs); vp && vp->first == alias) return std::make_pair(vp->second, *b->rhs);
  if (auto vp = variable_property(*b->rhs); vp && vp->first == alias) return std::make_pair(vp->second, *b->lhs);
  return std::nullopt;
}

std::optional<Expr> find_id_equality(const Expr& pred, const std::string& alias) {
  const auto* b = pred.get_if<BinaryExpr>();
  if (!b || b->op != BinaryOp::Equal) return std::nullopt;
  if (is_id_call(*b->lhs, alias)) return *b->rhs;
  if (is_id_call(*b->rhs, alias)) return *b->lhs;
  return std::nullopt;
}

std::optional<LogicalPlan> lookup_for(const op::Filter& f, const op::NodeScan& s,
                                      const PlannerStats& stats) {
  if (!s.predicates.empty()) return std::nullopt;  // a lookup reads whole nodes: projections may go
  if (s.label) {
    if (auto eq = find_property_equality(f.predicate, s.alias)) {
      const PropertyStats* ps = stats.property(*s.label, eq->first);
      if (ps && (ps->unique || ps->indexed)) {
        return LogicalPlan(op::NodeByPropertyValue{LogicalPlan(op::Empty{}), *s.label, s.alias,
                                                   eq->first, std::move(eq->second),
                                                   ps->indexed && !ps->unique});
      }
    }
  }
  if (auto id = find_id_equality(f.predicate, s.alias)) {
    return LogicalPlan(op::NodeById{LogicalPlan(op::Empty{}), s.label, s.alias, std::move(*id)});
  }
  return std::nullopt;
}

}  // namespace

LogicalPlan select_indexes(LogicalPlan plan, const PlannerStats& stats) {
  if (const auto* f = plan.get_if<op::Filter>()) {
    if (const auto* s = f->input->get_if<op::NodeScan>()) {
      if (auto r = lookup_for(*f, *s, stats)) return std::move(*r);
      return plan;
    }
  }
  return map_children(std::move(plan), [&](LogicalPlan c) { return select_indexes(std::move(c), stats); });
}

}  // namespace velkor::query::optimize
