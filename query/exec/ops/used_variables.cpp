// The variables a plan reads, as the expansions consult them.
//
// A relationship or path read only through `type(r)`, `length(p)` or `size(p)` does not count:
// those read the edge's type and the walk's hop count, which the adjacency answers without the
// edge's properties. Nor does a variable read only through `count(v)` (an aggregate's included) or
// a null test, which need it bound, not read. Counting such a variable as read would send every
// edge lookup of its expansion down the table path, which decodes the properties of every edge,
// and have a path read every node it passes whole.
#include "query/exec/ops/used_variables.h"

#include "query/plan/expr_vars.h"

namespace velkor::query::ops {

namespace {

// Whether `e` is `type(v)`, `length(v)` or `size(v)` (a path's hop count; nothing of a node or a
// relationship), `count(v)` or `v IS [NOT] NULL` of a plain variable: a count without DISTINCT
// and a null test ask only whether the variable is bound to something other than NULL, which an
// expansion knows without reading the partner or the edge.
bool reads_topology_only(const Expr& e) {
  if (const auto* n = e.get_if<IsNullExpr>()) return n->operand->get_if<VariableExpr>() != nullptr;
  const auto* call = e.get_if<FunctionCallExpr>();
  if (!call || call->distinct || call->args.size() != 1 || !call->args[0].get_if<VariableExpr>()) {
    return false;
  }
  const std::string name = call_name_lower(*call);
  return name == "type" || name == "length" || name == "size" || name == "count";
}

void add_reads(const Expr& e, std::set<std::string>& out) {
  if (reads_topology_only(e)) return;
  switch (e.kind()) {
    // Comprehensions and EXISTS patterns are taken whole, as reads of every variable in them.
    case ExprKind::Variable:
    case ExprKind::Exists:
    case ExprKind::ListComprehension:
    case ExprKind::PatternComprehension: free_variables(e, out); return;
    default: for_each_operand(e, [&](const Expr& x) { add_reads(x, out); });
  }
}

}  // namespace

std::set<std::string> used_variables(const LogicalPlan& plan) {
  std::set<std::string> out;
  // Every operator expression, looked at as a whole: comprehensions and EXISTS patterns
  // included, so a node or relationship reached only through them still counts as read.
  // A write query without RETURN answers with the rows its writes leave: every binding they
  // carry is a result.
  if (plan.is_write()) out = plan.bound_variables();
  std::vector<const LogicalPlan*> stack{&plan};
  std::vector<const op::Expand*> expands;
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    // A multiway join's filters read its own nodes, which it reads for them itself: they do not
    // make it read a node whole.
    if (p->is<op::MultiwayJoin>()) continue;
    if (const auto* a = p->get_if<op::Aggregate>()) {
      // An aggregate holds its argument apart from its call: count(v) without DISTINCT is the
      // count of `reads_topology_only`, written bare.
      for (const auto& [e, n] : a->keys) add_reads(e, out);
      for (const AggregateItem& item : a->aggregates) {
        if (!item.argument) continue;
        if (item.kind == AggregateKind::Count && !item.distinct && item.argument->get_if<VariableExpr>()) continue;
        add_reads(*item.argument, out);
      }
    } else {
      for_each_operator_expr(*p, [&](const Expr& e) { add_reads(e, out); });
    }
    // The targets of write items: written without an expression naming them.
    auto targets = [&](const auto& items) {
      for (const auto& it : items) out.insert(it.variable);
    };
    if (const auto* m = p->get_if<op::Merge>()) {
      targets(m->on_create);
      targets(m->on_match);
    } else if (const auto* s = p->get_if<op::Set>()) {
      targets(s->items);
    } else if (const auto* r = p->get_if<op::Remove>()) {
      targets(r->items);
    }
    if (const auto* e = p->get_if<op::Expand>()) expands.push_back(e);
    for (const LogicalPlan* c : p->children()) stack.push_back(c);
  }
  // A step hands its source node on, and so reads it as much as what it hands it to is read: a
  // walk of no hop binds the source as the target, and a path that is read holds the nodes at
  // both its ends. Handed on again by a later step, it is read through that one too.
  for (bool grew = true; grew;) {
    grew = false;
    for (const op::Expand* e : expands) {
      const bool path_read = e->path_variable && out.contains(*e->path_variable);
      const bool zero_hop = !e->to_bound && e->var_length && e->var_length->min == 0 && out.contains(e->to);
      if (path_read) grew |= out.insert(e->to).second;
      if (path_read || zero_hop) grew |= out.insert(e->from).second;
    }
  }
  return out;
}

}  // namespace velkor::query::ops
