#include "platform/text/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

namespace velkor::platform::text {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Positions of the hyphens in the 36-character form and the group lengths between them.
constexpr size_t kHyphens[] = {8, 13, 18, 23};

}  // namespace

std::string uuid_text(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

std::expected<UuidBytes, std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  std::string hex;
  if (body.size() == 36) {
    for (size_t h : kHyphens) {
      if (body[h] != '-') {
        return std::unexpected(fmt::format("invalid group separator at position {}", h + 1));
      }
    }
    for (size_t i = 0; i < 36; ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += body[i];
    }
  } else if (body.size() == 32) {
    hex = std::string(body);
  } else {
    return std::unexpected(
        fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
  }
  UuidBytes out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return std::unexpected(fmt::format("invalid character: expected a hexadecimal digit, found `{}`", bad));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

UuidBytes uuid_v4() {
  UuidBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

UuidBytes uuid_v7() {
  UuidBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

}  // namespace velkor::platform::text
