// Label-driven reads: NodeScan (also limited), NodeById, NodeByPropertyValue, EdgeTypeCount.
#include <unordered_set>

#include "query/exec/key.h"
#include "query/exec/walker/scan_predicates.h"
#include "query/exec/walker/walker_util.h"

namespace velkor::query::walker {

std::vector<std::string> scan_labels(const std::optional<std::string>& label,
                                     const GraphReader& graph) {
  if (label) return {*label};
  return graph.label_names();
}

ExecResult<std::optional<NodeValue>> lookup_node_any_label(
    GraphReader& graph, const core::NodeId& id,
    const std::optional<std::vector<std::string>>& projected) {
  return read(graph.lookup_node_any(id, projected));
}

ExecResult<RowList> node_scan(Walker& w, const op::NodeScan& o,
                              std::optional<std::uint64_t> limit) {
  ScanPredicates preds = split_scan_predicates(o.predicates, w.params(), w.context());
  RowList out;
  // Without a label every label is scanned, then the nodes that carry none; a node carrying
  // several labels is produced once, under the first of them.
  const bool unlabelled = !o.label.has_value();
  std::unordered_set<core::NodeId> seen;
  // Adds the scanned nodes that pass; true once the limit is reached.
  auto take = [&](std::vector<NodeValue>& nodes) -> ExecResult<bool> {
    for (NodeValue& n : nodes) {
      if (limit && out.size() >= *limit) return true;
      if (unlabelled && !seen.insert(n.id).second) continue;
      auto keep = preds.matches_rest(n);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
      Row row;
      row.bind(o.alias, RuntimeValue(std::move(n)));
      out.push_back(std::move(row));
    }
    if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
    return false;
  };
  for (const std::string& label : scan_labels(o.label, w.graph())) {
    auto nodes = read(w.graph().scan_label(label, o.projected_properties, preds.storage));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto full = take(*nodes);
    if (!full) return std::unexpected(std::move(full.error()));
    if (*full) return out;
  }
  if (unlabelled) {
    auto nodes = read(w.graph().scan_unlabelled(o.projected_properties, preds.storage));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    if (auto full = take(*nodes); !full) return std::unexpected(std::move(full.error()));
  }
  return out;
}

ExecResult<std::optional<NodeValue>> lookup_by_id(Walker& w, const op::NodeById& o, const Row& row) {
  auto v = eval(w, o.id, row);
  if (!v) return std::unexpected(std::move(v.error()));
  auto id = node_id_from_value(*v, o.id.span);
  if (!id) return std::unexpected(std::move(id.error()));
  return o.label ? read(w.graph().lookup_node(*id, *o.label, std::nullopt))
                 : lookup_node_any_label(w.graph(), *id, std::nullopt);
}

ExecResult<std::vector<NodeValue>> lookup_by_property(Walker& w, const op::NodeByPropertyValue& o,
                                                      const Row& row) {
  auto v = eval(w, o.value, row);
  if (!v) return std::unexpected(std::move(v.error()));
  if (o.all_matches) return read(w.graph().nodes_by_property(o.label, o.property, *v));
  auto node = read(w.graph().node_by_property(o.label, o.property, *v));
  if (!node) return std::unexpected(std::move(node.error()));
  std::vector<NodeValue> out;
  if (*node) out.push_back(std::move(**node));
  return out;
}

ExecResult<RowList> node_by_id(Walker& w, const op::NodeById& o, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto node = lookup_by_id(w, o, row);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!*node) continue;
    row.bind(o.alias, RuntimeValue(std::move(**node)));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> node_by_property(Walker& w, const op::NodeByPropertyValue& o, RowList rows) {
  RowList out;
  for (Row& row : rows) {
    auto nodes = lookup_by_property(w, o, row);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      Row bound = i + 1 == nodes->size() ? std::move(row) : row;
      bound.bind(o.alias, RuntimeValue(std::move((*nodes)[i])));
      out.push_back(std::move(bound));
    }
    if (o.all_matches) {
      if (auto c = w.check_row_cap(out.size()); !c) return std::unexpected(std::move(c.error()));
    }
  }
  return out;
}

ExecResult<RowList> edge_type_count(Walker& w, const op::EdgeTypeCount& o) {
  std::uint64_t total = 0;
  for (const std::string& t : o.rel_types) {
    auto n = read(w.graph().count_edges(t));
    if (!n) return std::unexpected(std::move(n.error()));
    total += *n;
  }
  Row row;
  row.bind(o.alias, RuntimeValue(static_cast<std::int64_t>(total)));
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace velkor::query::walker
