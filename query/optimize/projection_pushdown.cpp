// Projection pushdown: every NodeScan learns which properties the rest of the plan reads of its
// variable, so the scan decodes only those. Collected over the whole plan (all branches and
// subplans share one map, keyed by variable name), then written into the scans.
#include <algorithm>

#include "query/optimize/rule_support.h"
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::optimize {

namespace {
void collect_expr_properties(const Expr& e, RequiredProperties& req);
}  // namespace

void RequiredProperties::require_all(const std::string& variable) {
  map_[variable] = PropertyRequirement{PropertyRequirement::All{}};
}

void RequiredProperties::require_property(const std::string& variable, const std::string& key) {
  auto it = map_.find(variable);
  if (it == map_.end()) {
    map_[variable] = PropertyRequirement{std::set<std::string>{key}};
    return;
  }
  if (auto* set = std::get_if<std::set<std::string>>(&it->second.value)) set->insert(key);
}

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

void pattern_properties(const PatternChain& chain, RequiredProperties& req) {
  auto props = [&](const std::optional<PatternProperties>& p) {
    if (!p) return;
    if (const auto* m = std::get_if<MapLiteral>(&*p)) {
      for (const auto& en : m->entries) collect_expr_properties(en.value, req);
    }
  };
  props(chain.start.properties);
  for (const auto& step : chain.steps) {
    props(step.rel.properties);
    props(step.node.properties);
  }
}

}  // namespace

namespace {
void collect_expr_properties(const Expr& e, RequiredProperties& req) {
  switch (e.kind()) {
    case ExprKind::Variable: req.require_all(e.get_if<VariableExpr>()->name.name); return;
    case ExprKind::Property: {
      const auto& acc = *e.get_if<PropertyExpr>()->access;
      if (const auto* v = acc.base.get_if<VariableExpr>()) {
        req.require_property(v->name.name, acc.key.name);
      } else {
        collect_expr_properties(acc.base, req);
      }
      return;
    }
    case ExprKind::ListComprehension: {
      const auto& c = *e.get_if<ListComprehensionExpr>()->comp;
      collect_expr_properties(c.list, req);
      if (c.where) collect_expr_properties(*c.where, req);
      if (c.projection) collect_expr_properties(*c.projection, req);
      return;
    }
    case ExprKind::Exists: pattern_properties(*e.get_if<ExistsExpr>()->pattern, req); return;
    case ExprKind::PatternComprehension: {
      const auto& c = *e.get_if<PatternComprehensionExpr>()->comp;
      if (c.path_variable) req.require_all(c.path_variable->name);
      pattern_properties(c.pattern, req);
      if (c.where) collect_expr_properties(*c.where, req);
      collect_expr_properties(c.projection, req);
      return;
    }
    case ExprKind::FunctionCall: {
      // A label test reads the node's labels, which every scan gives, and none of its properties.
      const auto& call = *e.get_if<FunctionCallExpr>();
      if (call_name_lower(call) == "__label_eq" && call.args.size() == 2) {
        if (const auto* v = call.args[0].get_if<VariableExpr>()) {
          req.require_property(v->name.name, "id");
          collect_expr_properties(call.args[1], req);
          return;
        }
      }
      for_each_operand(e, [&](const Expr& x) { collect_expr_properties(x, req); });
      return;
    }
    default: for_each_operand(e, [&](const Expr& x) { collect_expr_properties(x, req); });
  }
}
}  // namespace

void collect_required_properties(const LogicalPlan& plan, RequiredProperties& req) {
  for_each_operator_expr(plan, [&](const Expr& e) { collect_expr_properties(e, req); });
  // What operators need beyond the properties their expressions read. Requirements only grow
  // (a whole-node requirement absorbs single properties), so the order of these calls is free.
  auto ends_of = [&](const std::vector<CreateItem>& items) {
    for (const auto& it : items) {
      if (it.kind == CreateItem::Kind::Relationship) {
        req.require_all(it.from);
        req.require_all(it.to);
      }
    }
  };
  auto set_targets = [&](const std::vector<PlanSetItem>& items) {
    for (const auto& it : items) req.require_all(it.variable);
  };
  std::visit(Overloaded{
                 [&](const op::NodeScan& o) {
                   for (const auto& p : o.predicates) req.require_property(o.alias, p.property);
                 },
                 [&](const op::NodeByPropertyValue& o) { req.require_property(o.alias, o.property); },
                 [&](const op::Expand& o) { req.require_property(o.from, "id"); },
                 [&](const op::Create& o) { ends_of(o.items); },
                 [&](const op::Merge& o) {
                   ends_of(o.pattern);
                   set_targets(o.on_match);
                   set_targets(o.on_create);
                 },
                 [&](const op::Set& o) { set_targets(o.items); },
                 [&](const op::Remove& o) {
                   for (const auto& it : o.items) req.require_all(it.variable);
                 },
                 [&](const op::MultiwayJoin& o) {
                   for (const auto& v : o.vars) {
                     req.require_property(v.name, "id");
                     for (const auto& p : v.predicates) req.require_property(v.name, p.property);
                   }
                 },
                 [&](const auto&) {},
             },
             plan.op);
  for (const LogicalPlan* c : plan.children()) collect_required_properties(*c, req);
}

LogicalPlan apply_required_properties(LogicalPlan plan, const RequiredProperties& req) {
  if (auto* s = plan.get_if<op::NodeScan>()) {
    auto it = req.entries().find(s->alias);
    if (it == req.entries().end()) return plan;
    const auto* set = std::get_if<std::set<std::string>>(&it->second.value);
    if (!set) return plan;
    std::vector<std::string> names;
    for (const auto& n : *set) {
      if (!s->projected_properties ||
          std::find(s->projected_properties->begin(), s->projected_properties->end(), n) !=
              s->projected_properties->end()) {
        names.push_back(n);
      }
    }
    s->projected_properties = std::move(names);  // a set iterates in byte order
    return plan;
  }
  return map_children(std::move(plan), [&](LogicalPlan c) { return apply_required_properties(std::move(c), req); });
}

LogicalPlan push_down_projections(LogicalPlan plan) {
  RequiredProperties required;
  collect_required_properties(plan, required);
  return apply_required_properties(std::move(plan), required);
}

}  // namespace velkor::query::optimize
