// BloomFilter: the split-block bloom filter over a table's 16-byte keys, and its side-car.
//
// A block is 8 little-endian u32 words (256 bits). A key is hashed with XXH3-64 (seed 0); the
// high 32 bits pick the block by multiply-and-shift, the low 32 bits times eight fixed salts
// pick one bit in each word (the block layout, hashing and salts of Parquet's split-block bloom
// filter). A probe answers "certainly absent" or "may be present".
//
// Side-car object (little-endian; n = block_count; magic "QXBLOOM\0"):
//
//   offset   size  field
//   0        8     magic "QXBLOOM" and one zero byte
//   8        4     format_major, written as the u32 1; readers look at byte 8 only
//   12       1     bits_per_key (10 as written; not checked)
//   13       1     reserved, 0 (not checked)
//   14       2     reserved, 0 (not checked)
//   16       4     block_count n
//   20       8     key_count
//   28       32n   blocks, block 0 first, words 0..7 of each
//   28+32n   8     trailer: XXH3-64 (seed 0) of bytes [0, 28+32n)
//
// Total 36 + 32n bytes. A reader rejects a side-car whose length disagrees with n or whose
// trailer does not match (both `StorageError::Corrupted` at the side-car's path).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/text/uuid.h"
#include "storage/errors.h"
#include "storage/namespace/paths.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

class BloomFilter {
 public:
  using Block = std::array<uint32_t, 8>;

  static constexpr uint8_t kBitsPerKey = 10;
  static constexpr uint64_t kHeaderLen = 28;
  static constexpr uint64_t kTrailerLen = 8;
  // Tables shorter than this carry no filter.
  static constexpr uint64_t kMinTableBytes = 262144;

  // A zeroed filter of `block_count` blocks.
  explicit BloomFilter(uint32_t block_count, uint8_t bits_per_key = kBitsPerKey);
  // The writers' sizing for `key_count` insertions: max(1, ceil(10 × n / 256)) blocks,
  // computed with saturating arithmetic.
  static uint32_t block_count_for(uint64_t key_count);
  static BloomFilter for_keys(uint64_t key_count) { return BloomFilter(block_count_for(key_count)); }

  void insert(std::span<const uint8_t, 16> key);
  // False only when the key was certainly never inserted. A filter without blocks (possible only
  // from a side-car declaring zero blocks) answers true.
  bool might_contain(std::span<const uint8_t, 16> key) const;

  // The side-car body.
  platform::Bytes encode() const;
  // Checks and decodes a side-car; `path` (the side-car's descriptor path) only names it in
  // errors.
  static std::expected<BloomFilter, StorageError> decode(std::string_view path, std::span<const uint8_t> bytes);
  // The same checks; the filter then reads its blocks in place from `bytes` (sharing them, the
  // host being little-endian) instead of copying megabytes into memory of its own, unless the
  // blocks are not aligned for reading in place.
  static std::expected<BloomFilter, StorageError> decode(std::string_view path, const platform::Bytes& bytes);

  std::span<const Block> blocks() const {
    if (stored_.empty()) return blocks_;
    return {reinterpret_cast<const Block*>(stored_.data() + kHeaderLen), (stored_.size() - kHeaderLen - kTrailerLen) / 32};
  }
  uint64_t key_count() const { return key_count_; }
  uint8_t bits_per_key() const { return bits_per_key_; }

 private:
  BloomFilter() = default;
  std::vector<Block> blocks_;
  // A decoded side-car read in place (then `blocks_` is empty and never inserted into).
  platform::Bytes stored_;
  uint64_t key_count_ = 0;
  uint8_t bits_per_key_ = kBitsPerKey;
};

// The descriptor of an encoded side-car stored at `path`: size, counts and trailer hash read
// back from its header and trailer. The encoder's own output always reads back; the caller
// passes only `BloomFilter::encode` results.
BloomDescriptor describe_bloom_sidecar(std::string path, const platform::Bytes& sidecar);

// A side-car ready for upload: its object key, its descriptor (path relative to the namespace
// root) and its body.
struct BloomSidecar {
  std::string key;
  BloomDescriptor descriptor;
  platform::Bytes body;
};

namespace flush {

// The side-car of a level-0 table: file name "<table uuid>-<kind>-<scope>.bloom" (kind
// "nodes", "edges-fwd" or "edges-inv"; scope empty for node tables, the edge type for edge
// tables), key `sst_file(0, name)`, path `sst_path(0, name)`. No filter, no side-car.
std::optional<BloomSidecar> write_bloom_sidecar(const NamespacePaths& paths, const platform::text::UuidBytes& table_id,
                                                std::string_view kind, std::string_view scope,
                                                const std::optional<BloomFilter>& filter);

}  // namespace flush

}  // namespace velkor::storage
