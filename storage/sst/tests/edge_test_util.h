// Helpers shared by the edge-table tests: ids, records and byte edits at documented offsets.
#pragma once

#include <xxhash.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/edges/writer.h"

namespace velkor::storage::edges_test {

// An id whose big-endian value is `hi:lo`.
inline core::NodeId id(uint64_t hi, uint64_t lo) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[7 - i] = static_cast<uint8_t>(hi >> (8 * i));
    b[15 - i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return core::NodeId(b);
}
// An id from raw bytes 0..7 and 8..15 given as little-endian u64 (top64, bot64).
inline core::NodeId id_le(uint64_t top, uint64_t bot) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(top >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(bot >> (8 * i));
  }
  return core::NodeId(b);
}

inline EdgeSstRecord rec(core::NodeId key, core::NodeId partner, uint64_t lsn, bool tombstone = false,
                         size_t declared = 0) {
  EdgeSstRecord r;
  r.key = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  r.properties.resize(declared);
  return r;
}

inline uint64_t get_le(const std::vector<uint8_t>& v, size_t at, size_t n) {
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= uint64_t{v[at + i]} << (8 * i);
  return x;
}
inline void put_le(std::vector<uint8_t>& v, size_t at, uint64_t x, size_t n) {
  for (size_t i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

inline size_t footer_start(const std::vector<uint8_t>& v) { return v.size() - get_le(v, v.size() - 12, 4); }
inline size_t tail_start(const std::vector<uint8_t>& v) { return v.size() - 105; }
// Position of the i-th section entry, for tables whose first i entries have empty names.
inline size_t entry_at(const std::vector<uint8_t>& v, size_t i) { return footer_start(v) + 29 * i; }

// Recomputes the footer hash over [len − footer_len, len − 20) after an edit.
inline void rehash_footer(std::vector<uint8_t>& v) {
  size_t start = footer_start(v);
  put_le(v, v.size() - 20, XXH3_64bits(v.data() + start, v.size() - 20 - start), 8);
}
// Recomputes the body hash of entry i (empty names before it) and then the footer hash.
inline void rehash_section(std::vector<uint8_t>& v, size_t i) {
  size_t e = entry_at(v, i);
  uint64_t off = get_le(v, e + 2, 8), len = get_le(v, e + 10, 8);
  put_le(v, e + 20, XXH3_64bits(v.data() + off, len), 8);
  rehash_footer(v);
}

}  // namespace velkor::storage::edges_test
