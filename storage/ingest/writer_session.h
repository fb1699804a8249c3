// WriterSession: the single writer of one namespace in this process.
//
// It owns the batch staged since the last commit (WAL records and memtable changes, element by
// element alike), the LSN counter, the namespace's label dictionary, the memtable of committed
// mutations and its shared read-only copy, the manifest it last published with the writer claim
// it publishes under, and the caches it hands to snapshots. It is the implementation behind the
// front door, GraphStore (storage/graph_store.h), through which the layers above use storage.
//
// Concurrency: the session has no lock of its own. Its owner (the client) keeps it behind one
// mutex, so staging, commit, flush and snapshot construction never overlap. Snapshots read only
// `memtable_shared` and the cache handles, which commit and flush replace or clear, never edit.
//
// Lifecycle: `open` (recovery.cpp) builds a session with empty pending lists. Staging grows
// them; a successful commit empties them; a failed commit keeps them for the next attempt, unless
// the failure was terminal, which poisons the session: it still stages, but every commit is
// refused, and it must be dropped and reopened.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "platform/bytes/bytes.h"
#include "platform/objstore/object_store.h"
#include "platform/runtime/worker_pool.h"
#include "storage/errors.h"
#include "storage/flush/flush_output.h"
#include "storage/ingest/commit_receipt.h"
#include "storage/wal/log_entry.h"
#include "storage/manifest/manifest_store.h"
#include "storage/model/memtable.h"
#include "storage/model/record_slab.h"
#include "storage/namespace/paths.h"
#include "storage/read/background_work.h"
#include "storage/cache/adjacency.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/sidecar_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/store_options.h"
#include "storage/wal/format.h"
#include "storage/model/write_record.h"

namespace velkor::storage {

class Snapshot;
class MemtableEdgeIndex;

// One pending memtable change; `value` is the record JSON of a put (absent for a tombstone) and
// is the very buffer the memtable will hold after the commit.
struct StagedMutation {
  MemKey key;
  std::optional<platform::Bytes> value;
  uint64_t lsn = 0;
  bool compact = false;  // see MemValue::compact
};

class WriterSession {
 public:
  // Loads or bootstraps the namespace, claims the writer role, rebuilds the memtable from the
  // memtable checkpoint and the listed WAL segments, resumes LSNs and WAL numbering above
  // everything stored, and builds the caches `options` asks for. See recovery.cpp.
  // Concurrent store calls (the segment and body puts of a commit) run on `pool` with the calling
  // thread taking part, so any pool will do; without one the session keeps a pool of its own
  // with one thread. This form takes the settings from the environment (StoreOptions::from_env).
  static std::expected<WriterSession, StorageError> open(std::string prefix, std::string namespace_name,
                                                         platform::objstore::ObjectStorePtr store,
                                                         std::shared_ptr<platform::runtime::WorkerPool> pool = nullptr);
  static std::expected<WriterSession, StorageError> open(StoreOptions options);

  WriterSession(WriterSession&&) = default;
  WriterSession& operator=(WriterSession&&) = default;

  // --- Staging. Purely in memory; nothing is visible until a commit succeeds. ---

  // The LSN of the next mutation; the counter saturates at 2^64-1. Taken before anything that
  // can fail, so a failed staging call leaves a gap. Callers that stage by themselves take the
  // LSN first, intern their labels next, encode their record, then call `stage`.
  uint64_t take_lsn();

  // Stages a node put whose only label is `label` (none when absent); the record's own labels
  // are ignored. A new label is interned at once and stays even if the batch is never committed.
  std::expected<uint64_t, StorageError> upsert_node(std::optional<std::string> label, const core::NodeId& id,
                                                    NodeWriteRecord record);
  // Stages a node put carrying every label of `labels` (names, any order, repeats allowed): the
  // LSN is taken first, then the names are interned in the order given, and the record holds
  // their ids ascending without repeats. The record's own labels are ignored.
  template <typename Labels>
  std::expected<uint64_t, StorageError> upsert_node_with_labels(const Labels& labels, const core::NodeId& id,
                                                                NodeWriteRecord record) {
    const uint64_t lsn = take_lsn();
    record.labels = intern_labels(labels);
    return stage_node(lsn, id, std::move(record));
  }
  // The same with properties the caller wrote as text itself (PropertiesText); the steps, the
  // record bytes and the refusals are those of the form above.
  template <typename Labels>
  std::expected<uint64_t, StorageError> upsert_node_text(const Labels& labels, const core::NodeId& id,
                                                         const PropertiesText& properties, uint64_t schema_version) {
    const uint64_t lsn = take_lsn();
    const std::vector<uint32_t> ids = intern_labels(labels);
    return stage_put(MemKey::node(id), node_record_json(properties, schema_version, ids), lsn);
  }
  // Stages the node's tombstone.
  std::expected<uint64_t, StorageError> tombstone_node(const core::NodeId& id);
  std::expected<uint64_t, StorageError> upsert_edge(std::string_view edge_type, const core::NodeId& src,
                                                    const core::NodeId& dst, const EdgeWriteRecord& record);
  std::expected<uint64_t, StorageError> upsert_edge_text(std::string_view edge_type, const core::NodeId& src,
                                                         const core::NodeId& dst, const PropertiesText& properties,
                                                         uint64_t schema_version);
  std::expected<uint64_t, StorageError> tombstone_edge(std::string_view edge_type, const core::NodeId& src,
                                                       const core::NodeId& dst);
  // The common last step: appends the log record and the memtable change. `value` holds record
  // JSON for a put, nothing for a tombstone; `compact` says it is exactly what `to_json` wrote
  // (see MemValue::compact).
  std::expected<void, StorageError> stage(MemKey key, std::optional<platform::Bytes> value, uint64_t lsn,
                                          bool compact = false);

  // Drops the pending batch (after a failed write query). LSNs already taken stay consumed and
  // labels interned by the batch stay in the dictionary.
  void discard_pending();

  // A position in the pending batch. A write query marks the batch before it runs and, when it
  // fails, truncates back to the mark: its own staged mutations go, whatever the caller staged
  // before stays pending. LSNs and labels taken after the mark stay taken, as with
  // `discard_pending`. A mark is valid until the next commit or discard.
  struct PendingMark {
    size_t records = 0;
  };
  PendingMark pending_mark() const { return PendingMark{staged_.size()}; }
  void truncate_pending(PendingMark mark);

  // --- Commit (commit.cpp). ---

  // Writes the pending batch as one WAL segment and a successor manifest, swaps the manifest
  // pointer, then applies the batch to the memtable and republishes the shared copy. None when
  // nothing is staged.
  std::expected<std::optional<CommitReceipt>, StorageError> commit_batch();
  // After `commit_batch` (or `flush`) failed with `failure`: whether the batch stays pending for
  // a later commit to store. It does after every failure but three: a terminal one, which
  // poisoned the session; a fence; a lost compare-and-swap of the manifest pointer. The first
  // attempt poisons on neither of the last two, yet no later commit of the session gets past
  // them. False when nothing is pending (a flush whose commit succeeded and whose tables failed).
  bool keeps_batch(const StorageError& failure) const;
  // The successor of the current manifest under this session's claim, with the session's label
  // dictionary and one more WAL segment {seq, full key, last_lsn}.
  Manifest manifest_for_commit(uint64_t seq, uint64_t last_lsn) const;
  // Starts a fresh edge index for the memtable as it is now (after every change of it).
  void publish_memtable();

  // --- Snapshots (storage/read/snapshot.h). ---

  // A read view of the committed state. No I/O; cannot fail.
  Snapshot snapshot() const;
  // A read view that also sees the staged mutations (the last one per key), and resolves labels
  // interned by them. It carries no node cache and no side-car index cache, which hold committed
  // results only. With nothing staged it equals `snapshot()`.
  Snapshot snapshot_with_pending() const;

  // The unique-constraint probe: a node of `label` other than `exclude` whose newest version,
  // staged writes included, holds `value` under `property` (stored-value equality: same kind,
  // equal content, F64 by numeric equality so NaN never matches). A `Str` value is settled by
  // `Snapshot::lookup_node_by_property`, which answers one node at most.
  std::expected<std::optional<core::NodeId>, StorageError> property_holders(std::string_view label,
                                                                           std::string_view property,
                                                                           const core::PropertyValue& value,
                                                                           const std::optional<core::NodeId>& exclude) const;

  // --- Flush (flush_handoff.cpp). ---
  // Commits what is staged (its failure ends the call), then writes the whole memtable as
  // level-0 tables and publishes them in a successor manifest that lists no WAL segment (see
  // storage/flush/flush.h). On success the session continues on that manifest with an empty
  // memtable. On failure the memtable keeps every entry and the manifest, the shared memtable
  // copy and the caches stay as they were, so no committed write vanishes from reads and the
  // next flush writes the same entries again. `schema` becomes the successor's schema.
  std::expected<FlushOutcome, StorageError> flush(core::Schema schema);

  // --- Read access for snapshots, the flush and the query engine. ---

  const StoreContext& store_context() const { return ctx_; }
  const platform::objstore::ObjectStorePtr& store() const { return ctx_.store; }
  const NamespacePaths& paths() const { return ctx_.paths; }
  const std::shared_ptr<platform::runtime::WorkerPool>& pool() const { return pool_; }
  const LoadedManifest& manifest() const { return manifest_; }
  const WriterClaim& claim() const { return claim_; }
  const core::LabelDict& label_dict() const { return label_dict_; }
  core::LabelDict& label_dict() { return label_dict_; }
  const Memtable& memtable() const { return memtable_; }
  SharedMemtable memtable_shared() const { return memtable_.shared(); }
  // The pending batch's log records as the commit's segment will frame them (built on each call).
  std::vector<WalRecord> pending_wal() const;
  const std::vector<StagedMutation>& staged() const { return staged_; }
  uint64_t next_lsn() const { return next_lsn_; }
  uint64_t next_wal_seq() const { return next_wal_seq_; }
  bool poisoned() const { return poisoned_; }
  uint64_t checkpoint_every() const { return checkpoint_every_; }
  uint64_t commits_since_checkpoint() const { return commits_since_checkpoint_; }
  const std::shared_ptr<SidecarIndexCache>& sidecar_indexes() const { return sidecar_indexes_; }
  const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }
  // The work the session's snapshots started in the background (edge_ends.cpp, label_listing.cpp,
  // edge_lookup.cpp).
  const BackgroundWork& background_work() const { return *background_; }
  BackgroundWork& background_work() { return *background_; }
  const std::shared_ptr<AdjacencyCache>& adjacency() const { return adjacency_; }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }

  // Every edge type the namespace may hold: the schema's, the memtable's edge keys and the edge
  // tables' scopes; sorted bytewise, without duplicates.
  std::vector<std::string> edge_types() const;

  // Tests and tools: force the counters.
  void set_next_lsn_for_testing(uint64_t lsn) { next_lsn_ = lsn; }
  void set_checkpoint_every_for_testing(uint64_t every) { checkpoint_every_ = every; }
  void set_max_segment_bytes_for_testing(uint64_t bytes) { max_segment_bytes_ = bytes; }

 private:
  WriterSession() = default;

  // The last steps of a node put whose LSN is taken and labels interned: sorts the label ids
  // and drops repeats, encodes the record and stages it.
  std::expected<uint64_t, StorageError> stage_node(uint64_t lsn, const core::NodeId& id, NodeWriteRecord record);
  // Stages the put of `key` with its encoded record, or passes the encoder's refusal on.
  std::expected<uint64_t, StorageError> stage_put(MemKey key, std::expected<platform::Bytes, StorageError> record,
                                                  uint64_t lsn);
  // Interns the names in the order given; the ids ascending without repeats.
  template <typename Labels>
  std::vector<uint32_t> intern_labels(const Labels& labels) {
    std::vector<uint32_t> ids;
    for (const auto& label : labels) ids.push_back(label_dict_.get_or_insert(label));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  // The pending batch's WAL segment, each log record encoded straight into it; refused when the
  // batch cannot be framed. A large segment is built in `spare_segment_` when it is free.
  std::expected<platform::Bytes, StorageError> pending_segment();
  // The commit's two publishing paths (commit.cpp).
  struct Published;
  // None when the segment's seq was taken (the body put's outcome is then dropped).
  std::expected<std::optional<Published>, StorageError> publish_first_attempt(const platform::Bytes& segment,
                                                                             uint64_t seq0, uint64_t last_lsn);
  std::expected<Published, StorageError> publish_after_collision(const platform::Bytes& segment, uint64_t seq0,
                                                                 uint64_t last_lsn);
  void apply_committed(uint64_t seq, LoadedManifest installed, uint64_t last_lsn);
  void write_memtable_checkpoint(uint64_t last_lsn);

  StoreContext ctx_;
  std::shared_ptr<platform::runtime::WorkerPool> pool_;
  LoadedManifest manifest_;
  // The read-only copy of `manifest_.manifest` that snapshots share, made by the first snapshot
  // of each installed version (installed versions only grow, so the version tells them apart).
  mutable std::shared_ptr<const Manifest> shared_manifest_;
  WriterClaim claim_;
  uint64_t next_wal_seq_ = 1;
  std::vector<StagedMutation> staged_;
  // The size of the WAL segment the first `segment_counted_` pending records would make; counted
  // again when the batch has shrunk since (commit, discard, truncate). Staging refuses a record
  // that would take it past `max_segment_bytes_`, so a batch always fits one segment.
  uint64_t segment_bytes_ = 0;
  size_t segment_counted_ = 0;
  // The last edge type `stage` found storable: a bulk load stages many edges of one type, and
  // the check builds a table path.
  std::optional<std::string> storable_edge_type_;
  // The block the last large segment was built in, kept for the next one (see SegmentBuilder).
  std::shared_ptr<platform::MemoryBlock> spare_segment_;
  uint64_t max_segment_bytes_ = wal::kMaxSegmentBytes;
  // The staged mutations folded by key, as `snapshot_with_pending` hands them out. Kept between
  // calls and extended in place with what was staged since, as long as no snapshot still holds
  // it (use count 1); dropped whenever the pending batch shrinks (commit, discard, truncate).
  // `overlay_folded_` counts the staged mutations already in it.
  mutable std::shared_ptr<Memtable::Map> overlay_;
  mutable size_t overlay_folded_ = 0;
  core::LabelDict label_dict_;
  // Where staging copies small records, so that each costs the memtable its bytes alone.
  RecordSlab record_slab_;
  // Its map is what snapshots read: a commit edits it in place while no snapshot holds it
  // (snapshots are taken under the session lock, so none can appear during a commit), otherwise
  // it edits a copy and leaves the held map as it was.
  Memtable memtable_;
  // Edge seeks into the memtable's map; replaced together with every change of it.
  std::shared_ptr<MemtableEdgeIndex> memtable_index_;
  uint64_t next_lsn_ = 1;
  std::shared_ptr<SidecarIndexCache> sidecar_indexes_;
  std::shared_ptr<SstCache> sst_cache_;
  std::shared_ptr<AdjacencyCache> adjacency_;
  std::shared_ptr<NodeCache> node_cache_;
  // Declared after the caches its jobs read: destroyed first, it stops them.
  std::shared_ptr<BackgroundWork> background_ = std::make_shared<BackgroundWork>();
  uint64_t checkpoint_every_ = 0;
  uint64_t commits_since_checkpoint_ = 0;
  bool poisoned_ = false;
  // Whether the failure that poisoned the session was a fence; its refusals then say so.
  bool poisoned_by_fence_ = false;
};

}  // namespace velkor::storage
