// Whether a view may hold a live edge with an end node that is not live (snapshot.h).
//
// Deleting a node leaves its edges stored, and the writer takes an edge to any id, so an end may
// be a deleted node or an id never written. A deletion always leaves a node tombstone, and
// tables are never compacted, so a view without one has never lost a node: every node once
// written is live in it and in every later view without one. An edge found joining two written
// nodes therefore stays sound, and the finding is kept: per edge table in the table cache (a
// table key names one immutable table), per memtable copy in its edge index. Only the overlay of
// staged writes, one query's worth, is checked each time.
//
// Staged writes are not committed: a node only staged must not vouch for a committed edge whose
// finding is kept. An end whose node the overlay holds leaves the finding untold (the view then
// takes the checking paths), which happens only when a write query stages such a node before a
// kept finding exists.
#include <unordered_map>

#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

// Whether ids have a node version in the view, each looked up once. None when a lookup fails,
// or, for `committed` ends, when the overlay holds the id.
class WrittenNodes {
 public:
  explicit WrittenNodes(const Snapshot& s) : s_(s) {}

  std::optional<bool> both(const core::NodeId& a, const core::NodeId& b, bool committed) {
    auto x = written(a, committed);
    if (!x || !*x) return x;
    return written(b, committed);
  }

 private:
  std::optional<bool> written(const core::NodeId& id, bool committed) {
    if (committed && s_.overlay() && s_.overlay()->contains(MemKey::node(id))) return std::nullopt;
    if (auto it = known_.find(id); it != known_.end()) return it->second;
    auto n = s_.lookup_node_by_id(id);
    if (!n) return std::nullopt;
    return known_[id] = n->has_value();
  }

  const Snapshot& s_;
  std::unordered_map<core::NodeId, bool> known_;
};

// Whether every edge put of `map` joins two written nodes; none when that cannot be told.
std::optional<bool> memory_ends_written(const Memtable::Map& map, WrittenNodes& nodes, bool committed) {
  for (const auto& [key, value] : map) {
    const MemKey::Edge* e = key.as_edge();
    if (e == nullptr || value.is_tombstone()) continue;
    auto both = nodes.both(e->src, e->dst, committed);
    if (!both || !*both) return both;
  }
  return true;
}

// The most memtable entries whose edges' ends are looked up when only what is known was asked.
constexpr std::size_t kEdgeEndsCheckedUnasked = 1024;

}  // namespace

bool Snapshot::may_hold_edges_to_gone_nodes(EdgeEndsCheck how) const {
  if (may_hold_node_tombstones()) return true;
  const bool verify = how == EdgeEndsCheck::Verify;
  WrittenNodes nodes(*this);
  for (const SstDescriptor& sst : manifest_->ssts) {
    if (sst.kind != SstKind::EdgesFwd) continue;  // the inverse tables hold the same edges
    auto key = object_key(sst.path);
    if (!key) return true;
    if (sst_cache_ && sst_cache_->edge_ends_checked(*key)) continue;
    if (!verify) return true;
    auto reader = fetch_edge_reader(*key, sst.size_bytes);
    if (!reader) return true;
    auto rows = (*reader)->decode_all();
    if (!rows) return true;
    for (const EdgeSstRow& r : *rows) {
      if (r.tombstone) continue;
      auto both = nodes.both(r.key, r.partner, true);
      if (!both || !*both) return true;
    }
    if (sst_cache_) sst_cache_->mark_edge_ends_checked(std::move(*key));
  }
  if (overlay_) {
    auto staged = memory_ends_written(*overlay_, nodes, false);
    if (!staged || !*staged) return true;
  }
  if (!memtable_) return false;
  // A small memtable is checked even when only what is known was asked: its lookups cost no
  // more than the query that asks, and a flush leaves an empty one behind.
  const bool check_memtable = verify || memtable_->size() <= kEdgeEndsCheckedUnasked;
  auto check = [&] { return memory_ends_written(*memtable_, nodes, true); };
  if (!memtable_index_) {
    if (!check_memtable) return true;
    auto found = check();
    return !found || !*found;
  }
  if (!check_memtable) return !memtable_index_->edge_ends_known_written();
  return !memtable_index_->edge_ends_written(check);
}

}  // namespace velkor::storage
