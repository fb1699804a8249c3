// Edge-type count: MATCH ()-[r:T]->() RETURN count(r) (or count(*)) is the number of live edges
// of the listed types, which the walker answers from storage without expanding anything.
#include <algorithm>

#include "query/optimize/rules.h"

namespace velkor::query::optimize {

namespace {

std::optional<LogicalPlan> as_edge_type_count(const op::Aggregate& agg) {
  if (!agg.keys.empty() || agg.aggregates.size() != 1) return std::nullopt;
  const AggregateItem& item = agg.aggregates[0];
  if (item.kind != AggregateKind::Count) return std::nullopt;
  const auto* e = agg.input->get_if<op::Expand>();
  if (!e || e->optional || e->to_bound || e->path_variable || e->var_length ||
      !e->to_labels.empty() || e->shortest || e->direction == Direction::Undirected ||
      !e->rel_types || e->rel_types->empty()) {
    return std::nullopt;
  }
  if (item.argument) {
    const auto* v = item.argument->get_if<VariableExpr>();
    if (!v || !e->rel_variable || v->name.name != *e->rel_variable) return std::nullopt;
  }
  const auto* scan = e->input->get_if<op::NodeScan>();
  if (!scan || scan->label || !scan->predicates.empty() || scan->alias != e->from) return std::nullopt;
  // A type written twice ([:R|R]) still matches each edge once.
  std::vector<std::string> types;
  for (const auto& t : *e->rel_types) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  return LogicalPlan(op::EdgeTypeCount{std::move(types), item.alias});
}

}  // namespace

LogicalPlan rewrite_edge_type_count(LogicalPlan plan) {
  if (auto* p = plan.get_if<op::Project>()) {
    *p->input = rewrite_edge_type_count(std::move(*p->input));
  } else if (auto* t = plan.get_if<op::TopN>()) {
    *t->input = rewrite_edge_type_count(std::move(*t->input));
  } else if (auto* d = plan.get_if<op::Distinct>()) {
    *d->input = rewrite_edge_type_count(std::move(*d->input));
  } else if (const auto* a = plan.get_if<op::Aggregate>()) {
    if (auto r = as_edge_type_count(*a)) return std::move(*r);
  }
  return plan;
}

}  // namespace velkor::query::optimize
