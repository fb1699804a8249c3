// Decorrelation: a SemiApply whose subplan is tied to the outer row through one labelled node
// variable v, and reads nothing else of the outer row, becomes a HashSemiJoin: the Argument turns
// into a scan of every node of v's label, and the join keeps a left row when the subplan produced
// a row for the same node (keys v._id on both sides).
#include <fmt/format.h>

#include <cassert>

#include "query/optimize/rule_support.h"
#include "query/optimize/rules.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::decorrelation {

namespace {

void collect_arguments_into(const LogicalPlan& plan, std::vector<std::vector<std::string>>& out) {
  if (const auto* a = plan.get_if<op::Argument>()) out.push_back(a->variables);
  for (const LogicalPlan* c : plan.children()) collect_arguments_into(*c, out);
}

void labelled_into(const LogicalPlan& plan, std::map<std::string, std::optional<std::string>>& out) {
  for (const LogicalPlan* c : plan.children()) labelled_into(*c, out);
  if (const auto* s = plan.get_if<op::NodeScan>()) {
    out[s->alias] = s->label;
  } else if (const auto* n = plan.get_if<op::NodeById>()) {
    out[n->alias] = n->label;
  } else if (const auto* p = plan.get_if<op::NodeByPropertyValue>()) {
    out[p->alias] = p->label;
  } else if (const auto* e = plan.get_if<op::Expand>()) {
    std::optional<std::string> label;
    if (!e->to_labels.empty()) label = e->to_labels.front();
    out[e->to] = label;
  }
}

void free_into(const LogicalPlan& plan, std::set<std::string>& used, std::set<std::string>& bound) {
  // What an operator reads of its row: its expressions, the source of a hop, and the target of a
  // hop that must arrive at an already bound node.
  if (const auto* e = plan.get_if<op::Expand>()) {
    used.insert(e->from);
    if (e->to_bound) used.insert(e->to);
  }
  plan.collect_variables(used);  // the whole subtree; repeating it per operator adds nothing
  // What the operator binds itself: its output's names that no input carries. An Argument's
  // names come from the outer row, and a hop to a bound target binds no new node.
  if (!plan.is<op::Argument>()) {
    std::set<std::string> from_inputs;
    for (const LogicalPlan* c : plan.children()) c->bound_variables(from_inputs);
    for (const auto& n : plan.bound_variables()) {
      if (!from_inputs.contains(n)) bound.insert(n);
    }
    if (const auto* e = plan.get_if<op::Expand>(); e && e->to_bound && !from_inputs.contains(e->to)) {
      bound.erase(e->to);
    }
  }
  for (const LogicalPlan* c : plan.children()) free_into(*c, used, bound);
}

}  // namespace

namespace {
std::vector<std::vector<std::string>> collect_arguments(const LogicalPlan& plan) {
  std::vector<std::vector<std::string>> out;
  collect_arguments_into(plan, out);
  return out;
}
}  // namespace

namespace {
std::map<std::string, std::optional<std::string>> labelled_node_bindings(const LogicalPlan& plan) {
  std::map<std::string, std::optional<std::string>> out;
  labelled_into(plan, out);
  return out;
}
}  // namespace

namespace {
bool is_decorrelatable(const LogicalPlan& plan) {
  switch (plan.kind()) {
    case PlanKind::NodeScan:
    case PlanKind::NodeById:
    case PlanKind::NodeByPropertyValue:
    case PlanKind::Expand:
    case PlanKind::Filter:
    case PlanKind::Project:
    case PlanKind::Empty:
    case PlanKind::Argument:
    case PlanKind::MultiwayJoin:
    case PlanKind::EdgeTypeCount: break;
    default: return false;
  }
  for (const LogicalPlan* c : plan.children()) {
    if (!is_decorrelatable(*c)) return false;
  }
  return true;
}
}  // namespace

std::set<std::string> subplan_free_variables(const LogicalPlan& plan) {
  std::set<std::string> used, bound;
  free_into(plan, used, bound);
  std::set<std::string> out;
  for (const auto& u : used) {
    if (!bound.contains(u)) out.insert(u);
  }
  return out;
}

namespace {
LogicalPlan replace_argument(LogicalPlan plan, const std::string& variable, const std::string& label) {
  if (const auto* a = plan.get_if<op::Argument>()) {
    for (const auto& v : a->variables) {
      if (v == variable) return op::NodeScan{label, variable, {}, std::nullopt};
    }
    return plan;
  }
  // Only subplans accepted by `is_decorrelatable` come here.
  assert(is_decorrelatable(plan) &&
         "decorrelation::replace_argument: unsupported operator reached");
  return map_children(std::move(plan), [&](LogicalPlan c) { return replace_argument(std::move(c), variable, label); });
}
}  // namespace

namespace {
Expr node_id_key(const std::string& variable) {
  return make_property(make_variable(variable, Span{}), "_id", Span{});
}
}  // namespace

LogicalPlan decorrelate(LogicalPlan plan) {
  plan = map_children(std::move(plan), [](LogicalPlan c) { return decorrelate(std::move(c)); });
  auto* s = plan.get_if<op::SemiApply>();
  if (!s) return plan;
  auto args = collect_arguments(*s->right);
  if (args.size() != 1 || args[0].size() != 1) return plan;
  const std::string v = args[0][0];
  auto labelled = labelled_node_bindings(*s->left);
  auto it = labelled.find(v);
  if (it == labelled.end() || !it->second) return plan;
  if (!is_decorrelatable(*s->right)) return plan;
  // Run independently, the subplan sees no outer row: every other variable it reads must be
  // bound inside it.
  auto free = subplan_free_variables(*s->right);
  free.erase(v);
  if (!free.empty()) return plan;
  LogicalPlan right = replace_argument(std::move(*s->right), v, *it->second);
  std::vector<KeyPair> keys;
  keys.emplace_back(node_id_key(v), node_id_key(v));
  return op::HashSemiJoin{std::move(*s->left), std::move(right), std::move(keys), std::nullopt, s->anti};
}

}  // namespace velkor::query::decorrelation
