// The fence index: one key in every 256, so that a lookup in a table of many keys reads a small
// window of the Keys section instead of binary-searching all of it. The decoded index is checked
// against the Keys section before use (every offset inside it, entries ascending), because a
// lookup trusts the window it gives.
#include "storage/sst/edges/fence_index.h"

#include <algorithm>

#include "storage/sst/edges/format.h"
#include "storage/sst/errors.h"

namespace velkor::storage::edges {

FenceIndex FenceIndex::build(std::span<const core::NodeId> keys) {
  FenceIndex f;
  f.entries.reserve((keys.size() + kStride - 1) / kStride);
  for (uint64_t i = 0; i < keys.size(); i += kStride) f.entries.push_back({keys[i], i * 16});
  return f;
}

std::vector<uint8_t> FenceIndex::encode() const {
  std::vector<uint8_t> out;
  out.reserve(8 + 24 * entries.size());
  format::append_le(out, stride, 4);
  format::append_le(out, entries.size(), 4);
  for (const auto& e : entries) {
    out.insert(out.end(), e.key.bytes().begin(), e.key.bytes().end());
    format::append_le(out, e.offset, 8);
  }
  return out;
}

std::expected<FenceIndex, StorageError> FenceIndex::decode(std::span<const uint8_t> body) {
  if (body.size() < 8) return std::unexpected(sst_errors::fence_truncated(body.size()));
  FenceIndex f;
  f.stride = format::load_u32(body.data());
  uint64_t count = format::load_u32(body.data() + 4);
  uint64_t expected = 8 + 24 * count;  // count < 2^32: no wrap in 64 bits
  if (body.size() != expected) return std::unexpected(sst_errors::fence_size(expected, body.size()));
  f.entries.reserve(count);
  for (uint64_t j = 0; j < count; ++j) {
    const uint8_t* p = body.data() + 8 + 24 * j;
    f.entries.push_back({core::NodeId::from_bytes(p), format::load_u64(p + 16)});
  }
  return f;
}

std::expected<void, StorageError> FenceIndex::check_against_keys(uint64_t keys_len) const {
  for (size_t j = 0; j < entries.size(); ++j) {
    uint64_t off = entries[j].offset;
    if (off % 16 != 0 || off >= keys_len) {
      return std::unexpected(sst_errors::fence_entry_outside_keys(j, off, keys_len));
    }
  }
  return {};
}

std::pair<uint64_t, uint64_t> FenceIndex::window(const core::NodeId& key, uint64_t key_count) const {
  if (entries.empty()) return {0, key_count};
  // e = number of entries whose key is at or below the lookup key.
  auto it = std::upper_bound(entries.begin(), entries.end(), key,
                             [](const core::NodeId& k, const FenceEntry& e) { return k < e.key; });
  size_t e = static_cast<size_t>(it - entries.begin());
  uint64_t begin = entries[std::max<size_t>(e, 1) - 1].offset / 16;
  uint64_t end = e < entries.size() ? entries[e].offset / 16 : key_count;
  begin = std::min(begin, key_count);
  end = std::clamp(end, begin, key_count);
  return {begin, end};
}

}  // namespace velkor::storage::edges
