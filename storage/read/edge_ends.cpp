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
//
// A query that only asks what is known answers from the kept findings; where a table has none
// yet, it starts the check of the tables in the background (one job per session, once per
// manifest version), through a view of the committed tables alone, so that later queries find
// the tables checked and read no partner to learn that it is live.
#include <algorithm>
#include <atomic>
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
  // Without `in_memory`, an id that no node table holds counts as not written: the view holds
  // the tables alone. A set `stop` ends the lookups, none told.
  explicit WrittenNodes(const Snapshot& s, bool in_memory = true, const std::atomic<bool>* stop = nullptr)
      : s_(s), in_memory_(in_memory), stop_(stop) {}

  // Whether every id of `ids` has a node version; none when a lookup fails, when `stop` was set,
  // or, for `committed` ends, when the overlay holds one of them.
  std::optional<bool> all(std::vector<core::NodeId> ids, bool committed) {
    if (!std::ranges::is_sorted(ids)) std::ranges::sort(ids);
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
      if (stop_ && stop_->load()) return std::nullopt;
      if (!read::mark_held_ids(s_, s_.manifest().ssts[pos], fresh, held)) return std::nullopt;
    }
    static const std::set<std::string> kNoProperties;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (held[i]) continue;
      if (!in_memory_) return false;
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
  const bool in_memory_;
  const std::atomic<bool>* stop_;
  std::vector<core::NodeId> known_;
};

enum class TablesFound { Written, Unchecked, Unknown };

// Whether every live edge of the view's edge tables joins two written nodes: `Written` when each
// table was found so (now or by an earlier check, kept in the table cache), `Unchecked` when a
// table was not, and `verify` is off or `stop` was set, and `Unknown` when a table's ends could
// not be told or one of them is not written.
TablesFound edge_tables_written(const Snapshot& s, WrittenNodes& nodes, bool verify,
                                const std::atomic<bool>* stop = nullptr) {
  const std::shared_ptr<SstCache>& cache = s.sst_cache();
  for (const SstDescriptor& sst : s.manifest().ssts) {
    if (sst.kind != SstKind::EdgesFwd) continue;  // the inverse tables hold the same edges
    auto key = s.object_key(sst.path);
    if (!key) return TablesFound::Unknown;
    if (cache && cache->edge_ends_checked(*key)) continue;
    if (!verify || (stop && stop->load())) return TablesFound::Unchecked;
    auto reader = s.fetch_edge_reader(*key, sst.size_bytes);
    if (!reader) return TablesFound::Unknown;
    // The sources come in key order: only the partners are sorted before the two are merged.
    std::vector<core::NodeId> sources, partners;
    auto visited = (*reader)->visit_keys([&](const core::NodeId& node, std::span<const core::NodeId> to,
                                             std::span<const uint64_t>, std::span<const uint8_t> tombstones) {
      if (stop && stop->load(std::memory_order_relaxed)) return;
      const size_t before = partners.size();
      for (size_t i = 0; i < to.size(); ++i) {
        if (tombstones[i] == 0) partners.push_back(to[i]);
      }
      if (partners.size() > before) sources.push_back(node);
    });
    if (!visited) return TablesFound::Unknown;
    if (stop && stop->load()) return TablesFound::Unchecked;
    if (!std::ranges::is_sorted(sources)) std::ranges::sort(sources);
    std::vector<core::NodeId> ends = std::move(partners);
    std::ranges::sort(ends);
    if (stop && stop->load()) return TablesFound::Unchecked;
    const auto middle = static_cast<std::ptrdiff_t>(ends.size());
    ends.insert(ends.end(), sources.begin(), sources.end());
    sources = {};
    std::inplace_merge(ends.begin(), ends.begin() + middle, ends.end());
    auto written = nodes.all(std::move(ends), true);
    if (!written || !*written) return TablesFound::Unknown;
    if (cache) cache->mark_edge_ends_checked(std::move(*key));
  }
  return TablesFound::Written;
}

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
  switch (edge_tables_written(*this, nodes, verify)) {
    case TablesFound::Written:
      break;
    case TablesFound::Unchecked:
      check_edge_ends_in_background();
      return true;
    case TablesFound::Unknown:
      return true;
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

void Snapshot::check_edge_ends_in_background() const {
  const std::shared_ptr<BackgroundChecks> checks = background_.lock();
  if (!checks || !sst_cache_) return;
  const uint64_t through = manifest_->version + 1;
  if (checks->ends_checked_through.load() >= through) return;
  // The job may outlive this snapshot: it reads through a view of its own, of the committed
  // tables alone (no memory, no deadline), and marks what it finds in the shared table cache.
  std::shared_ptr<Snapshot> tables(new Snapshot());
  tables->manifest_ = manifest_;
  tables->index_ = index_;
  tables->paths_ = paths_;
  tables->store_ = store_;
  tables->sst_cache_ = sst_cache_;
  tables->pool_ = pool_;  // a table the job opens decodes on the lanes a query's would
  tables->ranged_read_override_ = ranged_read_override_;
  const bool started = checks->job.start([tables](const std::atomic<bool>& stop) {
    WrittenNodes nodes(*tables, /*in_memory=*/false, &stop);
    edge_tables_written(*tables, nodes, /*verify=*/true, &stop);
  });
  if (started) checks->ends_checked_through.store(through);
}

}  // namespace velkor::storage
