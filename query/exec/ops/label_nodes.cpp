/*
 * Reads a label's nodes in one scan and then answers lookups by id from memory. The scan fills the
 * ids, the nodes and the id table in step, so one position serves them all.
 */
#include "query/exec/ops/label_nodes.h"

#include <algorithm>

#include "query/exec/ops/eval.h"

namespace velkor::query::ops {

ExecResult<LabelNodes> LabelNodes::scan(GraphReader& graph, const std::string& label,
                                        const std::vector<std::string>& properties) {
  auto nodes = read(graph.scan_label(label, properties, {}));
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  LabelNodes out;
  out.label = label;
  out.keys.reserve(nodes->size());
  out.values.reserve(nodes->size());
  out.at.reserve(nodes->size());
  for (NodeValue& n : *nodes) {
    out.keys.push_back(n.id.halves());
    // The position is taken before the node is appended, so the first gets 0.
    out.at.at(n.id) = static_cast<std::int32_t>(out.values.size());
    out.values.emplace_back(std::move(n));
  }
  return out;
}

const RuntimeValue* LabelNodes::find(const core::NodeId& id) const {
  const std::int32_t i = at.find(id);
  // An id never entered comes back as kUnknown, which is negative.
  return i < 0 ? nullptr : &values[static_cast<std::size_t>(i)];
}

}  // namespace velkor::query::ops
