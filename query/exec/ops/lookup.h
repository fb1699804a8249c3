// Node lookups the executors share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/ops/op_context.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::ops {

// The label list an unlabelled read visits: the given label, or every label of the view.
std::vector<std::string> scan_labels(const std::optional<std::string>& label,
                                     const GraphReader& graph);
// The nodes that one row of a lookup finds, in the order read: the node whose id the id
// expression gives (none when no node, or none of the operator's label, has it), or the nodes
// whose property equals the value expression (at most one unless `all_matches`).
ExecResult<std::optional<NodeValue>> lookup_by_id(const OpContext& c, const op::NodeById& o,
                                                  const Row& row);
ExecResult<std::vector<NodeValue>> lookup_by_property(const OpContext& c,
                                                      const op::NodeByPropertyValue& o,
                                                      const Row& row);
// The node with that id, whatever its labels; `projected` as for `GraphReader::lookup_node`.
ExecResult<std::optional<NodeValue>> lookup_node_any_label(
    GraphReader& graph, const core::NodeId& id,
    const std::optional<std::vector<std::string>>& projected);

// Of the nodes `ids` (ascending, repeats allowed), those an expansion whose target carries at
// most one label reads as its target (`read_target`: under that label, else under any), handed
// to `visit` as `GraphReader::visit_nodes_ascending` hands them, with their values of
// `properties` (which the target's projection, where it has one, must hold).
ExecResult<void> visit_targets(GraphReader& graph, const op::Expand& o, std::span<const core::NodeId> ids,
                               const std::vector<std::string>& properties,
                               const GraphReader::FoundVisitor& visit);

}  // namespace velkor::query::ops
