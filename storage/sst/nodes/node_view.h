// NodeView: a node as reads return it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::storage {

struct NodeView {
  core::NodeId id;
  // Label names in byte order, without duplicates; the first is the smallest name.
  std::set<std::string> labels;
  core::PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

// What one node table says about one id.
struct NodeRowMatch {
  enum class Kind : uint8_t { Absent, Tombstone, Live };
  Kind kind = Kind::Absent;
  uint64_t lsn = 0;             // Tombstone and Live
  NodeView view;                // Live only
  static NodeRowMatch absent() { return {}; }
  static NodeRowMatch tombstone(uint64_t lsn) { return {Kind::Tombstone, lsn, {}}; }
  static NodeRowMatch live(NodeView v) {
    uint64_t lsn = v.lsn;
    return {Kind::Live, lsn, std::move(v)};
  }
  friend bool operator==(const NodeRowMatch&, const NodeRowMatch&) = default;
};

}  // namespace velkor::storage
