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
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

// Whether ids have a node version in the view. The ids found so far are kept in ascending
// order, so that an end shared by several tables is looked up once and no id is hashed.
class WrittenNodes {
 public:
  explicit WrittenNodes(const Snapshot& s) : s_(s) {}

  // Whether every id of `ids` has a node version; none when a lookup fails, or, for `committed`
  // ends, when the overlay holds one of them.
  std::optional<bool> all(std::vector<core::NodeId> ids, bool committed) {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (committed && s_.overlay()) {
      for (const core::NodeId& id : ids) {
        if (s_.overlay()->contains(MemKey::node(id))) return std::nullopt;
      }
    }
    std::vector<core::NodeId> fresh;
    std::ranges::set_difference(ids, known_, std::back_inserter(fresh));
    // Whether each node is there, not what it holds. With no node tombstone in the view, a row
    // of a node table is a live version; the ids no table holds are looked up in memory.
    std::vector<uint8_t> held(fresh.size(), 0);
    for (size_t pos : s_.sst_index().node_tables()) {
      if (!read::mark_held_ids(s_, s_.manifest().ssts[pos], fresh, held)) return std::nullopt;
    }
    static const std::set<std::string> kNoProperties;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (held[i]) continue;
      auto n = s_.lookup_node_by_id(fresh[i], &kNoProperties);
      if (!n) return std::nullopt;
      if (!n->has_value()) return false;
    }
    const size_t before = known_.size();
    known_.insert(known_.end(), fresh.begin(), fresh.end());
    std::inplace_merge(known_.begin(), known_.begin() + static_cast<std::ptrdiff_t>(before), known_.end());
    return true;
  }

 private:
  const Snapshot& s_;
  std::vector<core::NodeId> known_;
};

// Whether every edge put of `map` joins two written nodes; none when that cannot be told.
std::optional<bool> memory_ends_written(const Memtable::Map& map, WrittenNodes& nodes, bool committed) {
  std::vector<core::NodeId> ends;
  for (const auto& [key, value] : map) {
    const MemKey::Edge* e = key.as_edge();
    if (e == nullptr || value.is_tombstone()) continue;
    ends.push_back(e->src);
    ends.push_back(e->dst);
  }
  return nodes.all(std::move(ends), committed);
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
    std::vector<core::NodeId> ends;
    auto visited = (*reader)->visit_keys([&](const core::NodeId& node, std::span<const core::NodeId> partners,
                                             std::span<const uint64_t>, std::span<const uint8_t> tombstones) {
      bool live = false;
      for (size_t i = 0; i < partners.size(); ++i) {
        if (tombstones[i] != 0) continue;
        live = true;
        ends.push_back(partners[i]);
      }
      if (live) ends.push_back(node);
    });
    if (!visited) return true;
    auto written = nodes.all(std::move(ends), true);
    if (!written || !*written) return true;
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
