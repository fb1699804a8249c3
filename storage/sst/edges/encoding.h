// Low-level encodings of the edge-table format: LEB128 varints, fixed-width Offsets entries and
// partner blocks.
//
// LEB128 (unsigned, at most 10 bytes): seven value bits per byte, lowest group first, bit 7 set
// on every byte but the last; the tenth byte may hold only value bit 63 and must not continue.
//
// Offsets entries are little-endian, 3 to 6 bytes wide (`OffsetsWidth` code 0..3, stored as
// offsets_bits = 24 + 8 × code).
//
// Partner block: LEB128 count, one tag byte, then the ids:
//   0x10 Dense: count × 16 raw id bytes, ascending (big-endian order).
//   0x01 Split: each id as top64 = bytes 0..7 read little-endian and bot64 = bytes 8..15 read
//        little-endian; the first id as LEB128(top64) + bot64 (8 LE bytes), every further id
//        as LEB128(top64 − previous top64, wrapping mod 2^64) + bot64. Because ids are ordered
//        big-endian while top64 is read little-endian, the deltas wrap routinely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/errors.h"

namespace velkor::storage::edges::encoding {

// Stored values; never renumber.
enum class PartnerBlockTag : uint8_t { Split = 0x01, Dense = 0x10 };
enum class OffsetsWidth : uint8_t { W24 = 0, W32 = 1, W40 = 2, W48 = 3 };

inline constexpr uint64_t kMaxW48 = 0xFFFFFFFFFFFFull;

inline size_t entry_size(OffsetsWidth w) { return static_cast<size_t>(w) + 3; }
inline uint8_t offsets_bits(OffsetsWidth w) { return static_cast<uint8_t>(24 + 8 * static_cast<uint8_t>(w)); }
// The narrowest width that holds `max_value`; none above 2^48 − 1.
std::optional<OffsetsWidth> width_for(uint64_t max_value);
std::optional<OffsetsWidth> width_from_bits(uint8_t bits);

void write_varint(std::vector<uint8_t>& out, uint64_t value);
size_t varint_len(uint64_t value);
// (value, bytes used).
std::expected<std::pair<uint64_t, size_t>, StorageError> read_varint(std::span<const uint8_t> buf, size_t pos);

void write_offset(std::vector<uint8_t>& out, uint64_t value, OffsetsWidth w);
// Entry `index` of an Offsets body; an entry past the body is an invariant error.
std::expected<uint64_t, StorageError> read_offset(std::span<const uint8_t> body, uint64_t index, OffsetsWidth w);
// The same entry of a body known to hold it (index < body.size() / entry_size(w)), unchecked:
// for loops that checked every index they read at once.
inline uint64_t offset_in(std::span<const uint8_t> body, uint64_t index, OffsetsWidth w) {
  const size_t need = entry_size(w);
  const uint8_t* p = body.data() + index * need;
  uint64_t v = 0;
  for (size_t b = 0; b < need; ++b) v |= uint64_t{p[b]} << (8 * b);
  return v;
}

uint64_t top64(const core::NodeId& id);
uint64_t bot64(const core::NodeId& id);

// Bytes of the ids of a Split block (count and tag excluded).
uint64_t split_ids_size(std::span<const core::NodeId> partners);
void write_partner_block(std::vector<uint8_t>& out, std::span<const core::NodeId> partners, PartnerBlockTag tag);

// (partner ids, bytes consumed from the count's first byte). Never allocates beyond what the
// remaining bytes can hold.
std::expected<std::pair<std::vector<core::NodeId>, size_t>, StorageError> decode_partner_block(
    std::span<const uint8_t> buf, size_t pos);

}  // namespace velkor::storage::edges::encoding
