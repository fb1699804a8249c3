// FenceIndex: the sparse index into an edge table's Keys section, present when the table has
// more than 65536 keys.
//
// Body: u32 stride (256 as written), u32 count, then count entries of 24 bytes: the 16-byte key
// with index j × stride and its u64 byte offset inside Keys (key index × 16);
// count = ceil(key_count / stride), body length exactly 8 + 24 × count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/errors.h"

namespace velkor::storage::edges {

struct FenceEntry {
  core::NodeId key;
  uint64_t offset = 0;  // byte offset of the key inside Keys
  friend bool operator==(const FenceEntry&, const FenceEntry&) = default;
};

struct FenceIndex {
  static constexpr uint32_t kStride = 256;
  static constexpr uint64_t kThreshold = 65536;  // more keys than this get an index

  uint32_t stride = kStride;
  std::vector<FenceEntry> entries;

  // Every stride-th key of an ascending key list.
  static FenceIndex build(std::span<const core::NodeId> keys);
  std::vector<uint8_t> encode() const;
  // Checks the body's size against its count; allocates nothing before that check.
  static std::expected<FenceIndex, StorageError> decode(std::span<const uint8_t> body);
  // Every entry must name a whole key inside a Keys body of `keys_len` bytes.
  std::expected<void, StorageError> check_against_keys(uint64_t keys_len) const;

  // The range [begin, end) of key numbers that may hold `key`.
  std::pair<uint64_t, uint64_t> window(const core::NodeId& key, uint64_t key_count) const;
};

}  // namespace velkor::storage::edges
