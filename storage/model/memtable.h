// Memtable: the writer's ordered in-memory table of the newest committed version of every key
// since the last flush, and its checkpoint: an image of the memtable stored at the key
// "memtable_snapshot.bin" every so many commits, so that opening a session replays only the log
// written after it. ("Snapshot" in code means the read view, storage/read/snapshot.h; the stored
// key keeps its name.)
//
// Binary form of the checkpoint object (stored, never renumber; compact serialiser, little-endian,
// no padding):
//
//   u32 version        always written as 1; a reader ignores a decodable checkpoint of another version
//   u64 last_lsn       LSN of the last mutation of the commit that wrote the image
//   u64 entry count
//   per entry, in key order:
//     key              MemKey (see log_entry.h)
//     u64 lsn
//     value            Put: u32 0, u64 N, N record bytes; Tombstone: u32 1
//
// Note the LSN comes before the value here, after it in a WalEntry. An empty table gives 20
// bytes. The object is the only one the engine overwrites in place; a torn or undecodable image
// fails session open rather than being skipped, because skipping it would replay from a floor
// the WAL no longer covers. Neither side goes past kMaxCheckpointBytes: the writer skips a larger
// image, and a reader refuses a larger object as damage without reading it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes/block_arena.h"
#include "platform/bytes/bytes.h"
#include "storage/wal/log_entry.h"

namespace velkor::storage {

// The value of a memtable entry: the record JSON of a put (absent for a tombstone) and its LSN.
// `compact` marks a record this process staged from its own encoder, in the exact form
// `to_json` writes, which the flush takes apart without parsing it (compact_node_parts);
// records read back from a log or a memtable image never carry it.
struct MemValue {
  std::optional<platform::Bytes> value;
  uint64_t lsn = 0;
  bool compact = false;
  bool is_tombstone() const { return !value.has_value(); }
};

// The map is held once and shared with the snapshots that read it: `shared()` hands it out, and
// an insert while any snapshot still holds it first copies it (record buffers shared), so a
// snapshot's map never changes under it. With no snapshot holding it, a commit edits it in place.
// Callers must not insert while another thread may take `shared()` (the session's owner keeps
// staging, commit and snapshot construction apart).
//
// The map's nodes come from an arena of its own (platform/bytes/block_arena.h), released whole
// when the map goes, whoever drops it last. A copy made for a commit beside a snapshot gets a
// fresh arena, so the old copy's blocks go with the last snapshot that reads it, and the two
// maps may be dropped on different threads. A commit replaces a key's value in place and never
// erases a node, so a session of overwrites keeps the arena at the size of its distinct keys.
// (Maps built otherwise, like the writer's pending overlay, take their nodes from the heap.)
class Memtable {
 public:
  using Map = std::map<MemKey, MemValue, std::less<MemKey>, platform::ArenaAllocator<std::pair<const MemKey, MemValue>>>;

  Memtable() : map_(new_map()) {}
  Memtable(Memtable&& other) noexcept : map_(std::exchange(other.map_, new_map())),
                                        approx_bytes_(std::exchange(other.approx_bytes_, 0)) {}
  Memtable& operator=(Memtable&& other) noexcept {
    std::swap(map_, other.map_);
    std::swap(approx_bytes_, other.approx_bytes_);
    return *this;
  }

  // Stores the new version whatever the LSNs; returns the previous one. Callers insert in LSN
  // order (commit in staging order, recovery in log order).
  std::optional<MemValue> insert(MemKey key, std::optional<platform::Bytes> value, uint64_t lsn,
                                 bool compact = false);

  // Applies a batch (elements with `key`, `value`, `lsn` and `compact`, moved from) with the
  // outcome of inserting its elements one by one in the order given, so a key given twice keeps
  // the later value. The elements go in in key order, each placed beside the one before, so a
  // batch of neighbouring keys costs about one search of the map, not one per element.
  template <typename Entry>
  void insert_batch(std::vector<Entry>& batch) {
    std::vector<size_t> order(batch.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A bulk load's batches mostly come in key order already: then the list is its own order.
    const bool in_order =
        std::is_sorted(batch.begin(), batch.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (!in_order) {
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return batch[a].key < batch[b].key; });
    }
    Map& map = writable();
    Map::iterator guess = map.end();
    for (size_t i : order) {
      Entry& e = batch[i];
      guess = place(map, guess, std::move(e.key), std::move(e.value), e.lsn, e.compact);
    }
  }

  const MemValue* find(const MemKey& key) const;
  const Map& entries() const { return *map_; }
  // The map as it is now, for snapshots: it never changes while they hold it.
  std::shared_ptr<const Map> shared() const { return map_; }
  size_t size() const { return map_->size(); }
  bool empty() const { return map_->empty(); }
  // Running estimate of the memory the entries hold: per key 16 (node) or edge-type length + 32
  // (edge), plus the record length, plus 24.
  uint64_t approx_bytes() const { return approx_bytes_; }

 private:
  // An empty map with an arena of its own.
  static std::shared_ptr<Map> new_map();
  // The map to edit: the held one when nobody else holds it, else a fresh copy of it.
  Map& writable();
  // Stores the version in `map`, taking `guess` as the first entry not below `key` when it is,
  // and searching otherwise; returns the entry after the stored one (the next guess).
  Map::iterator place(Map& map, Map::iterator guess, MemKey&& key, std::optional<platform::Bytes>&& value,
                      uint64_t lsn, bool compact);

  std::shared_ptr<Map> map_;
  uint64_t approx_bytes_ = 0;
};

// The read-only memtable map that snapshots read; replaced, never changed.
using SharedMemtable = std::shared_ptr<const Memtable::Map>;

struct MemtableCheckpointEntry {
  MemKey key;
  uint64_t lsn = 0;
  std::optional<platform::Bytes> value;
};

// The largest checkpoint object written or read, as for WAL segments and manifest bodies.
inline constexpr uint64_t kMaxCheckpointBytes = uint64_t{1} << 32;

struct MemtableCheckpoint {
  static constexpr uint32_t kVersion = 1;
  uint32_t version = kVersion;
  uint64_t last_lsn = 0;
  std::vector<MemtableCheckpointEntry> entries;
};

// The size in bytes of `table`'s checkpoint image, found without building it.
uint64_t memtable_checkpoint_size(const Memtable& table);
// The image of `table` as of the commit whose last LSN is `last_lsn`, sized exactly. Cannot fail.
platform::Bytes encode_memtable_checkpoint(const Memtable& table, uint64_t last_lsn);
// Decodes the whole object; the version is not judged here. Record bytes share `bytes`.
std::expected<MemtableCheckpoint, std::string> decode_memtable_checkpoint(const platform::Bytes& bytes);

}  // namespace velkor::storage
