// Seeks into the memtable and the overlay of staged writes for the edge reads of one node.
//
// Both maps are ordered by MemKey, so the outgoing edges of (type, node) are one contiguous run
// found by one seek. Incoming edges are scattered over the type's run; `MemtableEdgeIndex`
// lists them per type as (dst, src) pairs, sorted, built on first use and kept for as long as
// the memtable copy it describes is current. The writer session replaces the index whenever it
// changes the published memtable copy, so an index never outlives its memtable version. The
// overlay of a pending snapshot (one query's staged writes) is small and has no index: its
// incoming edges are found by a walk over the type's run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/model/memtable.h"
#include "storage/model/merge.h"

namespace velkor::storage {

class MemtableEdgeIndex {
 public:
  using Pairs = std::vector<std::pair<core::NodeId, core::NodeId>>;  // (dst, src), ascending

  // The incoming pairs of `edge_type` in `map`, built on the first call for the type. `map`
  // must be the memtable copy this index was made for.
  std::shared_ptr<const Pairs> incoming(const Memtable::Map& map, std::string_view edge_type);

  // Whether `map` holds a node tombstone: found by one walk over its node entries on the first
  // call, then remembered for the memtable copy. `map` as for `incoming`.
  bool holds_node_tombstone(const Memtable::Map& map);

  // Whether every edge put of the memtable copy joins two written nodes: the first answer
  // `check` gives (none when it cannot tell), remembered for the copy. `check` runs unlocked.
  bool edge_ends_written(const std::function<std::optional<bool>()>& check);
  // Whether `edge_ends_written` has already found every edge's ends written (no check run).
  bool edge_ends_known_written();

 private:
  std::mutex mu_;  // guards by_type_, node_tombstone_ and ends_written_; held while the first two are built
  std::map<std::string, std::shared_ptr<const Pairs>, std::less<>> by_type_;
  std::optional<bool> node_tombstone_;
  std::optional<bool> ends_written_;
};

namespace read {

using EdgeVisitor = std::function<void(const MemKey::Edge&, const MemValue&)>;

// Calls `visit` for every entry of `map` that is an edge of `edge_type` with `node` at the
// `direction` end, ordered by partner. `index`, when given, serves incoming seeks.
void for_each_edge_at(const Memtable::Map& map, MemtableEdgeIndex* index, std::string_view edge_type,
                      const core::NodeId& node, EdgeDirection direction, const EdgeVisitor& visit);

// Calls `visit` for every edge entry of `edge_type` in `map`, in (src, dst) order.
void for_each_edge_of_type(const Memtable::Map& map, std::string_view edge_type, const EdgeVisitor& visit);
// Whether `map` holds any edge entry (tombstones included) of `edge_type`: one search.
bool any_edge_of_type(const Memtable::Map& map, std::string_view edge_type);

// Calls `visit(id, value)` for every node entry of `map`, in id order.
void for_each_node(const Memtable::Map& map, const std::function<void(const core::NodeId&, const MemValue&)>& visit);
// Whether any node entry of `map` is a tombstone: a walk over its node entries.
bool any_node_tombstone(const Memtable::Map& map);

}  // namespace read

}  // namespace velkor::storage
