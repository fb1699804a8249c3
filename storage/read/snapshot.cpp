// Snapshot construction and table access: whole-object fetches through the table cache, the
// bloom probe, and the shared opened edge tables with their property streams.
#include "storage/read/snapshot.h"

#include <fmt/format.h>

#include "core/profile.h"
#include "storage/namespace/block_source.h"
#include "storage/namespace/bounded_get.h"

namespace velkor::storage {

namespace {

using core::profile::Label;
using core::profile::ProfileSpan;

// One entry of a snapshot memo that holds shared artefacts by key: the entry, or null.
template <class T>
std::shared_ptr<const T> memo_find(std::mutex& mu, const std::unordered_map<std::string, std::shared_ptr<const T>>& memo,
                                   std::string_view key) {
  std::lock_guard lock(mu);
  auto it = memo.find(std::string(key));
  return it == memo.end() ? nullptr : it->second;
}

// Stores `value` under `key` and gives it back.
template <class T>
std::shared_ptr<const T> memo_keep(std::mutex& mu, std::unordered_map<std::string, std::shared_ptr<const T>>& memo,
                                   std::string_view key, std::shared_ptr<const T> value) {
  std::lock_guard lock(mu);
  memo.insert_or_assign(std::string(key), value);
  return value;
}

// The object at `key`, whose descriptor gives its size, read with one request for that many
// bytes: the bounded read's first request holds at most 1 MiB, which a larger table or side-car
// reads only to throw away. Any other answer (a failure, a larger object) goes the bounded way,
// so that what fails fails as the bounded read says; a missing object or a time-out is already
// the bounded read's own answer and is not asked twice.
std::expected<platform::objstore::GetResult, StorageError> get_described(platform::objstore::ObjectStoreClient& store,
                                                                         std::string_view key, uint64_t size_bytes) {
  namespace objstore = platform::objstore;
  if (size_bytes > 0) {
    objstore::GetOptions options;
    options.range = objstore::GetRange::bounded(0, size_bytes);
    auto got = store.get(key, options);
    if (got) {
      if (got->meta.size <= size_bytes && got->range.start == 0 && got->range.end == got->meta.size) {
        return std::move(*got);
      }
    } else if (got.error().kind == objstore::ObjectStoreError::Kind::NotFound || got.error().timed_out) {
      return std::unexpected(StorageError(std::move(got.error())));
    }
  }
  return get_at_most(store, key, size_bytes);
}

// The whole object at `key`: the byte cache's, else the store's (then cached).
std::expected<platform::Bytes, StorageError> cached_bytes(platform::objstore::ObjectStoreClient& store,
                                                          SstCache* cache, std::string_view key, uint64_t size_bytes) {
  if (cache) {
    if (auto hit = cache->get_bytes(key)) return std::move(*hit);
  }
  auto got = get_described(store, key, size_bytes);
  if (!got) return std::unexpected(std::move(got.error()));
  if (cache) cache->insert_bytes(std::string(key), got->bytes);
  return std::move(got->bytes);
}

// The edge table at `key` opened and checked. With `ranged`, read by ranges: the open reads its
// footer and the bodies it checks, and every other body (LSNs, tombstones, property streams) is
// fetched whole on its first access, so a query never fetches the bodies it does not read. A
// table the ranged open refuses (damage, a size other than the catalogue's, a failed get) is
// read whole, so that whatever refuses it is what the whole read says.
std::expected<std::shared_ptr<const EdgeSstReader>, StorageError> open_edge_table(
    const platform::objstore::ObjectStorePtr& store, SstCache* cache, std::string_view key, uint64_t size_bytes,
    bool ranged) {
  if (ranged) {
    auto source = std::make_shared<ObjectBlockSource>(store, std::string(key), size_bytes);
    if (auto opened = EdgeSstReader::open_ranged(std::move(source))) {
      return std::make_shared<const EdgeSstReader>(std::move(*opened));
    }
  }
  auto bytes = cached_bytes(*store, cache, key, size_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto opened = EdgeSstReader::open(std::move(*bytes));
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<const EdgeSstReader>(std::move(*opened));
}

}  // namespace

std::expected<void, StorageError> Snapshot::check_deadline() const {
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return std::unexpected(StorageError::Timeout{});
  if (stop_ && stop_->load()) return std::unexpected(StorageError::Timeout{});
  return {};
}

std::shared_ptr<Snapshot> Snapshot::tables_view(bool with_pool) const {
  std::shared_ptr<Snapshot> tables(new Snapshot());
  tables->manifest_ = manifest_;
  tables->index_ = index_;
  tables->paths_ = paths_;
  tables->store_ = store_;
  tables->sst_cache_ = sst_cache_;
  if (with_pool) tables->pool_ = pool_;
  tables->ranged_read_override_ = ranged_read_override_;
  return tables;
}

void Snapshot::list_in_background(const std::string& name, const std::function<Listing()>& make) const {
  const std::shared_ptr<BackgroundWork> work = background_.lock();
  if (!work || !sst_cache_) return;
  work->list(name, [&] {
    // No pool: the listing's reads run on the job's thread, and a query's reads keep the pool's
    // lanes (only a table that a query opened decompresses its pages on the lanes it was opened
    // with). What fails in a listing fails no query: the queries read as they did without it.
    return [tables = tables_view(/*with_pool=*/false), listing = make()](const std::atomic<bool>& stop) {
      tables->stop_ = &stop;
      listing(*tables);
    };
  });
}

std::expected<std::string, StorageError> Snapshot::object_key(std::string_view relative_path) const {
  {
    std::lock_guard lock(memos_->key_mu);
    if (auto it = memos_->object_keys.find(relative_path); it != memos_->object_keys.end()) return it->second;
  }
  auto key = paths_.resolve(relative_path);
  if (!key) return std::unexpected(StorageError(key.error()));
  std::lock_guard lock(memos_->key_mu);
  memos_->object_keys.emplace(std::string(relative_path), *key);
  return std::move(*key);
}

std::shared_ptr<const DecodedNodeTable> Snapshot::cached_node_table(std::string_view key) const {
  {
    std::lock_guard lock(memos_->table_mu);
    if (auto it = memos_->table_memo.find(std::string(key)); it != memos_->table_memo.end()) return it->second;
  }
  auto cached = sst_cache_ ? sst_cache_->get_node_table(key) : nullptr;
  if (cached) {
    std::lock_guard lock(memos_->table_mu);
    memos_->table_memo.insert_or_assign(std::string(key), cached);
  }
  return cached;
}

void Snapshot::keep_node_table(const std::string& key, std::shared_ptr<const DecodedNodeTable> table) const {
  if (sst_cache_) sst_cache_->insert_node_table(key, table);
  std::lock_guard lock(memos_->table_mu);
  memos_->table_memo.insert_or_assign(key, std::move(table));
}

std::shared_ptr<const NodeLabelRows> Snapshot::cached_label_rows(std::string_view key, std::string_view label) const {
  const std::string memo = label_scan_key(key, label, std::nullopt);
  {
    std::lock_guard lock(memos_->table_mu);
    if (auto it = memos_->label_rows_memo.find(memo); it != memos_->label_rows_memo.end()) return it->second;
  }
  auto cached = sst_cache_ ? sst_cache_->get_label_rows(key, label) : nullptr;
  if (cached) {
    std::lock_guard lock(memos_->table_mu);
    memos_->label_rows_memo.insert_or_assign(memo, cached);
  }
  return cached;
}

void Snapshot::keep_label_rows(std::string_view key, std::string_view label,
                               std::shared_ptr<const NodeLabelRows> rows) const {
  if (sst_cache_) sst_cache_->insert_label_rows(key, label, rows);
  std::lock_guard lock(memos_->table_mu);
  memos_->label_rows_memo.insert_or_assign(label_scan_key(key, label, std::nullopt), std::move(rows));
}

std::shared_ptr<const NodeLabelColumn> Snapshot::cached_label_column(std::string_view key, std::string_view label,
                                                                     std::string_view property) const {
  const std::string memo = label_scan_key(key, label, property);
  {
    std::lock_guard lock(memos_->table_mu);
    if (auto it = memos_->label_column_memo.find(memo); it != memos_->label_column_memo.end()) return it->second;
  }
  auto cached = sst_cache_ ? sst_cache_->get_label_column(key, label, property) : nullptr;
  if (cached) {
    std::lock_guard lock(memos_->table_mu);
    memos_->label_column_memo.insert_or_assign(memo, cached);
  }
  return cached;
}

void Snapshot::keep_label_column(std::string_view key, std::string_view label, std::string_view property,
                                 std::shared_ptr<const NodeLabelColumn> column) const {
  if (sst_cache_) sst_cache_->insert_label_column(key, label, property, column);
  std::lock_guard lock(memos_->table_mu);
  memos_->label_column_memo.insert_or_assign(label_scan_key(key, label, property), std::move(column));
}

bool Snapshot::may_hold_node_tombstones() const {
  for (const SstDescriptor& sst : manifest_->ssts) {
    if (sst.kind != SstKind::Nodes) continue;
    const auto* nodes = std::get_if<KindSpecificStats::Nodes>(&sst.kind_specific.value);
    // A node table without node statistics says nothing: it may hold a tombstone.
    if (nodes == nullptr || nodes->tombstone_count != 0) return true;
  }
  if (overlay_ && read::any_node_tombstone(*overlay_)) return true;
  if (!memtable_) return false;
  return memtable_index_ ? memtable_index_->holds_node_tombstone(*memtable_) : read::any_node_tombstone(*memtable_);
}

core::LabelDef Snapshot::label_def(std::string_view name) const {
  auto it = manifest_->schema.labels.find(name);
  if (it != manifest_->schema.labels.end()) return it->second;
  return core::LabelDef{std::string(name), {}};
}

std::expected<platform::Bytes, StorageError> Snapshot::fetch_sst(const SstDescriptor& sst) const {
  if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
  auto key = object_key(sst.path);
  if (!key) return std::unexpected(key.error());
  return fetch_cached_bytes(*key, sst.size_bytes);
}

std::expected<platform::Bytes, StorageError> Snapshot::fetch_cached_bytes(std::string_view key,
                                                                         uint64_t size_bytes) const {
  return cached_bytes(*store_, sst_cache_.get(), key, size_bytes);
}

std::expected<bool, StorageError> Snapshot::bloom_may_contain(const SstDescriptor& sst, const core::NodeId& key) const {
  if (!sst.bloom) return true;
  auto object = object_key(sst.bloom->path);
  if (!object) return std::unexpected(object.error());
  std::shared_ptr<const BloomFilter> bloom = sst_cache_ ? sst_cache_->get_bloom(*object) : nullptr;
  if (!bloom) {
    auto bytes = fetch_cached_bytes(*object, sst.bloom->size_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = BloomFilter::decode(sst.bloom->path, *bytes);
    if (!decoded) return std::unexpected(decoded.error());
    bloom = std::make_shared<const BloomFilter>(std::move(*decoded));
    if (sst_cache_) sst_cache_->insert_bloom(*object, bloom);
  }
  return bloom->might_contain(std::span<const uint8_t, 16>(key.bytes()));
}

std::expected<std::shared_ptr<const EdgeSstReader>, StorageError> Snapshot::fetch_edge_reader(std::string_view key,
                                                                                             uint64_t size_bytes) const {
  auto span = ProfileSpan::open(Label::SnapshotFetchEdgeReader);
  auto remember = [&](std::shared_ptr<const EdgeSstReader> reader) {
    return memo_keep(memos_->edge_mu, memos_->edge_reader_memo, key, std::move(reader));
  };
  if (auto known = memo_find(memos_->edge_mu, memos_->edge_reader_memo, key)) return known;
  if (sst_cache_) {
    if (auto hit = sst_cache_->get_edge_reader(key)) {
      ProfileSpan::open(Label::SnapshotFetchEdgeReaderHit);
      return remember(std::move(hit));
    }
  }
  auto miss = ProfileSpan::open(Label::SnapshotFetchEdgeReaderMiss);
  auto turn = sst_cache_ ? sst_cache_->claim_edge_open(key) : SstCache::EdgeOpenTurn{};
  if (turn.reader) return remember(std::move(turn.reader));
  auto reader = open_edge_table(store_, sst_cache_.get(), key, size_bytes,
                                ranged_read_override_.value_or(size_bytes >= kWholeObjectThreshold));
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (turn.claim.held()) turn.claim.keep(*reader);
  return remember(std::move(*reader));
}

void Snapshot::open_edge_tables_ahead(std::span<const EdgeSide> sides) const {
  if (!sst_cache_ || !pool_ || pool_->size() == 0) return;
  struct Table {
    std::string key;
    uint64_t size_bytes = 0;
    bool ranged = false;
  };
  std::vector<Table> tables;
  for (const EdgeSide& side : sides) {
    std::span<const size_t> group = index_->group(read::edge_table_kind(side.direction), side.type);
    if (group.size() > kMaxTablesOpenedAhead) continue;
    for (size_t pos : group) {
      const SstDescriptor& sst = manifest_->ssts[pos];
      // A reader weighs at least its table: one the cache cannot keep would be opened for nothing.
      if (sst.size_bytes >= sst_cache_->capacity()) continue;
      auto key = object_key(sst.path);
      if (!key || memo_find(memos_->edge_mu, memos_->edge_reader_memo, *key) ||
          sst_cache_->edge_reader_kept_or_opening(*key)) {
        continue;
      }
      tables.push_back({std::move(*key), sst.size_bytes,
                        ranged_read_override_.value_or(sst.size_bytes >= kWholeObjectThreshold)});
    }
  }
  if (tables.empty()) return;
  // One job opens them in turn, in the order the query will read them: the query's own work
  // keeps the other threads.
  // An open that throws (memory running out) ends the job as a failed open does (the pool's
  // detached work lets nothing leave it), its claim released unkept for the lookups to open the
  // table themselves. The job may outlive the query: a fork waits for it and stops it between
  // tables, so that no claim of it is left for the child's lookups to wait on.
  auto open_in_turn = [cache = sst_cache_, store = store_, tables = std::move(tables)](const std::atomic<bool>& stop) {
    for (const Table& t : tables) {
      if (stop.load()) return;
      auto turn = cache->claim_edge_open(t.key, /*wait=*/false);
      if (!turn.claim.held()) continue;
      if (auto reader = open_edge_table(store, cache.get(), t.key, t.size_bytes, t.ranged)) {
        turn.claim.keep(std::move(*reader));
      }
    }
  };
  pool_->submit_detached(std::move(open_in_turn));
}

std::expected<std::shared_ptr<const EdgeStreams>, StorageError> Snapshot::fetch_edge_streams(
    std::string_view key, std::string_view edge_type, const EdgeSstReader& reader) const {
  auto remember = [&](std::shared_ptr<const EdgeStreams> streams) {
    return memo_keep(memos_->edge_mu, memos_->edge_streams_memo, key, std::move(streams));
  };
  if (auto known = memo_find(memos_->edge_mu, memos_->edge_streams_memo, key)) return known;
  if (sst_cache_) {
    if (auto hit = sst_cache_->get_edge_streams(key)) {
      ProfileSpan::open(Label::SnapshotFetchEdgeStreamsHit);
      return remember(std::move(hit));
    }
  }
  auto span = ProfileSpan::open(Label::SnapshotFetchEdgeStreamsMiss);
  std::vector<std::string> names;
  if (auto it = manifest_->schema.edge_types.find(edge_type); it != manifest_->schema.edge_types.end()) {
    for (const auto& p : it->second.properties) names.push_back(p.name());
  }
  auto streams = std::make_shared<EdgeStreams>();
  auto overflow = reader.read_property_stream("__overflow_json");
  if (!overflow) return std::unexpected(overflow.error());
  streams->overflow = std::move(*overflow);
  auto declared = reader.read_property_streams(names);
  if (!declared) return std::unexpected(declared.error());
  for (auto& [name, texts] : *declared) streams->properties.push_back(property_json::DeclaredPropertyStream{name, std::move(texts)});
  std::shared_ptr<const EdgeStreams> out = std::move(streams);
  if (sst_cache_) sst_cache_->insert_edge_streams(std::string(key), out);
  return remember(std::move(out));
}

}  // namespace velkor::storage
