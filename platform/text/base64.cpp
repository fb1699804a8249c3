// Base64 with a strict decoder: it accepts exactly what the encoder writes (canonical padding,
// zero unused bits, no whitespace), so every stored key has one text and a text that differs by a
// bit is refused instead of decoding to the same bytes. A lookup table built at compile time
// maps symbols, with one value marking bytes that are not symbols.
#include "platform/text/base64.h"

#include <fmt/format.h>

#include <array>

namespace velkor::platform::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(size_t offset, char c) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<uint8_t>(c), offset);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The text is read as whole quads up to its last (possibly partial or padded) group, which is
// checked on its own: padding may only close it, and only in canonical length.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view in) {
  const size_t len = in.size();
  const size_t rem = len % 4;
  // A lone trailing symbol outside the alphabet is reported as such rather than as a length.
  if (rem == 1 && in.back() != kPad && kTable[static_cast<uint8_t>(in.back())] == kInvalid) {
    return std::unexpected(invalid_symbol(len - 1, in.back()));
  }
  size_t body = len - rem;
  if (rem == 0) body = len >= 4 ? len - 4 : 0;

  std::vector<uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t m = kTable[static_cast<uint8_t>(in[i + k])];
      if (m == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
      v = v << 6 | m;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }

  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t morsel_count = 0;
  size_t pad_count = 0;
  size_t first_pad = 0;
  char last_symbol = 0;
  for (size_t i = body; i < len; ++i) {
    char c = in[i];
    if (c == kPad) {
      if (i - body < 2) return std::unexpected(invalid_symbol(pad_count > 0 ? first_pad : i, c));
      if (pad_count == 0) first_pad = i;
      ++pad_count;
      continue;
    }
    if (pad_count > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    uint8_t m = kTable[static_cast<uint8_t>(c)];
    if (m == kInvalid) return std::unexpected(invalid_symbol(i, c));
    last_symbol = c;
    morsels[morsel_count++] = m;
  }
  if (len > 0 && morsel_count < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body + morsel_count));
  }
  if ((pad_count + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  uint32_t v = uint32_t{morsels[0]} << 26 | uint32_t{morsels[1]} << 20 | uint32_t{morsels[2]} << 14 |
               uint32_t{morsels[3]} << 8;
  size_t tail_bytes = morsel_count * 6 / 8;
  uint32_t unused = tail_bytes == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (tail_bytes * 8);
  if (morsel_count > 0 && (v & unused) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(last_symbol),
                                       body + morsel_count - 1));
  }
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
  return out;
}

}  // namespace velkor::platform::text
