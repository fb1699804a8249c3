// Node reads by id: the single lookup with its two cache levels (the snapshot's memo, the
// session's NodeCache), the uncached newest-version read, and the batch lookup.
#include <algorithm>
#include <unordered_map>

#include "core/profile.h"
#include "storage/model/write_record.h"
#include "storage/read/node_predicates.h"
#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

using core::profile::Label;
using core::profile::ProfileSpan;

}  // namespace

// The result has three outcomes besides an error: no value when memory has no entry for the id, a
// version without a view for a tombstone, and a version with a view for a live node. Callers must
// keep the first two apart, because a tombstone still competes by LSN with the table versions.
std::expected<std::optional<Versioned<NodeView>>, StorageError> Snapshot::memory_node_version(
    const core::NodeId& id) const {
  const MemKey key = MemKey::node(id);
  auto in_mem = memtable_->find(key);
  const MemValue* mem = in_mem == memtable_->end() ? nullptr : &in_mem->second;
  const MemValue* staged = nullptr;
  if (overlay_) {
    auto it = overlay_->find(key);
    if (it != overlay_->end()) staged = &it->second;
  }
  // The higher LSN wins and a tie goes to the overlay: staged at 7 beats a memtable entry at 7,
  // but loses to one at 9.
  const MemValue* chosen = staged && (!mem || staged->lsn >= mem->lsn) ? staged : mem;
  if (!chosen) return std::nullopt;
  // The tombstone keeps its LSN so that it can hide older rows in the tables.
  if (chosen->is_tombstone()) return Versioned<NodeView>{chosen->lsn, std::nullopt};
  auto record = NodeWriteRecord::from_json(chosen->value->view());
  if (!record) return std::unexpected(record.error());
  NodeView view{id, read::labels_from_ids(record->labels, manifest_->label_dict), std::move(record->properties),
                chosen->lsn, record->schema_version};
  return Versioned<NodeView>{chosen->lsn, std::move(view)};
}

// Picks the newest version by LSN among memory and the candidate tables. No label is tested here;
// `lookup_node_shared` does that on the result.
std::expected<std::optional<NodeView>, StorageError> Snapshot::lookup_node_by_id(
    const core::NodeId& id, const std::set<std::string>* wanted) const {
  auto span = ProfileSpan::open(Label::SnapshotLookupNodeById);
  // Memory holds few nodes: its newest version is decoded whole, then cut.
  auto best = memory_node_version(id);
  if (!best) return std::unexpected(best.error());
  if (wanted && *best && (*best)->view) read::keep_properties((*best)->view->properties, *wanted);
  for (size_t pos : index_->node_candidates(id.bytes())) {
    const SstDescriptor& sst = manifest_->ssts[pos];
    auto may = bloom_may_contain(sst, id);
    // A failed bloom read fails the lookup. Skipping the table instead could miss a newer version
    // and return a stale one.
    if (!may) return std::unexpected(may.error());
    if (!*may) continue;
    auto version = read::node_table_version(*this, sst, id, wanted);
    if (!version) return std::unexpected(version.error());
    // The strict comparison keeps the version found first on equal LSNs, so memory wins ties with
    // tables. A memory tombstone at 12 stays over a row at 9, and the node reads as absent; a row
    // at 15 replaces it.
    if (*version && (!*best || (*version)->lsn > (*best)->lsn)) *best = std::move(*version);
  }
  if (!*best || !(*best)->view) return std::nullopt;
  return std::move((*best)->view);
}

std::expected<std::optional<NodeView>, StorageError> Snapshot::lookup_node(std::string_view label,
                                                                           const core::NodeId& id) const {
  auto shared = lookup_node_shared(label, id);
  if (!shared) return std::unexpected(shared.error());
  if (!*shared) return std::nullopt;
  // Copies the view, since the shared one is const and may also be held by the memo and the
  // NodeCache.
  return **shared;
}

// A null pointer in the result is an answer, not a failure: no live node with this label. Such
// answers are cached like the others, so repeated misses skip the tables too.
std::expected<NodeCache::Shared, StorageError> Snapshot::lookup_node_shared(std::string_view label,
                                                                            const core::NodeId& id) const {
  auto span = ProfileSpan::open(Label::SnapshotLookupNode);
  // Takes `node_mu` itself, so it is called only after the locked block below has ended.
  auto remember = [&](const NodeCache::Shared& answer) {
    std::lock_guard lock(memos_->node_mu);
    auto per_label = memos_->node_memo.find(label);
    if (per_label == memos_->node_memo.end()) per_label = memos_->node_memo.try_emplace(std::string(label)).first;
    per_label->second.insert_or_assign(id, answer);
  };
  {
    std::lock_guard lock(memos_->node_mu);
    if (auto per_label = memos_->node_memo.find(label); per_label != memos_->node_memo.end()) {
      if (auto it = per_label->second.find(id); it != per_label->second.end()) {
        core::profile::record(Label::SnapshotLookupNodeL1Hit, 0);
        return it->second;
      }
    }
  }
  if (node_cache_) {
    // The manifest version is part of the key, so an answer stored under another version is not
    // returned.
    if (auto hit = node_cache_->get_shared(manifest_->version, label, id)) {
      core::profile::record(Label::SnapshotLookupNodeL2Hit, 0);
      remember(*hit);
      return std::move(*hit);
    }
  }
  auto found = lookup_node_by_id(id);
  // Errors return before anything is remembered, so a later call tries the read again.
  if (!found) return std::unexpected(found.error());
  NodeCache::Shared result;
  if (*found && has_label(**found, label)) result = std::make_shared<const NodeView>(std::move(**found));
  remember(result);
  if (node_cache_) node_cache_->insert_shared(NodeCacheKey{manifest_->version, std::string(label), id}, result);
  return result;
}

// The output lines up with `ids`, repeats included; an id without a live node of this label leaves
// its slot empty. One failed read fails the whole batch.
std::expected<std::vector<std::optional<NodeView>>, StorageError> Snapshot::batch_lookup_nodes(
    std::string_view label, std::span<const core::NodeId> ids) const {
  auto span = ProfileSpan::open(Label::SnapshotBatchLookupNodes);
  std::vector<std::optional<NodeView>> out(ids.size());
  if (ids.empty()) return out;
  std::unordered_map<core::NodeId, std::vector<size_t>> positions;
  // Groups repeats so that each distinct id is resolved once: for ids A, B, A, A maps to slots 0
  // and 2, and B to 1.
  for (size_t i = 0; i < ids.size(); ++i) positions[ids[i]].push_back(i);
  auto answer = [&](const core::NodeId& id, const NodeCache::Shared& found) {
    for (size_t at : positions[id]) {
      if (found) out[at] = *found;
    }
  };

  // The snapshot's memo, then the session's NodeCache.
  std::vector<core::NodeId> missing;
  {
    std::lock_guard lock(memos_->node_mu);
    auto per_label = memos_->node_memo.find(label);
    for (const auto& [id, at] : positions) {
      if (per_label != memos_->node_memo.end()) {
        if (auto hit = per_label->second.find(id); hit != per_label->second.end()) {
          core::profile::record(core::profile::Label::SnapshotBatchLookupNodesL1Hit, 0);
          // `answer` indexes `positions` during this loop over it. That inserts nothing, because
          // the id is already a key.
          answer(id, hit->second);
          continue;
        }
      }
      missing.push_back(id);
    }
  }
  if (node_cache_ && !missing.empty()) {
    std::vector<std::pair<core::NodeId, NodeCache::Shared>> hits;
    std::erase_if(missing, [&](const core::NodeId& id) {
      auto hit = node_cache_->get_shared(manifest_->version, label, id);
      if (!hit) return false;
      core::profile::record(core::profile::Label::SnapshotBatchLookupNodesL2Hit, 0);
      answer(id, *hit);
      // Hits are collected first and put in the memo afterwards under one lock, rather than
      // locking per id.
      hits.emplace_back(id, std::move(*hit));
      return true;
    });
    if (!hits.empty()) {
      std::lock_guard lock(memos_->node_mu);
      auto& per_label = memos_->node_memo.try_emplace(std::string(label)).first->second;
      for (auto& [id, found] : hits) per_label.insert_or_assign(id, std::move(found));
    }
  }
  if (missing.empty()) return out;
  // `missing` comes from a hash map in no useful order; the binary search per table below needs it
  // ascending.
  std::sort(missing.begin(), missing.end());

  // Memory first, then every node table whose key range covers an id, in manifest order.
  read::NodeVersions best;
  for (const core::NodeId& id : missing) {
    auto version = memory_node_version(id);
    if (!version) return std::unexpected(version.error());
    // Tombstones go in as well, so that they can outrank older table rows.
    if (*version) best.insert_or_assign(id, std::move(**version));
  }
  for (size_t pos : index_->node_tables()) {
    const SstDescriptor& sst = manifest_->ssts[pos];
    auto first = std::lower_bound(missing.begin(), missing.end(), core::NodeId::from_bytes(sst.min_key.data()));
    // Skips a table with no missing id within its inclusive key range. With ids 5 and 20, a table
    // covering 8 to 15 gives 20 as `first` and is skipped; one covering 8 to 25 is read.
    if (first == missing.end() || core::NodeId::from_bytes(sst.max_key.data()) < *first) continue;
    if (auto ok = read::offer_table_versions(*this, sst, missing, best); !ok) return std::unexpected(ok.error());
  }

  std::lock_guard lock(memos_->node_mu);
  auto& per_label = memos_->node_memo.try_emplace(std::string(label)).first->second;
  for (const core::NodeId& id : missing) {
    NodeCache::Shared found;
    // The label is tested only on the newest version. Testing earlier would let an older version
    // that still had the label show through.
    if (auto it = best.find(id); it != best.end() && it->second.view && has_label(*it->second.view, label)) {
      // Moving out of `best` is fine because `missing` holds each id once.
      found = std::make_shared<const NodeView>(std::move(*it->second.view));
    }
    answer(id, found);
    per_label.insert_or_assign(id, found);
    if (node_cache_) node_cache_->insert_shared(NodeCacheKey{manifest_->version, std::string(label), id}, found);
  }
  return out;
}

}  // namespace velkor::storage
