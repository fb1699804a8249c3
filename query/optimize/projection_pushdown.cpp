// Projection pushdown: every NodeScan and every Expand target learns which properties the rest
// of the plan reads of its variable, so the read builds only those. Collected over the whole plan
// (all branches and subplans share one map, keyed by variable name), then written into the
// operators.
//
// A variable written bare reads the whole node, except where only its identity or labels count:
// count(x), x IS [NOT] NULL, id(x), elementId(x), labels(x), a label test x:L, length(p) and
// size(p) of a path, and hash-join keys (nodes compare by id). Anything that can hand the node on
// (RETURN x, collect(x), properties(x), a list or map holding x, a comparison, WITH x, a write, a
// path) reads it all.
#include <algorithm>

#include "platform/variant/overloaded.h"
#include "query/optimize/rule_support.h"
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::optimize {

using platform::Overloaded;

namespace {
void collect_expr_properties(const Expr& e, RequiredProperties& req);
}  // namespace

void RequiredProperties::require_all(const std::string& variable) {
  map_[variable] = PropertyRequirement{PropertyRequirement::All{}};
}

void RequiredProperties::require_none(const std::string& variable) {
  map_.try_emplace(variable, PropertyRequirement{std::set<std::string>{}});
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
// `e` where only the identity and labels of a node it names bare are read.
void collect_identity_use(const Expr& e, RequiredProperties& req) {
  if (const auto* v = e.get_if<VariableExpr>()) {
    req.require_none(v->name.name);
  } else {
    collect_expr_properties(e, req);
  }
}

// Whether the call reads of its first argument only the identity or the labels.
bool is_identity_function(const FunctionCallExpr& f) {
  if (f.args.empty() || f.distinct) return false;
  const std::string name = call_name_lower(f);
  if (name == "__label_eq") return f.args.size() == 2;  // a label test: (node, label name)
  return f.args.size() == 1 &&
         (name == "id" || name == "elementid" || name == "labels" || name == "length" || name == "size");
}

void collect_expr_properties(const Expr& e, RequiredProperties& req) {
  switch (e.kind()) {
    case ExprKind::Variable: req.require_all(e.get_if<VariableExpr>()->name.name); return;
    case ExprKind::IsNull: collect_identity_use(*e.get_if<IsNullExpr>()->operand, req); return;
    case ExprKind::FunctionCall: {
      const auto& f = *e.get_if<FunctionCallExpr>();
      for (std::size_t i = 0; i < f.args.size(); ++i) {
        if (i == 0 && is_identity_function(f)) {
          collect_identity_use(f.args[i], req);
        } else {
          collect_expr_properties(f.args[i], req);
        }
      }
      return;
    }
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
    default: for_each_operand(e, [&](const Expr& x) { collect_expr_properties(x, req); });
  }
}
}  // namespace

namespace {
// The properties the expressions of `plan`'s own operator read.
void collect_operator_exprs(const LogicalPlan& plan, RequiredProperties& req) {
  auto collect = [&](const Expr& e) { collect_expr_properties(e, req); };
  auto join_keys = [&](const std::vector<KeyPair>& keys, const std::optional<Expr>& residual) {
    for (const auto& [l, r] : keys) {
      collect_identity_use(l, req);
      collect_identity_use(r, req);
    }
    if (residual) collect(*residual);
  };
  if (const auto* a = plan.get_if<op::Aggregate>()) {
    for (const auto& [e, n] : a->keys) collect(e);
    for (const auto& item : a->aggregates) {
      if (!item.argument) continue;
      if (item.kind == AggregateKind::Count) {
        collect_identity_use(*item.argument, req);  // counted distinct by id
      } else {
        collect(*item.argument);
      }
    }
  } else if (const auto* j = plan.get_if<op::HashJoin>()) {
    join_keys(j->keys, j->residual);
  } else if (const auto* s = plan.get_if<op::HashSemiJoin>()) {
    join_keys(s->keys, s->residual);
  } else {
    for_each_operator_expr(plan, collect);
  }
}
}  // namespace

void collect_required_properties(const LogicalPlan& plan, RequiredProperties& req) {
  collect_operator_exprs(plan, req);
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
                 [&](const op::Expand& o) {
                   req.require_property(o.from, "id");
                   req.require_none(o.to);
                   // A zero-hop match binds the source as the target. (Paths: `require_path_nodes`.)
                   if (o.var_length && o.var_length->min == 0) {
                     req.require_all(o.from);
                     req.require_all(o.to);
                   }
                 },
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

namespace {
// Narrows `projected` (absent: all) to what `req` lists for `variable`.
void narrow(std::optional<std::vector<std::string>>& projected, const std::string& variable,
            const RequiredProperties& req) {
  auto it = req.entries().find(variable);
  if (it == req.entries().end()) return;
  const auto* set = std::get_if<std::set<std::string>>(&it->second.value);
  if (!set) return;
  std::vector<std::string> names;
  for (const auto& n : *set) {
    if (!projected || std::find(projected->begin(), projected->end(), n) != projected->end()) {
      names.push_back(n);
    }
  }
  projected = std::move(names);  // a set iterates in byte order
}
}  // namespace

LogicalPlan apply_required_properties(LogicalPlan plan, const RequiredProperties& req) {
  if (auto* s = plan.get_if<op::NodeScan>()) {
    narrow(s->projected_properties, s->alias, req);
    return plan;
  }
  if (auto* e = plan.get_if<op::Expand>(); e && !e->to_bound) {
    narrow(e->to_projected_properties, e->to, req);
  }
  return map_children(std::move(plan), [&](LogicalPlan c) { return apply_required_properties(std::move(c), req); });
}

namespace {
// A path holds its nodes whole: where anything reads more of a path than its length, the nodes at
// both ends of the hop that builds it are read whole.
void require_path_nodes(const LogicalPlan& plan, RequiredProperties& req) {
  if (const auto* e = plan.get_if<op::Expand>(); e && e->path_variable) {
    auto it = req.entries().find(*e->path_variable);
    const auto* set = it == req.entries().end() ? nullptr : std::get_if<std::set<std::string>>(&it->second.value);
    if (!set || !set->empty()) {
      req.require_all(e->from);
      req.require_all(e->to);
    }
  }
  for (const LogicalPlan* c : plan.children()) require_path_nodes(*c, req);
}
}  // namespace

LogicalPlan push_down_projections(LogicalPlan plan) {
  RequiredProperties required;
  collect_required_properties(plan, required);
  // A write query without RETURN answers with the rows its writes leave: every binding they
  // carry is a result.
  if (plan.is_write()) {
    for (const std::string& v : plan.bound_variables()) required.require_all(v);
  }
  require_path_nodes(plan, required);
  return apply_required_properties(std::move(plan), required);
}

}  // namespace velkor::query::optimize
