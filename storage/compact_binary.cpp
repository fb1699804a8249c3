/*
 * Reads length-prefixed byte strings, UTF-8 text and node ids from one input span, moving the
 * shared cursor `pos_` past what it takes. Each read gets its length from `u64()` and checks it
 * against the bytes left before touching them; `text()` builds on `bytes()` and adds the UTF-8
 * check. After an error the cursor is not put back, so a failed read cannot be retried from the
 * same place.
 */
#include "storage/compact_binary.h"

#include <fmt/format.h>

namespace velkor::storage::compact {

namespace {

// Well-formed UTF-8 per RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence needs n + 1 bytes: with n = 2 and two bytes left, 2 <= 2 refuses it before s[i +
    // 2] is read.
    if (s.size() - i <= n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= n; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string Reader::eof(uint64_t wanted) const {
  return fmt::format("unexpected end of input: {} bytes needed at offset {}, {} left", wanted, pos_,
                     in_.size() - pos_);
}

Reader::Result<std::span<const uint8_t>> Reader::bytes() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  // Compares with the bytes left because `pos_ + *len` could wrap for a huge length.
  if (in_.size() - pos_ < *len) return std::unexpected(eof(*len));
  auto out = in_.subspan(pos_, *len);
  pos_ += *len;
  return out;
}

Reader::Result<std::string> Reader::text() {
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  if (!valid_utf8(*b)) return std::unexpected(std::string("invalid UTF-8 in text"));
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Reader::Result<core::NodeId> Reader::node_id() {
  // Kept so that a wrong length is reported at its prefix.
  const size_t at = pos_;
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  if (*len != 16) return std::unexpected(fmt::format("node id length {} at offset {} is not 16", *len, at));
  if (in_.size() - pos_ < 16) return std::unexpected(eof(16));
  auto id = core::NodeId::from_bytes(in_.data() + pos_);
  pos_ += 16;
  return id;
}

}  // namespace velkor::storage::compact
