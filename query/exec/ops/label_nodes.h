// The live nodes of one label read in one scan, kept by id: for an operator that meets most of a
// label's nodes and would otherwise look each up on its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/exec/ops/op_context.h"
#include "query/exec/ops/partner_memo.h"

namespace velkor::query::ops {

// What `GraphReader::scan_label` finds of `label` with `properties` as its projection: the
// nodes' ids as `NodeId::halves`, ascending, and the nodes. A node found here is the node
// `lookup_node(id, label, properties)` finds; an id not here is that of no live node carrying
// the label.
struct LabelNodes {
  std::string label;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  std::vector<RuntimeValue> values;
  // The position of each id in `values`: a hop asks once per edge it walks.
  PartnerMemo at;

  // One scan of the label by `properties`.
  static ExecResult<LabelNodes> scan(GraphReader& graph, const std::string& label,
                                     const std::vector<std::string>& properties);
  // The node with that id; null when no live node of the label has it.
  const RuntimeValue* find(const core::NodeId& id) const;
  // What the table holds, for the memory budget.
  std::uint64_t bytes() const {
    return values.size() * (sizeof(RuntimeValue) + sizeof(NodeValue) + 2 * sizeof(std::uint64_t)) + at.bytes();
  }
};

}  // namespace velkor::query::ops
