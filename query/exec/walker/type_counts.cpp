// Grouped counts the walker answers without a row per match:
//   MATCH ()-[r]->() RETURN type(r), count(*)    from the visible edge count of each type, as
//                                                `edge_type_count` answers one type;
//   MATCH (a) WHERE a.x >= $v MATCH (a)-[r]->() RETURN type(r), count(*)
//                                                from the visible edges of each scanned source,
//                                                the sources read by their columns alone;
//   MATCH (n) RETURN labels(n), count(*)         from the label scans' nodes, grouped by their
//                                                label sets without a row or a value per node;
//   MATCH (n) WHERE n.x < $v UNWIND labels(n) AS l RETURN l, count(*)
//                                                from the number of nodes each label's columns
//                                                pass.
// Each gives the rows `aggregate` gives over the scan (groups ordered by key text); any other
// shape is left to the scan.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "query/exec/ops/eval.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/lookup.h"
#include "query/exec/ops/scan_predicates.h"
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

// The nodes a scan finds, read by the columns its predicates test instead of as nodes: per label
// the scan reads, how many nodes of it pass, and every passing node once (as the scan meets them,
// a node of several labels under the first of them), in runs of ascending ids: one run per label,
// then the nodes without a label.
struct ScannedNodes {
  std::vector<std::string> labels;
  std::vector<std::uint64_t> per_label;
  std::vector<core::NodeId> ids;
  std::vector<std::size_t> run_ends;  // where each run of `ids` ends
};

// None where the reader cannot read a label by columns or a predicate's parameter is missing
// (the caller then runs the scan, which reports that). The scan's row cap is checked as the scan
// checks it.
std::optional<ExecResult<ScannedNodes>> scan_by_columns(Walker& w, const op::NodeScan& scan) {
  ops::ScanPredicates preds = ops::split_scan_predicates(scan.predicates, w.params(), w.context());
  if (preds.unresolved) return std::nullopt;
  const std::vector<std::string> columns = preds.properties();
  ScannedNodes out;
  out.labels = ops::scan_labels(scan.label, w.graph());
  out.per_label.assign(out.labels.size(), 0);
  // Per label, its passing ids in ascending order: a node met under an earlier label is found by
  // walking those lists forward alongside, since every list ascends.
  std::vector<std::vector<core::NodeId>> met(out.labels.size());
  std::optional<ExecError> failed;
  for (std::size_t l = 0; l < out.labels.size(); ++l) {
    std::uint64_t& n = out.per_label[l];
    auto visited = ops::read(w.graph().visit_label_columns(
        out.labels[l], columns, preds.storage,
        [&](const core::NodeId& id, std::span<const core::PropertyValue* const> values) {
          if (failed) return;
          auto keep = preds.matches_rest(values);
          if (!keep) {
            failed = std::move(keep.error());
            return;
          }
          if (!*keep) return;
          ++n;
          met[l].push_back(id);
        }));
    if (!visited) return std::unexpected(std::move(visited.error()));
    if (failed) return std::unexpected(std::move(*failed));
    if (!*visited) return std::nullopt;
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    std::vector<std::size_t> at(l, 0);
    for (const core::NodeId& id : met[l]) {
      bool earlier = false;
      for (std::size_t k = 0; k < l && !earlier; ++k) {
        const std::vector<core::NodeId>& list = met[k];
        while (at[k] < list.size() && list[at[k]].halves() < id.halves()) ++at[k];
        earlier = at[k] < list.size() && list[at[k]] == id;
      }
      if (!earlier) out.ids.push_back(id);
    }
    out.run_ends.push_back(out.ids.size());
    if (auto c = w.check_row_cap(out.ids.size()); !c) return std::unexpected(std::move(c.error()));
  }
  if (!scan.label) {
    auto nodes = ops::read(w.graph().scan_unlabelled(columns, preds.storage));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (const NodeValue& node : *nodes) {
      auto keep = preds.matches_rest(node);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
      out.ids.push_back(node.id);
    }
    out.run_ends.push_back(out.ids.size());
    if (auto c = w.check_row_cap(out.ids.size()); !c) return std::unexpected(std::move(c.error()));
  }
  return out;
}

// The first position from `at` on whose id is not below `id`, in ids ascending: galloping from
// `at`, so that a run of ascending ids walks the list once, whether it holds most of them or few.
std::size_t seek(std::span<const core::NodeId> ids, std::size_t at, const core::NodeId& id) {
  const auto key = id.halves();
  auto below = [&](std::size_t i) { return ids[i].halves() < key; };
  std::size_t step = 1;
  std::size_t hi = at;
  while (hi < ids.size() && below(hi)) {
    at = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, ids.size());
  auto it = std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(hi),
                             key, [](const core::NodeId& a, const auto& k) { return a.halves() < k; });
  return static_cast<std::size_t>(it - ids.begin());
}

// The visible edges of `type` on side `dir` of each scanned source, added up: read from the
// type's whole adjacency where the reader has it, else node by node. A partner is taken as live
// without a read only where every stored edge is visible (`all_visible`); otherwise `hop` reads
// it as the expansion would.
ExecResult<std::uint64_t> visible_degrees(Walker& w, const ScannedNodes& sources, const std::string& type,
                                          EdgeDirection dir, bool all_visible, ops::HopPartners& hop) {
  auto csr = ops::read(w.graph().type_adjacency(type, dir));
  if (!csr) return std::unexpected(std::move(csr.error()));
  std::uint64_t total = 0;
  std::vector<core::NodeId> partners;
  std::size_t run = 0, at = 0;
  for (std::size_t i = 0; i < sources.ids.size(); ++i) {
    if ((i & 1023) == 1023) {
      if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    }
    while (i == sources.run_ends[run]) {  // a new run of ascending ids
      ++run;
      at = 0;
    }
    partners.clear();
    if (*csr) {
      const storage::Csr& adjacency = **csr;
      at = seek(adjacency.node_ids, at, sources.ids[i]);
      if (at == adjacency.node_ids.size() || adjacency.node_ids[at] != sources.ids[i]) continue;
      storage::Csr::Neighbors rows = adjacency.rows_at(at);
      if (adjacency.all_live() && all_visible) {
        total += rows.partners.size();
        continue;
      }
      for (std::size_t r = 0; r < rows.partners.size(); ++r) {
        if (!rows.tombstones[r]) partners.push_back(rows.partners[r]);
      }
    } else {
      auto edges = ops::read(w.graph().edges(sources.ids[i], type, dir, false));
      if (!edges) return std::unexpected(std::move(edges.error()));
      for (const RelValue& e : *edges) partners.push_back(dir == EdgeDirection::Outgoing ? e.dst : e.src);
    }
    if (all_visible) {
      total += partners.size();
      continue;
    }
    for (const core::NodeId& p : partners) {
      auto live = hop.passes(p);
      if (!live) return std::unexpected(std::move(live.error()));
      total += *live ? 1 : 0;
    }
  }
  return total;
}

std::optional<ExecResult<RowList>> count_by_edge_type(Walker& w, const op::Aggregate& o) {
  if (o.keys.size() != 1 || o.aggregates.empty()) return std::nullopt;
  const auto* e = o.input->get_if<op::Expand>();
  if (!e || !e->rel_variable || e->optional || e->to_bound || e->path_variable || e->var_length ||
      !e->to_labels.empty() || e->shortest || e->direction == Direction::Undirected) {
    return std::nullopt;
  }
  const auto* scan = e->input->get_if<op::NodeScan>();
  if (!scan || scan->alias != e->from) return std::nullopt;
  if (!is_call_of(o.keys[0].first, "type", *e->rel_variable)) return std::nullopt;
  if (!counts_rows(o, {&*e->rel_variable, &e->from, &e->to})) return std::nullopt;
  // Each type once, however often the pattern lists it; all the view knows without a list.
  std::vector<std::string> types = e->rel_types ? *e->rel_types : w.graph().edge_type_names();
  std::ranges::sort(types);
  types.erase(std::unique(types.begin(), types.end()), types.end());
  std::vector<std::pair<RuntimeValue, std::int64_t>> groups;
  std::uint64_t total = 0;
  ExecResult<std::vector<std::uint64_t>> counts;
  if (!scan->label && scan->predicates.empty()) {
    counts = ops::count_visible_edges(w, types);
  } else {
    auto sources = scan_by_columns(w, *scan);
    if (!sources) return std::nullopt;
    if (!*sources) return std::unexpected(std::move(sources->error()));
    // Over every label, a filtered scan's edges are most of the stored ones: checking them all
    // once costs no more than reading the partners, and the finding is kept for later queries.
    const bool all_visible =
        ops::edges_all_visible(w.graph(), scan->label ? EdgeEndsCheck::KnownOnly : EdgeEndsCheck::Verify, &types);
    ops::HopPartners hop(w, *e);
    const EdgeDirection dir = e->direction == Direction::Right ? EdgeDirection::Outgoing : EdgeDirection::Incoming;
    counts.emplace();
    for (const std::string& t : types) {
      auto n = visible_degrees(w, **sources, t, dir, all_visible, hop);
      if (!n) return std::unexpected(std::move(n.error()));
      counts->push_back(*n);
    }
  }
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

// UNWIND labels(n) over an unlabelled scan, grouped by the label: a label's count is the number
// of scanned nodes that carry it, which is how many of its nodes pass the scan's predicates.
std::optional<ExecResult<RowList>> count_by_label(Walker& w, const op::Aggregate& o) {
  if (o.keys.size() != 1 || o.aggregates.empty()) return std::nullopt;
  const auto* unwind = o.input->get_if<op::Unwind>();
  if (!unwind) return std::nullopt;
  const auto* scan = unwind->input->get_if<op::NodeScan>();
  if (!scan || scan->label || !is_call_of(unwind->expr, "labels", scan->alias)) return std::nullopt;
  const auto* key = o.keys[0].first.get_if<VariableExpr>();
  if (!key || key->name.name != unwind->alias) return std::nullopt;
  if (!counts_rows(o, {&unwind->alias, &scan->alias})) return std::nullopt;
  auto scanned = scan_by_columns(w, *scan);
  if (!scanned) return std::nullopt;
  if (!*scanned) return std::unexpected(std::move(scanned->error()));
  std::vector<std::pair<RuntimeValue, std::int64_t>> groups;
  for (std::size_t l = 0; l < (*scanned)->labels.size(); ++l) {
    const std::uint64_t n = (*scanned)->per_label[l];
    if (n > 0) groups.emplace_back(RuntimeValue((*scanned)->labels[l]), static_cast<std::int64_t>(n));
  }
  order_by_key_text(groups);
  return group_rows(o, std::move(groups));
}

}  // namespace

std::optional<ExecResult<RowList>> aggregate_type_counts(Walker& w, const op::Aggregate& o) {
  if (auto r = count_by_edge_type(w, o)) return r;
  if (auto r = count_by_label(w, o)) return r;
  return count_by_label_set(w, o);
}

}  // namespace velkor::query::walker
