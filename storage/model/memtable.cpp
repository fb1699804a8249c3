// The memtable's bookkeeping and its checkpoint codec. The memory estimate is kept up to date on
// every insert, so the flush can be triggered on size without walking the map. The checkpoint is
// encoded into a buffer sized exactly beforehand (one allocation, and the size is what the writer
// judges against the limit before building anything), and decoding never reserves from the stored
// entry count, which a damaged object could set to anything.
#include "storage/model/memtable.h"

#include <atomic>
#include <iterator>

namespace velkor::storage {

namespace {

uint64_t key_size(const MemKey& key) {
  if (const auto* e = key.as_edge()) return e->edge_type.size() + 32;
  return 16;
}

uint64_t value_size(const std::optional<platform::Bytes>& value) { return value ? value->size() : 0; }

constexpr uint64_t kEntryOverhead = 24;

}  // namespace

std::shared_ptr<Memtable::Map> Memtable::new_map() {
  return std::make_shared<Map>(Map::allocator_type(std::make_shared<platform::BlockArena>()));
}

Memtable::Map& Memtable::writable() {
  // use_count() is a relaxed load. A snapshot that dropped the last other reference on another
  // thread read the map before its (release) decrement; this fence orders those reads before
  // the edits that follow.
  if (map_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    map_ = std::make_shared<Map>(*map_);  // nodes from an arena of the copy's own
  }
  return *map_;
}

std::optional<MemValue> Memtable::insert(MemKey key, std::optional<platform::Bytes> value, uint64_t lsn,
                                         bool compact) {
  const uint64_t new_size = value_size(value);
  Map& map = writable();
  auto it = map.lower_bound(key);
  if (it != map.end() && it->first == key) {
    approx_bytes_ = approx_bytes_ + new_size - value_size(it->second.value);
    std::optional<MemValue> old(std::in_place);
    std::swap(old->value, it->second.value);
    old->lsn = it->second.lsn;
    old->compact = it->second.compact;
    it->second.value = std::move(value);
    it->second.lsn = lsn;
    it->second.compact = compact;
    return old;
  }
  approx_bytes_ += key_size(key) + new_size + kEntryOverhead;
  map.emplace_hint(it, std::move(key), MemValue{std::move(value), lsn, compact});
  return std::nullopt;
}

Memtable::Map::iterator Memtable::place(Map& map, Map::iterator guess, MemKey&& key,
                                        std::optional<platform::Bytes>&& value, uint64_t lsn, bool compact) {
  const bool fits = (guess == map.end() || !(guess->first < key)) && (guess == map.begin() || std::prev(guess)->first < key);
  if (!fits) guess = map.lower_bound(key);
  const uint64_t new_size = value_size(value);
  if (guess != map.end() && guess->first == key) {
    approx_bytes_ = approx_bytes_ + new_size - value_size(guess->second.value);
    guess->second = MemValue{std::move(value), lsn, compact};
    return std::next(guess);
  }
  approx_bytes_ += key_size(key) + new_size + kEntryOverhead;
  return std::next(map.emplace_hint(guess, std::move(key), MemValue{std::move(value), lsn, compact}));
}

const MemValue* Memtable::find(const MemKey& key) const {
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

uint64_t memtable_checkpoint_size(const Memtable& table) {
  uint64_t size = compact::kU32 + 2 * compact::kU64;
  for (const auto& [key, mv] : table.entries()) {
    size += key.encoded_size() + compact::kU64 + encoded_value_size(mv.value);
  }
  return size;
}

platform::Bytes encode_memtable_checkpoint(const Memtable& table, uint64_t last_lsn) {
  compact::Writer w(static_cast<size_t>(memtable_checkpoint_size(table)));
  w.u32(MemtableCheckpoint::kVersion);
  w.u64(last_lsn);
  w.u64(table.size());
  for (const auto& [key, mv] : table.entries()) {
    key.encode(w);
    w.u64(mv.lsn);
    encode_value(w, mv.value);
  }
  return platform::Bytes(std::move(w).finish());
}

std::expected<MemtableCheckpoint, std::string> decode_memtable_checkpoint(const platform::Bytes& bytes) {
  compact::Reader r(bytes.span());
  MemtableCheckpoint snap;
  auto version = r.u32();
  if (!version) return std::unexpected(version.error());
  auto last_lsn = r.u64();
  if (!last_lsn) return std::unexpected(last_lsn.error());
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  snap.version = *version;
  snap.last_lsn = *last_lsn;
  // Never trust the count for the reservation: each entry takes at least 40 bytes.
  snap.entries.reserve(std::min<uint64_t>(*count, bytes.size() / 40));
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = MemKey::decode(r);
    if (!key) return std::unexpected(key.error());
    auto lsn = r.u64();
    if (!lsn) return std::unexpected(lsn.error());
    auto value = decode_value(r, bytes);
    if (!value) return std::unexpected(value.error());
    snap.entries.push_back(MemtableCheckpointEntry{std::move(*key), *lsn, std::move(*value)});
  }
  return snap;
}

}  // namespace velkor::storage
