// count(v) of a node variable that no row can hold as NULL is the number of rows: the variable
// is bound by a label scan or by a non-optional expansion, through nothing but filters and
// further non-optional expansions. The aggregate then counts rows (count(*)), so the node it
// names is read only where something else reads it (an expansion whose target nobody reads
// need not fetch it).
#include "query/optimize/rules.h"

namespace velkor::query::optimize {

namespace {

// Whether every row `plan` gives holds a node under `variable`.
bool binds_node(const LogicalPlan& plan, const std::string& variable) {
  if (const auto* s = plan.get_if<op::NodeScan>()) return s->alias == variable;
  if (const auto* f = plan.get_if<op::Filter>()) return binds_node(*f->input, variable);
  if (const auto* e = plan.get_if<op::Expand>()) {
    if (e->optional) return false;
    if (e->to == variable || e->from == variable) return true;
    if (e->rel_variable == variable || e->path_variable == variable) return false;
    return binds_node(*e->input, variable);
  }
  return false;
}

}  // namespace

LogicalPlan count_rows_of_bound_nodes(LogicalPlan plan) {
  plan = map_children(std::move(plan), count_rows_of_bound_nodes);
  if (auto* a = plan.get_if<op::Aggregate>()) {
    for (AggregateItem& item : a->aggregates) {
      if (item.kind != AggregateKind::Count || item.distinct || !item.argument) continue;
      const auto* v = item.argument->get_if<VariableExpr>();
      if (v && binds_node(*a->input, v->name.name)) item.argument.reset();
    }
  }
  return plan;
}

}  // namespace velkor::query::optimize
