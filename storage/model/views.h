// NodeView and EdgeView: a node and an edge as every snapshot read returns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <set>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::storage {

// One version of a node; the node table reader returns it too.
struct NodeView {
  core::NodeId id;
  // Label names in byte order, without duplicates; the first is the smallest name.
  std::set<std::string> labels;
  core::PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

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
