// Session open, step by step: claim the namespace (or bootstrap it), restore the memtable from the
// checkpoint and the log above its floor, and resume LSNs and WAL numbers above everything
// stored. The order is what makes it safe: the claim comes first, so that any earlier writer is
// fenced before we read what it wrote, and numbering is taken from the objects really present,
// so that a segment left by a failed commit is never overwritten. Every read of a stored object
// is checked (size, checksums, LSNs against the manifest) and a mismatch fails the open rather
// than recovering less than was committed.
#include "storage/ingest/recovery.h"

#include <algorithm>
#include <limits>

#include "platform/text/uuid.h"
#include "storage/ingest/writer_session.h"
#include "storage/namespace/bounded_get.h"
#include "storage/wal/segments.h"

namespace velkor::storage {

using platform::objstore::ObjectStoreError;

namespace recovery {

uint64_t Replay::apply_checkpoint(MemtableCheckpoint checkpoint) {
  if (checkpoint.version != MemtableCheckpoint::kVersion) return 0;
  for (auto& e : checkpoint.entries) memtable_.insert(std::move(e.key), std::move(e.value), e.lsn);
  max_lsn_ = std::max(max_lsn_, checkpoint.last_lsn);
  return checkpoint.last_lsn;
}

std::expected<void, StorageError> Replay::replay_segment(const std::vector<WalRecord>& records, uint64_t seq,
                                                         const std::string& path, uint64_t declared_last_lsn,
                                                         uint64_t floor) {
  const uint64_t body_last = records.empty() ? 0 : records.back().lsn;
  if (body_last != declared_last_lsn) {
    return std::unexpected(wal_errors::last_lsn_mismatch(path, seq, declared_last_lsn, body_last));
  }
  for (const auto& record : records) {
    if (record.lsn <= floor) continue;
    auto entry = decode_wal_entry(record.payload);
    if (!entry) return std::unexpected(wal_errors::entry_decode(entry.error()));
    if (entry->lsn != record.lsn) {
      return std::unexpected(wal_errors::entry_lsn_mismatch(path, seq, entry->lsn, record.lsn));
    }
    memtable_.insert(std::move(entry->key), std::move(entry->value), entry->lsn);
    max_lsn_ = std::max(max_lsn_, entry->lsn);
  }
  return {};
}

}  // namespace recovery

namespace {

bool is_not_found(const StorageError& e) { return e.object_store_kind() == ObjectStoreError::Kind::NotFound; }

// The memtable checkpoint object, decoded; none when there is none. Read through the size check
// like every whole object: a larger one than any writer makes is damage. The writer overwrites it
// at every checkpointing commit, also while another process opens the namespace (a commit that
// landed before that process's claim), so it is read as an object replaced in place: a
// replacement during the read is no damage.
std::expected<std::optional<MemtableCheckpoint>, StorageError> load_checkpoint(
    platform::objstore::ObjectStoreClient& store, const NamespacePaths& paths) {
  auto got = get_replaceable_at_most(store, paths.memtable_checkpoint(), kMaxCheckpointBytes);
  if (!got) {
    if (is_not_found(got.error())) return std::optional<MemtableCheckpoint>{};
    return std::unexpected(std::move(got.error()));
  }
  auto checkpoint = decode_memtable_checkpoint(got->bytes);
  if (!checkpoint) return std::unexpected(session_errors::checkpoint_decode(checkpoint.error()));
  return std::optional<MemtableCheckpoint>(std::move(*checkpoint));
}

}  // namespace

std::expected<WriterSession, StorageError> WriterSession::open(std::string prefix, std::string namespace_name,
                                                               platform::objstore::ObjectStorePtr store,
                                                               std::shared_ptr<platform::runtime::WorkerPool> pool) {
  StoreOptions options = StoreOptions::from_env();
  options.store = std::move(store);
  options.prefix = std::move(prefix);
  options.namespace_name = std::move(namespace_name);
  options.pool = std::move(pool);
  return open(std::move(options));
}

std::expected<WriterSession, StorageError> WriterSession::open(StoreOptions options) {
  WriterSession s;
  s.ctx_ = StoreContext{std::move(options.store),
                        NamespacePaths{std::move(options.prefix), std::move(options.namespace_name)}};
  s.pool_ = options.pool ? std::move(options.pool) : std::make_shared<platform::runtime::WorkerPool>(1);
  const auto& ctx = s.ctx_;

  // 1. Load and claim, or bootstrap an empty namespace (which needs no claim: epoch 0 is ours).
  auto loaded = manifest::load_current(ctx);
  if (loaded) {
    auto claimed = manifest::claim(ctx);
    if (!claimed) return std::unexpected(claimed.error());
    s.manifest_ = std::move(claimed->first);
    s.claim_ = claimed->second;
  } else if (is_not_found(loaded.error())) {
    auto boot = manifest::bootstrap(ctx, platform::text::uuid_v7());
    if (!boot) return std::unexpected(boot.error());
    s.manifest_ = std::move(*boot);
    s.claim_ = WriterClaim{platform::text::uuid_v7(), s.manifest_.manifest.epoch};
  } else {
    return std::unexpected(loaded.error());
  }
  const Manifest& m = s.manifest_.manifest;

  // 2-3. The memtable checkpoint sets the floor below which the log is already in the image.
  recovery::Replay replay;
  uint64_t floor = 0;
  auto checkpoint = load_checkpoint(*ctx.store, ctx.paths);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (*checkpoint) floor = replay.apply_checkpoint(std::move(**checkpoint));

  // 4. Replay the listed segments above the floor, in seq order (stable for equal seqs).
  std::vector<WalSegmentDescriptor> segments = m.wal_segments;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const WalSegmentDescriptor& a, const WalSegmentDescriptor& b) { return a.seq < b.seq; });
  for (const auto& d : segments) {
    if (d.last_lsn <= floor) continue;
    auto records = wal::read_segment(*ctx.store, ctx.paths, d.seq);
    if (!records) return std::unexpected(records.error());
    if (auto ok = replay.replay_segment(*records, d.seq, d.path, d.last_lsn, floor); !ok) {
      return std::unexpected(ok.error());
    }
  }

  // 5. LSNs resume above everything stored: replayed records, the checkpoint and every table.
  uint64_t max_lsn = replay.max_lsn();
  for (const auto& sst : m.ssts) max_lsn = std::max(max_lsn, sst.max_lsn);
  s.next_lsn_ = max_lsn == std::numeric_limits<uint64_t>::max() ? max_lsn : max_lsn + 1;

  // 6. WAL numbering resumes above every segment object present, listed by the manifest or not.
  auto listed = wal::list_segments(*ctx.store, ctx.paths);
  if (!listed) return std::unexpected(listed.error());
  s.next_wal_seq_ = listed->empty() ? 1
                    : listed->back().seq == std::numeric_limits<uint64_t>::max() ? listed->back().seq
                                                                                  : listed->back().seq + 1;

  // 7-12. The caches the options ask for, the shared copy, the dictionary, the settings.
  if (options.adjacency_cache) s.adjacency_ = AdjacencyCache::create(options.adjacency_budget_bytes);
  if (options.node_cache) s.node_cache_ = NodeCache::create(options.node_cache_budget_bytes);
  if (options.sst_cache) s.sst_cache_ = SstCache::create(options.sst_cache_budget_bytes);
  s.memtable_ = std::move(replay).take_memtable();
  s.publish_memtable();
  s.label_dict_ = m.label_dict;
  s.sidecar_indexes_ = SidecarIndexCache::create();
  s.checkpoint_every_ = options.memtable_checkpoint_every;
  return s;
}

}  // namespace velkor::storage
