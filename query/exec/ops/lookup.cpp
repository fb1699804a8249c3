// Node lookups the executors share: by id, by a property value, whatever the labels.
#include "query/exec/ops/lookup.h"

#include <cassert>

#include "query/exec/key.h"
#include "query/exec/ops/eval.h"

namespace velkor::query::ops {

// With no label given, the names come from the graph at the time of the call, one entry per label.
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

ExecResult<void> visit_targets(GraphReader& graph, const op::Expand& o, std::span<const core::NodeId> ids,
                               const std::vector<std::string>& properties,
                               const GraphReader::FoundVisitor& visit) {
  // Just the first label is passed on, so the operator must not carry more than one. An empty list
  // becomes nullopt, which asks for no particular label.
  assert(o.to_labels.size() <= 1);
  const std::optional<std::string> label =
      o.to_labels.empty() ? std::nullopt : std::optional<std::string>(o.to_labels.front());
  return read(graph.visit_nodes_ascending(ids, label, properties, visit));
}

ExecResult<std::optional<NodeValue>> lookup_by_id(const OpContext& w, const op::NodeById& o, const Row& row) {
  auto v = eval(w, o.id, row);
  if (!v) return std::unexpected(std::move(v.error()));
  // A value that cannot be turned into a node id fails the lookup here, before the graph is read;
  // a well-formed id that no node has gives an empty optional instead.
  auto id = node_id_from_value(*v, o.id.span);
  if (!id) return std::unexpected(std::move(id.error()));
  return o.label ? read(w.graph().lookup_node(*id, *o.label, std::nullopt))
                 : lookup_node_any_label(w.graph(), *id, std::nullopt);
}

ExecResult<std::vector<NodeValue>> lookup_by_property(const OpContext& w, const op::NodeByPropertyValue& o,
                                                      const Row& row) {
  auto v = eval(w, o.value, row);
  if (!v) return std::unexpected(std::move(v.error()));
  // The reader's whole list is returned as it stands; otherwise a single-node read is wrapped in a
  // vector below, so callers handle both cases alike.
  if (o.all_matches) return read(w.graph().nodes_by_property(o.label, o.property, *v));
  auto node = read(w.graph().node_by_property(o.label, o.property, *v));
  if (!node) return std::unexpected(std::move(node.error()));
  std::vector<NodeValue> out;
  // `*node` is the optional inside the expected: no match returns an empty vector, not an error.
  if (*node) out.push_back(std::move(**node));
  return out;
}

}  // namespace velkor::query::ops
