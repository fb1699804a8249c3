// EdgeSstReader: an opened, checked edge table (layout in format.h), immutable after `open`
// and shared between snapshots and threads.
//
// `open` checks the header, the footer (hash, section table bounds, order and overlap), the
// lengths of the Keys, Lsns and Tombstones bodies against the tail's counts, the fence index
// against Keys, and the Offsets and Partners bodies (hashes and one varint per key) to build
// the cumulative degrees. Every other body's XXH3-64 is checked on its first access; a body
// that passed is remembered as verified (the table's bytes are immutable), so later accesses
// skip the hash while a bad body fails every access. A damaged
// table gives `StorageError::Corrupted` at "<edges>" (lower decoding faults `Invariant`); no
// read goes past the bytes present and nothing is allocated from an unchecked count.
//
// A table is opened from its bytes (`open`) or read by ranges (`open_ranged`): then open reads
// the footer and the bodies it checks (Keys, Offsets, Partners, the fence index, with the header
// before them) together with the Lsns and Tombstones bodies every lookup reads, and every other
// body (the property streams) is fetched by a ranged get on its first access, through the
// object's block source kept with the reader. A body is fetched once (under the reader's fetch
// lock; the fast path is one flag), then served like a body of a whole table: a damaged one
// fails every access, the others serve. A failed fetch is that access's error (the store's,
// unmapped) and the next access asks again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "platform/bytes/bytes.h"
#include "storage/errors.h"
#include "storage/namespace/block_source.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/property_stream.h"

namespace velkor::storage {

// The partners of one key, in ascending order, with their rows' LSNs and tombstone flags. The
// key's rows are first_row .. first_row + partners.size() − 1 (how property streams are
// indexed).
struct EdgeSstLookup {
  std::vector<core::NodeId> partners;
  std::vector<uint64_t> lsns;
  std::vector<bool> tombstones;
  uint64_t first_row = 0;
};

struct EdgeSstRow {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
  friend bool operator==(const EdgeSstRow&, const EdgeSstRow&) = default;
};

class EdgeSstReader {
 public:
  // `max_stream_bytes` caps what one property stream may decompress to. No call of the reader
  // lets an exception out: memory running out is an error value.
  static std::expected<EdgeSstReader, StorageError> open(platform::Bytes bytes,
                                                         uint64_t max_stream_bytes = edges::kMaxPropertyStreamBytes);
  // The table behind `source` (whose size is the object's as the catalogue lists it), read by
  // ranges: the last `kEndPrefetch` bytes (a second get for a longer footer), then one request
  // for the header and the bodies from Keys to the fence index. A store whose answer names another size
  // than `source->size()` is refused. The checks and their errors are `open`'s; a caller that
  // wants `open`'s exact refusal of a damaged or missing object reads it whole on any error.
  static std::expected<EdgeSstReader, StorageError> open_ranged(
      std::shared_ptr<ObjectBlockSource> source, uint64_t max_stream_bytes = edges::kMaxPropertyStreamBytes);
  static constexpr uint64_t kEndPrefetch = 65536;

  // The body of the first section of `kind`, after its XXH3-64 check.
  std::expected<std::span<const uint8_t>, StorageError> section(edges::format::SectionKind kind) const;

  // None when the key is not in the table (keys outside [min_key, max_key] touch no section).
  std::expected<std::optional<EdgeSstLookup>, StorageError> lookup(const core::NodeId& key) const;
  // Every edge in row order.
  std::expected<std::vector<EdgeSstRow>, StorageError> decode_all() const;
  // The same edges handed to `visit` a key at a time in row order, without building a row each:
  // the key, its partners as stored, and per partner its row's LSN and tombstone flag (1 or 0).
  // The spans live only during the call. The first error ends the visit (the keys before it
  // were visited) and is decode_all's.
  using KeyVisitor = std::function<void(const core::NodeId& key, std::span<const core::NodeId> partners,
                                        std::span<const uint64_t> lsns, std::span<const uint8_t> tombstones)>;
  std::expected<void, StorageError> visit_keys(const KeyVisitor& visit) const;
  // The texts of the named stream, one per row; none when the table has no such stream.
  std::expected<std::optional<edges::PropertyTexts>, StorageError> read_property_stream(std::string_view name) const;
  // The streams of the names that have one, in the list's order; the first error ends the call.
  std::expected<std::vector<std::pair<std::string, edges::PropertyTexts>>, StorageError> read_property_streams(
      std::span<const std::string> names) const;

  const std::vector<edges::format::SectionEntry>& sections() const { return sections_; }
  const edges::format::EdgeSstHeader& header() const { return header_; }
  uint64_t key_count() const { return tail_.key_count; }
  uint64_t edge_count() const { return tail_.edge_count; }
  const core::NodeId& min_key() const { return tail_.min_key; }
  const core::NodeId& max_key() const { return tail_.max_key; }
  uint64_t min_lsn() const { return tail_.min_lsn; }
  uint64_t max_lsn() const { return tail_.max_lsn; }
  uint64_t schema_version_min() const { return tail_.schema_version_min; }
  uint64_t schema_version_max() const { return tail_.schema_version_max; }
  const std::vector<uint64_t>& cumulative_degrees() const { return cum_; }
  const std::optional<edges::FenceIndex>& fence_index() const { return fence_; }
  edges::encoding::OffsetsWidth offsets_width() const { return width_; }
  // The object's length: what the reader holds at most (a table read by ranges holds what its
  // accesses fetched so far).
  uint64_t object_size() const { return object_size_; }
  // Whether the bodies come from a block source (`open_ranged`).
  bool ranged() const { return lazy_ != nullptr; }

 private:
  EdgeSstReader() = default;
  static std::expected<EdgeSstReader, StorageError> open_unguarded(platform::Bytes bytes);
  static std::expected<EdgeSstReader, StorageError> open_ranged_unguarded(std::shared_ptr<ObjectBlockSource> source);
  // The checks of open past the header and the footer (the reader's header_, tail_, sections_
  // and body source are set).
  static std::expected<EdgeSstReader, StorageError> check_opened(EdgeSstReader r);
  std::expected<std::optional<EdgeSstLookup>, StorageError> lookup_unguarded(const core::NodeId& key) const;
  std::expected<void, StorageError> visit_keys_unguarded(const KeyVisitor& visit) const;
  std::expected<std::vector<std::pair<std::string, edges::PropertyTexts>>, StorageError>
  read_property_streams_unguarded(std::span<const std::string> names) const;
  const edges::format::SectionEntry* first_of(edges::format::SectionKind kind) const;
  // The stored body of sections_[i], unchecked: a slice of the table, or fetched on first use.
  std::expected<std::span<const uint8_t>, StorageError> body_span(size_t i) const;
  // The same body as a handle that keeps its bytes alive.
  std::expected<platform::Bytes, StorageError> body(size_t i) const;
  // The body of sections_[i], its hash checked unless an earlier access verified it.
  std::expected<std::span<const uint8_t>, StorageError> verified_body(size_t i) const;
  struct RowFlags {
    std::vector<uint64_t> lsns;
    std::vector<bool> tombstones;
  };
  // LSNs and tombstone flags of rows [first, first + n); rows outside the table are corrupt.
  std::expected<RowFlags, StorageError> rows_of(uint64_t first, uint64_t n) const;

  // The bodies of a table read by ranges. `ready[i]` is set (release) once `bodies[i]` holds
  // section i's bytes; the fetch of a missing body runs under `fetch_mu`, so it happens once.
  struct LazyBodies {
    std::shared_ptr<ObjectBlockSource> source;
    std::mutex fetch_mu;
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::vector<platform::Bytes> bodies;  // written under fetch_mu before ready[i]
  };

  platform::Bytes bytes_;                 // the whole table (`open`); empty when read by ranges
  std::shared_ptr<LazyBodies> lazy_;      // null unless read by ranges; shared by copies
  uint64_t object_size_ = 0;
  edges::format::EdgeSstHeader header_;
  edges::format::FixedTail tail_;
  std::vector<edges::format::SectionEntry> sections_;
  std::optional<edges::FenceIndex> fence_;
  edges::encoding::OffsetsWidth width_ = edges::encoding::OffsetsWidth::W24;
  std::vector<uint64_t> cum_;
  // One flag per section: set once its hash matched. Shared by copies (same bytes); atomic, as
  // one reader serves many threads.
  std::shared_ptr<std::atomic<bool>[]> verified_;
  uint64_t max_stream_bytes_ = edges::kMaxPropertyStreamBytes;
};

}  // namespace velkor::storage
