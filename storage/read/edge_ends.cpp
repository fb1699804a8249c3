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
// A query that only asks what is known (of the edge types it walks) answers from the kept
// findings; where a table has none yet, it starts the check of the tables in the background
// (one job per session, once per manifest version; the tables of the types asked about go
// first), through a view of the committed tables alone, so that later queries find the tables
// checked and read no partner to learn that it is live.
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

// Made at load, not at a first use that a fork could catch half-way in another thread.
const std::set<std::string> kNoProperties;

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

// Whether every live edge of one forward edge table joins two written nodes, the finding kept in
// the table cache; none when that cannot be told (or `stop` was set).
std::optional<bool> table_ends_written(const Snapshot& s, WrittenNodes& nodes, const SstDescriptor& sst,
                                       std::string key, const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
  auto reader = s.fetch_edge_reader(key, sst.size_bytes);
  if (!reader) return std::nullopt;
  // The sources come in key order: only the partners are sorted, then merged with them. A
  // popular node is the partner of many: a table of the last id met per slot drops most repeats
  // before the sort.
  constexpr int kSlotBits = 16;
  std::vector<core::NodeId> met(size_t{1} << kSlotBits);
  std::vector<uint8_t> filled(met.size(), 0);
  std::vector<core::NodeId> sources, partners;
  auto visited = (*reader)->visit_keys([&](const core::NodeId& node, std::span<const core::NodeId> to,
                                           std::span<const uint64_t>, std::span<const uint8_t> tombstones) {
    if (stopped()) return;
    bool live = false;
    for (size_t i = 0; i < to.size(); ++i) {
      if (tombstones[i] != 0) continue;
      live = true;
      const auto [hi, lo] = to[i].halves();
      const size_t slot = ((hi ^ lo) * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits);
      if (filled[slot] && met[slot] == to[i]) continue;
      filled[slot] = 1;
      met[slot] = to[i];
      partners.push_back(to[i]);
    }
    if (live) sources.push_back(node);
  });
  if (!visited || stopped()) return std::nullopt;
  if (!std::ranges::is_sorted(sources)) std::ranges::sort(sources);
  std::vector<core::NodeId> ends = std::move(partners);
  std::ranges::sort(ends);
  if (stopped()) return std::nullopt;
  const auto middle = static_cast<std::ptrdiff_t>(ends.size());
  ends.insert(ends.end(), sources.begin(), sources.end());
  sources = {};
  std::inplace_merge(ends.begin(), ends.begin() + middle, ends.end());
  auto written = nodes.all(std::move(ends), true);
  if (written && *written && s.sst_cache()) s.sst_cache()->mark_edge_ends_checked(std::move(key));
  return written;
}

// Whether every live edge of the view's edge tables of `types` (all when null) joins two written
// nodes, each table's finding kept in the table cache (tables found so earlier are not read).
// A table not checked yet answers false without `verify`, and so does any failure to tell.
// `unchecked` tells whether an unchecked table was met without `verify`.
bool edge_tables_written(const Snapshot& s, WrittenNodes& nodes, bool verify, const std::vector<std::string>* types,
                         bool& unchecked) {
  unchecked = false;
  for (const SstDescriptor& sst : s.manifest().ssts) {
    if (sst.kind != SstKind::EdgesFwd) continue;  // the inverse tables hold the same edges
    if (types && std::ranges::find(*types, sst.scope) == types->end()) continue;
    auto key = s.object_key(sst.path);
    if (!key) return false;
    if (s.sst_cache() && s.sst_cache()->edge_ends_checked(*key)) continue;
    if (!verify) {
      unchecked = true;
      return false;
    }
    auto written = table_ends_written(s, nodes, sst, std::move(*key), nullptr);
    if (!written || !*written) return false;
  }
  return true;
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

bool Snapshot::may_hold_edges_to_gone_nodes(EdgeEndsCheck how, const std::vector<std::string>* types) const {
  if (may_hold_node_tombstones()) return true;
  const bool verify = how == EdgeEndsCheck::Verify;
  WrittenNodes nodes(*this);
  bool unchecked = false;
  if (!edge_tables_written(*this, nodes, verify, types, unchecked)) {
    if (unchecked) check_edge_ends_in_background(types);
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

void Snapshot::check_edge_ends_in_background(const std::vector<std::string>* types) const {
  const std::shared_ptr<BackgroundWork> work = background_.lock();
  if (!work || !sst_cache_) return;
  work->state->ask(types ? *types : edge_type_names());
  const uint64_t through = manifest_->version + 1;
  if (work->ends_checked_through->load() >= through) return;
  // The job may outlive this snapshot: it reads through a view of its own, of the committed
  // tables alone (no memory, no deadline), and marks what it finds in the shared table cache. A
  // table it opens decodes on the lanes a query's would.
  std::shared_ptr<Snapshot> tables = tables_view(/*with_pool=*/true);
  // The version is marked before the job starts, so that a job stopped at once (a fork stops
  // every job) finds the mark to take back; a refused start takes its own mark back.
  const uint64_t before = work->ends_checked_through->exchange(through);
  const bool started = work->check.start([tables, state = work->state, checked = work->ends_checked_through](
                                             const std::atomic<bool>& stop) {
    // Its reads end at the stop too (Timeout, which tells nothing), a node table's row group at
    // a time, so that a fork waits for one small step of the check rather than a table's.
    tables->stop_ = &stop;
    WrittenNodes nodes(*tables, /*in_memory=*/false, &stop);
    const size_t node_tables = tables->sst_index().node_tables().size();
    // Each unchecked table once, the smallest left of the types queries asked about (those
    // asking meanwhile too) first, since each checked type spares its walks soonest, then the
    // smallest left of the others. A table found with an unwritten end is read again only once
    // more node tables are there.
    std::vector<size_t> left;
    for (size_t pos = 0; pos < tables->manifest().ssts.size(); ++pos) {
      if (tables->manifest().ssts[pos].kind == SstKind::EdgesFwd) left.push_back(pos);
    }
    while (!left.empty() && !stop.load()) {
      auto next = std::ranges::min_element(left, {}, [&](size_t pos) {
        const SstDescriptor& t = tables->manifest().ssts[pos];
        return std::pair(!state->asked(t.scope), t.size_bytes);
      });
      const SstDescriptor& sst = tables->manifest().ssts[*next];
      left.erase(next);
      auto key = tables->object_key(sst.path);
      if (!key || tables->sst_cache()->edge_ends_checked(*key) || state->has_unwritten_end(*key, node_tables)) continue;
      const std::string table_key = *key;
      auto written = table_ends_written(*tables, nodes, sst, std::move(*key), &stop);
      if (written && !*written) state->found_unwritten_end(table_key, node_tables);
    }
    if (stop.load()) checked->store(0);
  });
  uint64_t mine = through;
  if (!started) work->ends_checked_through->compare_exchange_strong(mine, before);
}

}  // namespace velkor::storage
