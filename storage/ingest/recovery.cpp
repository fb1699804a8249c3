#include "storage/ingest/recovery.h"

#include <algorithm>
#include <limits>

#include "platform/text/uuid.h"
#include "storage/ingest/writer_session.h"
#include "storage/wal/segments.h"

namespace velkor::storage {

using platform::objstore::ObjectStoreError;

namespace recovery {

uint64_t Replay::apply_snapshot(MemtableSnapshot snapshot) {
  if (snapshot.version != MemtableSnapshot::kVersion) return 0;
  for (auto& e : snapshot.entries) memtable_.insert(std::move(e.key), std::move(e.value), e.lsn);
  max_lsn_ = std::max(max_lsn_, snapshot.last_lsn);
  return snapshot.last_lsn;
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

// The memtable snapshot object, decoded; none when there is none.
std::expected<std::optional<MemtableSnapshot>, StorageError> load_snapshot(platform::objstore::ObjectStoreClient& store,
                                                                           const NamespacePaths& paths) {
  auto got = store.get(paths.memtable_snapshot());
  if (!got) {
    if (got.error().kind == ObjectStoreError::Kind::NotFound) return std::optional<MemtableSnapshot>{};
    return std::unexpected(StorageError(got.error()));
  }
  auto snapshot = decode_memtable_snapshot(got->bytes);
  if (!snapshot) return std::unexpected(session_errors::snapshot_decode(snapshot.error()));
  return std::optional<MemtableSnapshot>(std::move(*snapshot));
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

  // 2-3. The memtable snapshot sets the floor below which the log is already in the image.
  recovery::Replay replay;
  uint64_t floor = 0;
  auto snapshot = load_snapshot(*ctx.store, ctx.paths);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (*snapshot) floor = replay.apply_snapshot(std::move(**snapshot));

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

  // 5. LSNs resume above everything stored: replayed records, the snapshot and every table.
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
  s.snapshot_every_ = options.memtable_snapshot_every;
  return s;
}

}  // namespace velkor::storage
