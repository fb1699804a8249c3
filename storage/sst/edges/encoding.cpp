// The edge table's primitive encodings. Partner ids are stored split or dense, whichever the
// writer finds smaller for the key: ids whose high halves lie close together (time-ordered ids)
// shrink to small deltas of that half, while scattered ids stay 16 raw bytes. Every decoder here
// is bounded by the bytes present: varints stop at ten bytes, offset reads check the index
// against the body's length before multiplying, and a partner block reserves only what its
// remaining bytes could hold, whatever count it declares.
#include "storage/sst/edges/encoding.h"

#include <algorithm>
#include <cstring>

#include "storage/sst/edges/format.h"
#include "storage/sst/errors.h"

namespace velkor::storage::edges::encoding {

using format::load_le;
using format::append_le;

std::optional<OffsetsWidth> width_for(uint64_t max_value) {
  if (max_value <= 0xFFFFFFull) return OffsetsWidth::W24;
  if (max_value <= 0xFFFFFFFFull) return OffsetsWidth::W32;
  if (max_value <= 0xFFFFFFFFFFull) return OffsetsWidth::W40;
  if (max_value <= kMaxW48) return OffsetsWidth::W48;
  return std::nullopt;
}

std::optional<OffsetsWidth> width_from_bits(uint8_t bits) {
  switch (bits) {
    case 24: return OffsetsWidth::W24;
    case 32: return OffsetsWidth::W32;
    case 40: return OffsetsWidth::W40;
    case 48: return OffsetsWidth::W48;
    default: return std::nullopt;
  }
}

void write_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

size_t varint_len(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::expected<std::pair<uint64_t, size_t>, StorageError> read_varint(std::span<const uint8_t> buf, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos >= buf.size() || buf.size() - pos <= i) return std::unexpected(sst_errors::varint_truncated());
    uint8_t b = buf[pos + i];
    if (i == 9) {
      if ((b & 0x7f) > 1) return std::unexpected(sst_errors::varint_top_byte());
      if (b & 0x80) return std::unexpected(sst_errors::varint_overflow());
    }
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::unexpected(sst_errors::varint_overflow());  // unreachable: byte ten never continues
}

void write_offset(std::vector<uint8_t>& out, uint64_t value, OffsetsWidth w) { append_le(out, value, entry_size(w)); }

std::expected<uint64_t, StorageError> read_offset(std::span<const uint8_t> body, uint64_t index, OffsetsWidth w) {
  uint64_t need = entry_size(w);
  // index × need cannot wrap for any index that could lie inside a body held in memory;
  // indices beyond size / need are refused before the multiplication.
  if (index > body.size() / need || index * need + need > body.size()) {
    uint64_t cursor = index > UINT64_MAX / need ? UINT64_MAX : index * need;
    return std::unexpected(sst_errors::offset_out_of_bounds(cursor, need, body.size()));
  }
  return load_le(body.data() + index * need, need);
}

uint64_t top64(const core::NodeId& id) { return load_le(id.bytes().data(), 8); }
uint64_t bot64(const core::NodeId& id) { return load_le(id.bytes().data() + 8, 8); }

uint64_t split_ids_size(std::span<const core::NodeId> partners) {
  uint64_t total = 0;
  uint64_t prev = 0;
  for (const auto& id : partners) {
    uint64_t t = top64(id);
    total += varint_len(t - prev) + 8;  // the first delta is against 0, i.e. top64 itself
    prev = t;
  }
  return total;
}

void write_partner_block(std::vector<uint8_t>& out, std::span<const core::NodeId> partners, PartnerBlockTag tag) {
  write_varint(out, partners.size());
  out.push_back(static_cast<uint8_t>(tag));
  if (tag == PartnerBlockTag::Dense) {
    for (const auto& id : partners) out.insert(out.end(), id.bytes().begin(), id.bytes().end());
    return;
  }
  uint64_t prev = 0;
  for (const auto& id : partners) {
    uint64_t t = top64(id);
    write_varint(out, t - prev);
    append_le(out, bot64(id), 8);
    prev = t;
  }
}

std::expected<std::pair<std::vector<core::NodeId>, size_t>, StorageError> decode_partner_block(
    std::span<const uint8_t> buf, size_t pos) {
  auto count = read_varint(buf, pos);
  if (!count) return std::unexpected(count.error());
  auto [n, used] = *count;
  size_t cur = pos + used;
  if (cur >= buf.size()) return std::unexpected(sst_errors::partner_missing_tag());
  uint8_t tag = buf[cur++];
  size_t left = buf.size() - cur;
  std::vector<core::NodeId> ids;
  if (tag == static_cast<uint8_t>(PartnerBlockTag::Dense)) {
    if (n > left / 16) {
      if (n > UINT64_MAX / 16) return std::unexpected(sst_errors::partner_count_unfit(n, left));
      return std::unexpected(sst_errors::dense_truncated(16 * n, left));
    }
    ids.reserve(n);
    for (uint64_t j = 0; j < n; ++j) ids.push_back(core::NodeId::from_bytes(buf.data() + cur + 16 * j));
    cur += 16 * n;
  } else if (tag == static_cast<uint8_t>(PartnerBlockTag::Split)) {
    // Every id takes at least 9 bytes (one varint byte and bot64), which bounds both the
    // reservation and the loop: a count beyond the bytes present ends in a truncation error.
    ids.reserve(std::min<uint64_t>(n, left / 9));
    uint64_t prev = 0;
    for (uint64_t j = 0; j < n; ++j) {
      auto d = read_varint(buf, cur);
      if (!d) return std::unexpected(d.error());
      cur += d->second;
      if (buf.size() - cur < 8) {
        return std::unexpected(j == 0 ? sst_errors::split_first_truncated() : sst_errors::split_next_truncated());
      }
      uint64_t t = prev + d->first;
      std::array<uint8_t, 16> b;
      for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
      std::memcpy(b.data() + 8, buf.data() + cur, 8);
      cur += 8;
      ids.emplace_back(b);
      prev = t;
    }
  } else {
    return std::unexpected(sst_errors::unknown_partner_tag(tag));
  }
  return std::pair{std::move(ids), cur - pos};
}

}  // namespace velkor::storage::edges::encoding
