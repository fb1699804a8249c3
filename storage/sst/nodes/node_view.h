// NodeRowMatch: what one node table says about one id. NodeView, the node it shows, belongs to
// the storage model (storage/model/views.h).
#pragma once

#include <cstdint>

#include "storage/model/views.h"

namespace velkor::storage {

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
