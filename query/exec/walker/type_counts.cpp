// Grouped counts the walker answers without a row per match:
//   MATCH ()-[r]->() RETURN type(r), count(*)    from the visible edge count of each type, as
//                                                `edge_type_count` answers one type;
//   MATCH (n) RETURN labels(n), count(*)         from the label scans' nodes, grouped by their
//                                                label sets without a row or a value per node.
// Either gives the rows `aggregate` gives over the scan (groups ordered by key text); any other
// shape is left to the scan.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/walker/walker.h"
#include "query/plan/expr_vars.h"

namespace velkor::query::walker {

namespace {

// Whether `e` is `name(variable)` of that variable.
bool is_call_of(const Expr& e, std::string_view name, const std::string& variable) {
  const auto* call = e.get_if<FunctionCallExpr>();
  if (!call || call->distinct || call->args.size() != 1) return false;
  const auto* v = call->args[0].get_if<VariableExpr>();
  return v && v->name.name == variable && call_name_lower(*call) == name;
}

// Whether every aggregate counts one row per match: count(*) or count(v) of a variable every
// row binds to a non-NULL value.
bool counts_rows(const op::Aggregate& o, std::initializer_list<const std::string*> bound) {
  return std::ranges::all_of(o.aggregates, [&](const AggregateItem& item) {
    if (item.kind != AggregateKind::Count || item.distinct) return false;
    if (!item.argument) return true;
    const auto* v = item.argument->get_if<VariableExpr>();
    return v && std::ranges::any_of(bound, [&](const std::string* b) { return b && *b == v->name.name; });
  });
}

// The rows of groups already ordered by key text, one key and every aggregate the group's count.
RowList group_rows(const op::Aggregate& o, std::vector<std::pair<RuntimeValue, std::int64_t>> groups) {
  RowList out;
  out.reserve(groups.size());
  for (auto& [key, count] : groups) {
    Row row;
    row.bind(o.keys[0].second, std::move(key));
    for (const AggregateItem& item : o.aggregates) row.bind(item.alias, RuntimeValue(count));
    out.push_back(std::move(row));
  }
  return out;
}

// Sorts groups by their key text, as `aggregate` orders them.
void order_by_key_text(std::vector<std::pair<RuntimeValue, std::int64_t>>& groups) {
  std::vector<std::pair<std::string, std::size_t>> texts;
  texts.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::string t;
    groups[i].first.append_key(t);
    t.push_back('|');
    texts.emplace_back(std::move(t), i);
  }
  std::ranges::sort(texts);
  std::vector<std::pair<RuntimeValue, std::int64_t>> sorted;
  sorted.reserve(groups.size());
  for (const auto& [t, i] : texts) sorted.push_back(std::move(groups[i]));
  groups = std::move(sorted);
}

std::optional<ExecResult<RowList>> count_by_edge_type(Walker& w, const op::Aggregate& o) {
  if (o.keys.size() != 1 || o.aggregates.empty()) return std::nullopt;
  const auto* e = o.input->get_if<op::Expand>();
  if (!e || !e->rel_variable || e->optional || e->to_bound || e->path_variable || e->var_length ||
      !e->to_labels.empty() || e->shortest || e->direction == Direction::Undirected) {
    return std::nullopt;
  }
  const auto* scan = e->input->get_if<op::NodeScan>();
  if (!scan || scan->label || !scan->predicates.empty() || scan->alias != e->from) return std::nullopt;
  if (!is_call_of(o.keys[0].first, "type", *e->rel_variable)) return std::nullopt;
  if (!counts_rows(o, {&*e->rel_variable, &e->from, &e->to})) return std::nullopt;
  // Each type once, however often the pattern lists it; all the view knows without a list.
  std::vector<std::string> types = e->rel_types ? *e->rel_types : w.graph().edge_type_names();
  std::ranges::sort(types);
  types.erase(std::unique(types.begin(), types.end()), types.end());
  std::vector<std::pair<RuntimeValue, std::int64_t>> groups;
  std::uint64_t total = 0;
  auto counts = ops::count_visible_edges(w, types);
  if (!counts) return std::unexpected(std::move(counts.error()));
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::uint64_t n = (*counts)[i];
    if (n == 0) continue;  // a type without edges forms no group
    total += n;
    groups.emplace_back(RuntimeValue(types[i]), static_cast<std::int64_t>(n));
  }
  // The expansion's own row cap check, on the rows it would have given.
  if (auto c = w.check_row_cap(total); !c) return std::unexpected(std::move(c.error()));
  order_by_key_text(groups);
  return group_rows(o, std::move(groups));
}

std::optional<ExecResult<RowList>> count_by_label_set(Walker& w, const op::Aggregate& o) {
  if (o.keys.size() != 1 || o.aggregates.empty()) return std::nullopt;
  const auto* scan = o.input->get_if<op::NodeScan>();
  if (!scan || scan->label || !scan->predicates.empty()) return std::nullopt;
  if (!is_call_of(o.keys[0].first, "labels", scan->alias)) return std::nullopt;
  if (!counts_rows(o, {&scan->alias})) return std::nullopt;
  // As the scan: every label in turn, a node carrying several met under the first of them,
  // then the nodes that carry none. Only the labels are read.
  const std::optional<std::vector<std::string>> no_properties(std::in_place);
  std::map<LabelSet, std::int64_t> counts;
  std::unordered_set<core::NodeId> seen;
  std::uint64_t total = 0;
  auto take = [&](const std::vector<NodeValue>& nodes) -> ExecResult<void> {
    for (const NodeValue& n : nodes) {
      // A node of one label is met under that label only.
      if (n.labels.size() > 1 && !seen.insert(n.id).second) continue;
      ++counts[n.labels];
      ++total;
    }
    return w.check_row_cap(total);
  };
  for (const std::string& label : ops::scan_labels(std::nullopt, w.graph())) {
    auto nodes = ops::read(w.graph().scan_label(label, no_properties, {}));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    if (auto t = take(*nodes); !t) return std::unexpected(std::move(t.error()));
  }
  auto nodes = ops::read(w.graph().scan_unlabelled(no_properties, {}));
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  if (auto t = take(*nodes); !t) return std::unexpected(std::move(t.error()));
  std::vector<std::pair<RuntimeValue, std::int64_t>> groups;
  for (const auto& [labels, count] : counts) {
    ValueList names;
    for (const std::string& l : labels) names.emplace_back(l);
    groups.emplace_back(RuntimeValue(std::move(names)), count);
  }
  order_by_key_text(groups);
  return group_rows(o, std::move(groups));
}

}  // namespace

std::optional<ExecResult<RowList>> aggregate_type_counts(Walker& w, const op::Aggregate& o) {
  if (auto r = count_by_edge_type(w, o)) return r;
  return count_by_label_set(w, o);
}

}  // namespace velkor::query::walker
