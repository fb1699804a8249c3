// The table cache: shards of whole-object bytes and one LRU of decoded artefacts. The byte cache
// is sharded by key so that concurrent fetches of different tables rarely meet on one lock; the
// artefacts sit in a single LRU with tagged keys, since they are far fewer and each is charged by
// what it really pins (a reader keeps its whole table alive). Lookups build their tagged key in a
// per-thread buffer so that a warm cache allocates nothing per hit.
#include "storage/cache/sst_cache.h"

#include "core/saturating.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/ranged.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace velkor::storage {

namespace {

std::string tagged(char tag, std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  out.push_back(tag);
  out.append(key);
  return out;
}

// The tagged key of a lookup, built in a per-thread buffer: lookups allocate nothing once warm.
std::string_view tagged_lookup(char tag, std::string_view key) {
  thread_local std::string buffer;
  buffer.assign(1, tag);
  buffer.append(key);
  return buffer;
}

// The key of a label rows ('l') or label column ('c') entry.
std::string label_key(char tag, std::string_view table_key, std::string_view label,
                      std::optional<std::string_view> property) {
  std::string out(1, tag);
  out.append(label_scan_key(table_key, label, property));
  return out;
}

// The memory one value holds: its own size and the heap it owns.
uint64_t value_weight(const core::PropertyValue& v) {
  uint64_t w = sizeof(core::PropertyValue);
  if (const auto* s = v.get_if<std::string>()) w += s->size();
  if (const auto* b = v.get_if<std::vector<uint8_t>>()) w += b->size();
  if (const auto* f = v.get_if<std::vector<float>>()) w += 4 * f->size();
  if (const auto* list = v.get_if<std::vector<core::PropertyValue>>()) {
    for (const auto& x : *list) w += value_weight(x);
  }
  if (const auto* map = v.get_if<core::PropertyMap>()) {
    for (const auto& [name, x] : *map) w += 64 + name.size() + value_weight(x);
  }
  return w;
}

// The memory one decoded array holds: its buffers, its children and a fixed overhead for the
// array and its buffer handles. A buffer that is a slice of the table's bytes is counted again
// (an overcharge, never an undercharge).
uint64_t array_weight(const platform::columnar::Array& a) {
  uint64_t w = 64 + a.validity().size();
  for (const auto& b : a.buffers()) w += 32 + b.size();
  for (const auto& child : a.children()) w += array_weight(*child);
  return w;
}

}  // namespace

std::string label_scan_key(std::string_view table_key, std::string_view label, std::optional<std::string_view> property) {
  // Lengths first, so that no two triples share a key whatever bytes the names hold.
  std::string out = fmt::format("{}:{}:", table_key.size(), label.size());
  if (property) out += fmt::format("{}:", property->size());
  out.append(table_key);
  out.append(label);
  if (property) out.append(*property);
  return out;
}

std::shared_ptr<SstCache> SstCache::create(uint64_t capacity) { return std::make_shared<SstCache>(capacity); }

SstCache::SstCache(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity), artefacts_(capacity_) {
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<BoundedLru<platform::Bytes>>(shard_capacity(capacity_, i)));
}

uint64_t SstCache::shard_capacity(uint64_t capacity, size_t i) {
  if (capacity == 0) capacity = 1;
  return capacity / kShards + (i < capacity % kShards ? 1 : 0);
}

BoundedLru<platform::Bytes>& SstCache::shard_of(std::string_view key) {
  return *shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::optional<platform::Bytes> SstCache::get_bytes(std::string_view key) {
  auto hit = shard_of(key).get(key);
  counters_.add(hit ? CacheCounters::kByteHits : CacheCounters::kByteMisses);
  return hit;
}

void SstCache::insert_bytes(std::string key, platform::Bytes bytes) {
  counters_.add(CacheCounters::kByteInserts);
  const uint64_t weight = key.size() + bytes.size();
  auto& shard = shard_of(key);
  shard.insert(std::move(key), std::move(bytes), weight);
}

uint64_t SstCache::usage() const {
  uint64_t sum = 0;
  for (const auto& s : shards_) sum += s->usage();
  return sum;
}

CacheStats SstCache::stats() const {
  return CacheStats{counters_.get(CacheCounters::kByteHits), counters_.get(CacheCounters::kByteMisses),
                    counters_.get(CacheCounters::kByteInserts), usage()};
}

template <typename T>
T SstCache::get_artefact(char tag, std::string_view key, CacheCounters::Index hit, CacheCounters::Index miss) {
  auto found = artefacts_.get(tagged_lookup(tag, key));
  if (found) {
    if (const T* value = std::get_if<T>(&*found)) {
      counters_.add(hit);
      return *value;
    }
  }
  counters_.add(miss);
  return nullptr;
}

platform::parquet::MetadataPtr SstCache::get_parquet_metadata(std::string_view key) {
  return get_artefact<platform::parquet::MetadataPtr>('m', key, CacheCounters::kMetaHits, CacheCounters::kMetaMisses);
}

void SstCache::insert_parquet_metadata(std::string key, platform::parquet::MetadataPtr metadata) {
  counters_.add(CacheCounters::kMetaInserts);
  const uint64_t weight = weigh(*metadata) + key.size();
  artefacts_.insert(tagged('m', key), std::move(metadata), weight);
}

std::shared_ptr<const EdgeSstReader> SstCache::get_edge_reader(std::string_view key) {
  return get_artefact<std::shared_ptr<const EdgeSstReader>>('r', key, CacheCounters::kReaderHits,
                                                            CacheCounters::kReaderMisses);
}

void SstCache::insert_edge_reader(std::string key, std::shared_ptr<const EdgeSstReader> reader) {
  counters_.add(CacheCounters::kReaderInserts);
  const uint64_t weight = weigh(*reader) + key.size();
  artefacts_.insert(tagged('r', key), std::move(reader), weight);
}

SstCache::EdgeOpenClaim::EdgeOpenClaim(EdgeOpenClaim&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), key_(std::move(other.key_)), opened_(std::move(other.opened_)) {}

SstCache::EdgeOpenClaim::~EdgeOpenClaim() {
  if (held()) end(nullptr);
}

void SstCache::EdgeOpenClaim::keep(std::shared_ptr<const EdgeSstReader> reader) {
  cache_->insert_edge_reader(key_, reader);
  end(std::move(reader));
}

void SstCache::EdgeOpenClaim::end(std::shared_ptr<const EdgeSstReader> reader) {
  {
    // Gone from the registry only once the reader is in the cache: a caller that then finds
    // neither an open under way nor the reader is one the cache could not keep it for.
    std::lock_guard lock(cache_->opens_mu_);
    cache_->opens_.erase(key_);
  }
  cache_ = nullptr;
  opened_.set_value(std::move(reader));
}

SstCache::EdgeOpenTurn SstCache::claim_edge_open(std::string_view key, bool wait) {
  while (true) {
    std::shared_future<std::shared_ptr<const EdgeSstReader>> under_way;
    {
      std::lock_guard lock(opens_mu_);
      if (auto it = opens_.find(key); it != opens_.end()) {
        under_way = it->second;
      } else {
        if (auto found = artefacts_.get(tagged_lookup('r', key))) {
          if (const auto* reader = std::get_if<std::shared_ptr<const EdgeSstReader>>(&*found)) return {*reader, {}};
        }
        EdgeOpenTurn turn;
        turn.claim.cache_ = this;
        turn.claim.key_ = std::string(key);
        opens_.emplace(turn.claim.key_, turn.claim.opened_.get_future().share());
        return turn;
      }
    }
    if (!wait) return {};
    // Waits only for an open that is running: a claim is taken by the thread about to open.
    if (auto reader = under_way.get()) return {std::move(reader), {}};
  }
}

bool SstCache::edge_reader_kept_or_opening(std::string_view key) {
  std::lock_guard lock(opens_mu_);
  return opens_.contains(key) || artefacts_.contains(tagged_lookup('r', key));
}

std::shared_ptr<const EdgeStreams> SstCache::get_edge_streams(std::string_view key) {
  return get_artefact<std::shared_ptr<const EdgeStreams>>('s', key, CacheCounters::kStreamHits,
                                                          CacheCounters::kStreamMisses);
}

void SstCache::insert_edge_streams(std::string key, std::shared_ptr<const EdgeStreams> streams) {
  counters_.add(CacheCounters::kStreamInserts);
  const uint64_t weight = weigh(*streams) + key.size();
  artefacts_.insert(tagged('s', key), std::move(streams), weight);
}

bool SstCache::edge_ends_checked(std::string_view key) const {
  std::lock_guard lock(ends_mu_);
  return ends_checked_.contains(key);
}

void SstCache::mark_edge_ends_checked(std::string key) {
  std::lock_guard lock(ends_mu_);
  ends_checked_.insert(std::move(key));
}

std::shared_ptr<const BloomFilter> SstCache::get_bloom(std::string_view key) {
  auto found = artefacts_.get(tagged_lookup('b', key));
  if (!found) return nullptr;
  const auto* bloom = std::get_if<std::shared_ptr<const BloomFilter>>(&*found);
  return bloom ? *bloom : nullptr;
}

void SstCache::insert_bloom(std::string key, std::shared_ptr<const BloomFilter> bloom) {
  const uint64_t weight = 64 + key.size() + 32 * bloom->blocks().size();
  artefacts_.insert(tagged('b', key), std::move(bloom), weight);
}

std::shared_ptr<const DecodedNodeTable> SstCache::get_node_table(std::string_view key) {
  auto found = artefacts_.get(tagged_lookup('n', key));
  const auto* table = found ? std::get_if<std::shared_ptr<const DecodedNodeTable>>(&*found) : nullptr;
  if (!table) return nullptr;  // the caller's fetch of the bytes counts the hit or the miss
  // The table served again from the cache, decoded: a byte hit, as its bytes would have been.
  counters_.add(CacheCounters::kByteHits);
  return *table;
}

void SstCache::insert_node_table(std::string key, std::shared_ptr<const DecodedNodeTable> table) {
  const uint64_t weight = weigh(*table) + key.size();
  artefacts_.insert(tagged('n', key), std::move(table), weight);
}

std::shared_ptr<const NodeLabelRows> SstCache::get_label_rows(std::string_view table_key, std::string_view label) {
  auto found = artefacts_.get(label_key('l', table_key, label, std::nullopt));
  const auto* rows = found ? std::get_if<std::shared_ptr<const NodeLabelRows>>(&*found) : nullptr;
  (rows ? label_hits_ : label_misses_).fetch_add(1, std::memory_order_relaxed);
  return rows ? *rows : nullptr;
}

void SstCache::insert_label_rows(std::string_view table_key, std::string_view label,
                                 std::shared_ptr<const NodeLabelRows> rows) {
  label_inserts_.fetch_add(1, std::memory_order_relaxed);
  std::string key = label_key('l', table_key, label, std::nullopt);
  const uint64_t weight = weigh(*rows) + key.size();
  artefacts_.insert(std::move(key), std::move(rows), weight);
}

std::shared_ptr<const NodeLabelColumn> SstCache::get_label_column(std::string_view table_key, std::string_view label,
                                                                  std::string_view property) {
  auto found = artefacts_.get(label_key('c', table_key, label, property));
  const auto* column = found ? std::get_if<std::shared_ptr<const NodeLabelColumn>>(&*found) : nullptr;
  (column ? label_hits_ : label_misses_).fetch_add(1, std::memory_order_relaxed);
  return column ? *column : nullptr;
}

void SstCache::insert_label_column(std::string_view table_key, std::string_view label, std::string_view property,
                                   std::shared_ptr<const NodeLabelColumn> column) {
  label_inserts_.fetch_add(1, std::memory_order_relaxed);
  std::string key = label_key('c', table_key, label, property);
  const uint64_t weight = weigh(*column) + key.size();
  artefacts_.insert(std::move(key), std::move(column), weight);
}

LabelScanCounters SstCache::label_scan_counters() const {
  return LabelScanCounters{label_hits_.load(), label_misses_.load(), label_inserts_.load()};
}

uint64_t SstCache::weigh(const DecodedNodeTable& table) {
  uint64_t w = 256 + table.table.bytes.size();
  if (table.table.source) w += table.table.source->held_bytes();  // the blocks a ranged table holds
  if (table.table.metadata) w += weigh(*table.table.metadata);
  return w + table.decoded_weight();
}

namespace {

// Whether a batch's node_id column never decreases from row to row (false for a column that is
// missing or not 16 bytes wide).
bool ids_ascending(const platform::columnar::RecordBatch& batch) {
  const auto ids = platform::columnar::FixedSizeBinaryArray::from(batch.column_by_name(nodes::kNodeIdColumn));
  if (!ids || ids->byte_width() != 16) return false;
  for (int64_t row = 1; row < batch.num_rows(); ++row) {
    if (std::memcmp(ids->value(row - 1).data(), ids->value(row).data(), 16) > 0) return false;
  }
  return true;
}

// `columns` of group `g` over all its rows, as a group of their own.
std::expected<std::shared_ptr<DecodedNodeTable::Group>, StorageError> decode_columns(
    const nodes::CheckedNodeTable& table, size_t g, std::span<const std::string_view> columns) {
  auto batch = nodes::read_node_rows(table, g, 0, table.metadata->row_group_rows(g), columns);
  if (!batch) return std::unexpected(batch.error());
  auto decoded = std::make_shared<DecodedNodeTable::Group>(DecodedNodeTable::Group{std::move(*batch), false});
  decoded->ids_ascending = ids_ascending(decoded->batch);
  return decoded;
}

}  // namespace

size_t DecodedNodeTable::group_count() const { return table.metadata ? table.metadata->num_row_groups() : 0; }

std::expected<std::shared_ptr<const DecodedNodeTable::Group>, StorageError> DecodedNodeTable::group(size_t g,
                                                                                                  bool* fresh) const {
  if (fresh) *fresh = false;
  {
    std::lock_guard lock(mu_);
    if (g < groups_.size() && groups_[g]) return groups_[g];
  }
  auto batch = nodes::read_node_group(table, g);
  if (!batch) return std::unexpected(batch.error());
  auto decoded = std::make_shared<Group>(Group{std::move(*batch), false});
  decoded->ids_ascending = ids_ascending(decoded->batch);
  std::lock_guard lock(mu_);
  if (groups_.size() < group_count()) groups_.resize(group_count());
  if (groups_[g]) return groups_[g];
  groups_[g] = decoded;
  // The group's own columns serve the lookups from now on.
  if (g < ids_.size()) ids_[g].reset();
  if (g < windows_.size()) windows_[g].clear();
  if (g < rows_.size()) rows_[g].clear();
  if (g < touched_.size()) touched_[g].clear();
  if (g < narrow_.size()) narrow_[g].clear();
  if (fresh) *fresh = true;
  return std::shared_ptr<const Group>(std::move(decoded));
}

std::shared_ptr<const DecodedNodeTable::Group> DecodedNodeTable::decoded_group(size_t g) const {
  std::lock_guard lock(mu_);
  return g < groups_.size() ? groups_[g] : nullptr;
}

std::expected<std::shared_ptr<const DecodedNodeTable::Group>, StorageError> DecodedNodeTable::ids(size_t g,
                                                                                                bool* fresh) const {
  if (fresh) *fresh = false;
  if (auto kept = kept_ids(g)) return kept;
  const std::string_view column[] = {nodes::kNodeIdColumn};
  auto read = decode_columns(table, g, column);
  if (!read) return std::unexpected(read.error());
  std::shared_ptr<Group> decoded = std::move(*read);
  std::lock_guard lock(mu_);
  if (g < groups_.size() && groups_[g]) return groups_[g];
  if (ids_.size() < group_count()) ids_.resize(group_count());
  if (ids_[g]) return ids_[g];
  ids_[g] = decoded;
  if (fresh) *fresh = true;
  return std::shared_ptr<const Group>(std::move(decoded));
}

// Eight: a query asked again with other values meets new rows of the same groups, and a group
// read a window at a time for long costs each such query a page of every column per row.
const uint32_t DecodedNodeTable::kReadsAloneBeforeWhole = 8;

namespace {

using GroupPtr = std::shared_ptr<const DecodedNodeTable::Group>;
using Windows = std::map<int64_t, GroupPtr>;

// The window of `windows` that holds row `r`, if any.
std::optional<DecodedNodeTable::RowRef> held_in(const Windows& windows, int64_t r) {
  auto it = windows.upper_bound(r);
  if (it == windows.begin()) return std::nullopt;
  --it;
  if (r >= it->first + it->second->batch.num_rows()) return std::nullopt;
  return DecodedNodeTable::RowRef{it->second, r - it->first};
}

// What the reads alone of one column list keep of a group: the page windows read whole, the
// rows read alone, and the first rows of the page windows a row was read alone from.
struct AloneReads {
  Windows& windows;
  Windows& rows;
  std::set<int64_t>& touched;

  std::optional<DecodedNodeTable::RowRef> find(int64_t r) const {
    if (auto in_window = held_in(windows, r)) return in_window;
    if (auto it = rows.find(r); it != rows.end()) return DecodedNodeTable::RowRef{it->second, 0};
    return std::nullopt;
  }

  // Keeps `read` (of row `r`): as a page window when it holds more than the row or the row's
  // pages were visited before (the window's rows read alone are served by it from now on), else
  // as the row alone, its pages noted as visited.
  DecodedNodeTable::RowRef keep(nodes::NodePageWindow read, int64_t r) {
    const int64_t first = read.first;
    auto decoded = std::make_shared<DecodedNodeTable::Group>(DecodedNodeTable::Group{std::move(read.batch), false});
    decoded->ids_ascending = ids_ascending(decoded->batch);
    const bool window = decoded->batch.num_rows() > 1 || first != r;
    if (window || touched.contains(read.pages_first)) {
      rows.erase(rows.lower_bound(first), rows.lower_bound(first + decoded->batch.num_rows()));
      windows.emplace(first, decoded);
      return DecodedNodeTable::RowRef{GroupPtr(std::move(decoded)), r - first};
    }
    touched.insert(read.pages_first);
    rows.emplace(r, decoded);
    return DecodedNodeTable::RowRef{GroupPtr(std::move(decoded)), 0};
  }
};

}  // namespace

std::optional<DecodedNodeTable::RowRef> DecodedNodeTable::kept_row(size_t g, int64_t r) const {
  if (g < groups_.size() && groups_[g]) return RowRef{groups_[g], r};
  if (g >= windows_.size() || g >= rows_.size() || g >= touched_.size()) return std::nullopt;
  return AloneReads{windows_[g], rows_[g], touched_[g]}.find(r);
}

std::expected<DecodedNodeTable::RowRef, StorageError> DecodedNodeTable::row(size_t g, int64_t r, bool* fresh) const {
  if (fresh) *fresh = false;
  bool alone = false;
  {
    std::lock_guard lock(mu_);
    if (auto found = kept_row(g, r)) return *found;
    if (reads_.size() < group_count()) reads_.resize(group_count());
    alone = reads_[g] < kReadsAloneBeforeWhole;
    if (alone) ++reads_[g];
  }
  if (!alone) {
    auto whole = group(g, fresh);
    if (!whole) return std::unexpected(whole.error());
    return RowRef{std::move(*whole), r};
  }
  return read_alone(g, r, {}, fresh);
}

std::expected<DecodedNodeTable::RowRef, StorageError> DecodedNodeTable::read_alone(
    size_t g, int64_t r, const std::function<bool(int64_t, int64_t)>& whole_too, bool* fresh) const {
  std::vector<std::string_view> columns;
  for (const auto& f : table.schema->fields()) columns.push_back(f.name);
  // A window a row was read alone from before is read whole now.
  auto second_visit = [&](platform::parquet::RowWindow pages) {
    if (whole_too && whole_too(pages.first, pages.count)) return true;
    std::lock_guard lock(mu_);
    return g < touched_.size() && touched_[g].contains(pages.first);
  };
  auto read = nodes::read_node_page_window(table, g, r, columns, second_visit);
  if (!read) return std::unexpected(read.error());
  std::lock_guard lock(mu_);
  // Two callers reading at once read the same rows (windows come from the same page bounds):
  // the first kept wins.
  if (auto found = kept_row(g, r)) return *found;
  if (fresh) *fresh = true;
  if (windows_.size() < group_count()) windows_.resize(group_count());
  if (rows_.size() < group_count()) rows_.resize(group_count());
  if (touched_.size() < group_count()) touched_.resize(group_count());
  return AloneReads{windows_[g], rows_[g], touched_[g]}.keep(std::move(*read), r);
}

std::expected<void, StorageError> DecodedNodeTable::read_rows(size_t g, std::span<const int64_t> rows,
                                                              bool* fresh) const {
  if (fresh) *fresh = false;
  std::vector<int64_t> missing;
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    for (int64_t r : rows) {
      if (!kept_row(g, r)) missing.push_back(r);
    }
    if (missing.empty()) return {};
    if (reads_.size() < group_count()) reads_.resize(group_count());
    whole = reads_[g] + missing.size() > kReadsAloneBeforeWhole;
    if (!whole) reads_[g] += static_cast<uint32_t>(missing.size());
  }
  if (whole) {
    auto decoded = group(g, fresh);
    if (!decoded) return std::unexpected(decoded.error());
    return {};
  }
  for (const int64_t r : missing) {
    {
      std::lock_guard lock(mu_);
      if (kept_row(g, r)) continue;  // in a window read whole for an earlier row of the batch
    }
    // Another row of the batch in the same pages: the window is read whole now, once.
    auto shared = [&](int64_t first, int64_t count) {
      for (auto it = std::ranges::lower_bound(missing, first); it != missing.end() && *it < first + count; ++it) {
        if (*it != r) return true;
      }
      return false;
    };
    bool decoded = false;
    auto read = read_alone(g, r, shared, &decoded);
    if (!read) return std::unexpected(read.error());
    if (fresh && decoded) *fresh = true;
  }
  return {};
}

void DecodedNodeTable::narrow_key(std::span<const std::string_view> columns, std::string& key) {
  key.clear();
  for (std::string_view c : columns) {
    key.append(c);
    key.push_back('\0');
  }
}

DecodedNodeTable::Narrow& DecodedNodeTable::narrow_state(size_t g, const std::string& key) const {
  if (narrow_.size() < group_count()) narrow_.resize(group_count());
  auto& by_list = narrow_[g];
  auto it = by_list.find(key);
  if (it == by_list.end()) it = by_list.emplace(key, Narrow{}).first;
  return it->second;
}

std::optional<DecodedNodeTable::RowRef> DecodedNodeTable::narrow_kept(size_t g, int64_t r, const std::string& key) const {
  if (g < groups_.size() && groups_[g]) return RowRef{groups_[g], r};
  // What a read of every column keeps holds these too.
  if (g < windows_.size() && g < rows_.size() && g < touched_.size()) {
    if (auto whole_row = AloneReads{windows_[g], rows_[g], touched_[g]}.find(r)) return whole_row;
  }
  Narrow& n = narrow_state(g, key);
  if (n.whole) return RowRef{n.whole, r};
  return AloneReads{n.windows, n.rows, n.touched}.find(r);
}

std::expected<std::shared_ptr<const DecodedNodeTable::Group>, StorageError> DecodedNodeTable::narrow_whole(
    size_t g, std::span<const std::string_view> columns, const std::string& key, bool* fresh) const {
  auto decoded = decode_columns(table, g, columns);
  if (!decoded) return std::unexpected(decoded.error());
  std::lock_guard lock(mu_);
  if (g < groups_.size() && groups_[g]) return groups_[g];
  Narrow& n = narrow_state(g, key);
  if (!n.whole) {
    n = Narrow{.reads = n.reads, .whole = std::move(*decoded)};
    if (fresh) *fresh = true;
  }
  return n.whole;
}

std::expected<DecodedNodeTable::RowRef, StorageError> DecodedNodeTable::narrow_row(
    size_t g, int64_t r, std::span<const std::string_view> columns, bool* fresh) const {
  if (fresh) *fresh = false;
  // The list's key, built in a per-thread buffer: a warm read allocates nothing for it.
  thread_local std::string key;
  narrow_key(columns, key);
  // The list's state, made on first use (a whole decode of the group drops it).
  auto narrow = [&]() -> Narrow& { return narrow_state(g, key); };
  auto kept = [&]() { return narrow_kept(g, r, key); };
  bool alone = false;
  {
    std::lock_guard lock(mu_);
    if (auto found = kept()) return *found;
    Narrow& n = narrow();
    alone = n.reads < kReadsAloneBeforeWhole;
    if (alone) ++n.reads;
  }
  if (!alone) {
    auto whole = narrow_whole(g, columns, key, fresh);
    if (!whole) return std::unexpected(whole.error());
    return RowRef{std::move(*whole), r};
  }
  auto second_visit = [&](platform::parquet::RowWindow pages) {
    std::lock_guard lock(mu_);
    return narrow().touched.contains(pages.first);
  };
  auto read = nodes::read_node_page_window(table, g, r, columns, second_visit);
  if (!read) return std::unexpected(read.error());
  std::lock_guard lock(mu_);
  if (auto found = kept()) return *found;
  if (fresh) *fresh = true;
  Narrow& n = narrow();
  return AloneReads{n.windows, n.rows, n.touched}.keep(std::move(*read), r);
}

std::expected<void, StorageError> DecodedNodeTable::read_narrow_rows(size_t g, std::span<const int64_t> rows,
                                                                     std::span<const std::string_view> columns,
                                                                     bool* fresh) const {
  if (fresh) *fresh = false;
  std::string key;
  narrow_key(columns, key);
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    size_t missing = 0;
    for (int64_t r : rows) missing += narrow_kept(g, r, key) ? 0 : 1;
    if (missing == 0) return {};
    whole = narrow_state(g, key).reads + missing > kReadsAloneBeforeWhole;
  }
  if (whole) {
    auto decoded = narrow_whole(g, columns, key, fresh);
    if (!decoded) return std::unexpected(decoded.error());
    return {};
  }
  for (int64_t r : rows) {
    bool decoded = false;
    auto read = narrow_row(g, r, columns, &decoded);
    if (!read) return std::unexpected(read.error());
    if (fresh && decoded) *fresh = true;
  }
  return {};
}

bool DecodedNodeTable::holds_narrow(size_t g, std::span<const std::string_view> columns) const {
  thread_local std::string key;
  narrow_key(columns, key);
  std::lock_guard lock(mu_);
  if (g < groups_.size() && groups_[g]) return true;
  if (g >= narrow_.size()) return false;
  auto it = narrow_[g].find(key);
  return it != narrow_[g].end() && it->second.whole != nullptr;
}

bool DecodedNodeTable::holds_narrow_rows(size_t g, std::span<const int64_t> rows,
                                         std::span<const std::string_view> columns) const {
  thread_local std::string key;
  narrow_key(columns, key);
  std::lock_guard lock(mu_);
  return std::ranges::all_of(rows, [&](int64_t r) { return narrow_kept(g, r, key).has_value(); });
}

std::shared_ptr<const DecodedNodeTable::Group> DecodedNodeTable::kept_ids(size_t g) const {
  std::lock_guard lock(mu_);
  if (g < groups_.size() && groups_[g]) return groups_[g];
  if (g < ids_.size() && ids_[g]) return ids_[g];
  return nullptr;
}

uint64_t DecodedNodeTable::charge_unbuilt_column(const std::string& key, uint64_t rows) const {
  std::lock_guard lock(mu_);
  uint64_t& spent = unbuilt_charges_[key];
  spent = core::saturating_add(spent, rows);
  return spent;
}

std::vector<size_t> DecodedNodeTable::groups_covering(const core::NodeId& id) const {
  const std::vector<nodes::GroupIdRange>& ranges = id_ranges();
  std::vector<size_t> out;
  for (size_t g = 0; g < ranges.size(); ++g) {
    if (ranges[g].may_cover(id)) out.push_back(g);
  }
  return out;
}

const std::vector<nodes::GroupIdRange>& DecodedNodeTable::id_ranges() const {
  std::lock_guard lock(mu_);
  // Set once and never changed: the reference stays good for the table's life.
  if (!ranges_) ranges_ = table.metadata ? nodes::row_group_id_ranges(*table.metadata) : std::vector<nodes::GroupIdRange>{};
  return *ranges_;
}

uint64_t DecodedNodeTable::decoded_weight() const {
  std::lock_guard lock(mu_);
  uint64_t w = 0;
  auto weigh_group = [&](const std::shared_ptr<const Group>& g) {
    if (!g) return;
    w += 64;
    for (const auto& column : g->batch.columns()) w += array_weight(*column);
  };
  for (const auto* kept : {&groups_, &ids_}) {
    for (const auto& g : *kept) weigh_group(g);
  }
  for (const auto* kept : {&windows_, &rows_}) {
    for (const auto& by_row : *kept) {
      for (const auto& [r, g] : by_row) weigh_group(g);
    }
  }
  for (const auto& touched : touched_) w += 48 * touched.size();
  for (const auto& by_list : narrow_) {
    for (const auto& [key, n] : by_list) {
      w += 64 + key.size() + 48 * n.touched.size();
      weigh_group(n.whole);
      for (const auto* kept : {&n.windows, &n.rows}) {
        for (const auto& [r, g] : *kept) weigh_group(g);
      }
    }
  }
  return w;
}

uint64_t SstCache::weigh(const NodeLabelRows& rows) {
  uint64_t w = 64 + sizeof(NodeLabelRows::Row) * rows.rows.size();
  for (const auto& set : rows.label_sets) {
    for (const auto& label : set) w += 64 + label.size();
  }
  return w;
}

uint64_t SstCache::weigh(const NodeLabelColumn& column) {
  uint64_t w = 64;
  for (const auto& v : column.values) {
    w += v ? value_weight(*v) + 8 : sizeof(v);
    // Room for the column's equality index, which may be built while it is cached.
    if (v && (v->get_if<int64_t>() || v->get_if<double>())) w += sizeof(NodeLabelColumn::NumericIndex::value_type);
  }
  return w;
}

std::optional<double> NodeLabelColumn::numeric_key(const core::PropertyValue& v) {
  double key;
  if (const int64_t* n = v.get_if<int64_t>()) key = static_cast<double>(*n);
  else if (const double* d = v.get_if<double>()) key = *d;
  else return std::nullopt;
  if (std::isnan(key)) return std::nullopt;
  return key;
}

const NodeLabelColumn::NumericIndex& NodeLabelColumn::numeric_index() const {
  std::call_once(numeric->built, [this] {
    NumericIndex& index = numeric->index;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      if (auto key = numeric_key(*values[i])) index.emplace_back(*key, static_cast<uint32_t>(i));
    }
    std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    index.shrink_to_fit();
    numeric->ready.store(true, std::memory_order_release);
  });
  return numeric->index;
}

std::span<const std::pair<double, uint32_t>> NodeLabelColumn::numeric_equal(double key) const {
  const NumericIndex& index = numeric_index();
  if (std::isnan(key)) return {};
  auto lo = std::lower_bound(index.begin(), index.end(), key, [](const auto& e, double k) { return e.first < k; });
  auto hi = std::upper_bound(lo, index.end(), key, [](double k, const auto& e) { return k < e.first; });
  return {lo, hi};
}

std::vector<uint32_t> NodeLabelColumn::numeric_positions(double key) const {
  std::vector<uint32_t> out;
  if (std::isnan(key)) return out;
  const bool indexed = numeric->ready.load(std::memory_order_acquire) ||
                       numeric->scans.fetch_add(1, std::memory_order_relaxed) >= kScansBeforeIndex;
  if (indexed) {
    for (const auto& [k, position] : numeric_equal(key)) out.push_back(position);
    std::sort(out.begin(), out.end());
    return out;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    if (auto k = numeric_key(*values[i]); k && *k == key) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

uint64_t SstCache::weigh(const EdgeSstReader& reader) {
  return 256 + reader.object_size() + 8 * reader.cumulative_degrees().capacity();
}

uint64_t SstCache::weigh(const EdgeStreams& streams) {
  auto texts = [](const edges::PropertyTexts& t) {
    uint64_t sum = 0;
    for (const auto& s : t) sum += sizeof(s) + (s ? s->size() : 0);
    return sum;
  };
  uint64_t w = 64;
  if (streams.overflow) w += texts(*streams.overflow);
  for (const auto& p : streams.properties) w += 64 + p.name.size() + texts(p.texts);
  return w;
}

uint64_t SstCache::weigh(const platform::parquet::FileMetadata& metadata) {
  return 4096 + 256 * static_cast<uint64_t>(metadata.num_row_groups()) * (metadata.num_leaves() + 1);
}

}  // namespace velkor::storage
