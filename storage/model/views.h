// NodeView and EdgeView: a node and an edge as every snapshot read returns them.
//
// NodeView (storage/sst/nodes/node_view.h): id, labels (ascending by bytes, no duplicates; the
// first is the primary label), properties, lsn and schema_version of the version read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <set>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/sst/nodes/node_view.h"

namespace velkor::storage {

// NodeView (one version of a node) is shared with the node table reader.
inline bool has_label(const NodeView& node, std::string_view label) {
  return node.labels.find(std::string(label)) != node.labels.end();
}

// One version of an edge. `src` and `dst` are always the edge's real ends, whatever the
// direction of the lookup that found it.
struct EdgeView {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  // The stored properties. Empty only where a read documents that it serves topology alone
  // (Snapshot::edge_topology through the adjacency cache).
  core::PropertyMap properties;
  uint64_t lsn = 0;
  friend bool operator==(const EdgeView&, const EdgeView&) = default;
};

}  // namespace velkor::storage
