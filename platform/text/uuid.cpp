// UUID texts and generation. Two parsers serve two callers: the lenient one reads what standard
// UUID tools write (stored JSON, Cypher values), the strict one takes only the four forms the
// Python API documents and names the first fault. Random bits come from the operating system's
// source through OpenSSL; a failure to get them aborts, since an id drawn from weak randomness
// could collide with another writer's.
#include "platform/text/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/text/hex.h"

namespace velkor::platform::text {

namespace {

// Positions of the hyphens in the 36-character form and the group lengths between them.
constexpr size_t kHyphens[] = {8, 13, 18, 23};

// Bytes of the UTF-8 sequence that starts with `lead` (1 for anything that is not a lead byte):
// enough to show the offending character whole in a diagnostic.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Why `text` is not one of the four strict forms; none when it is one.
std::optional<std::string> strict_form_fault(std::string_view text) {
  std::string_view body = text;
  size_t set_aside = 0;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    set_aside = 1;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    set_aside = 9;
  }
  size_t chars = set_aside;  // characters before `i`, the set-aside prefix included
  size_t hyphens = 0;
  for (size_t i = 0; i < body.size();) {
    const size_t len = utf8_length(static_cast<unsigned char>(body[i]));
    ++chars;
    if (body[i] == '-') {
      ++hyphens;
    } else if (!is_hex_digit(body[i])) {
      return fmt::format("invalid character: found `{}` at {}", body.substr(i, len), chars);
    }
    i += len;
  }
  if (hyphens == 0 && set_aside == 0) {
    if (text.size() == 32) return std::nullopt;
    return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  static constexpr size_t kLengths[] = {8, 4, 4, 4, 12};
  size_t start = 0;
  for (size_t group = 0; group < 4; ++group) {
    const size_t end = body.find('-', start);
    if (end - start != kLengths[group]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", group, kLengths[group],
                         end - start);
    }
    start = end + 1;
  }
  if (body.size() - start != 12) {
    return fmt::format("invalid group length in group 4: expected 12, found {}", text.size() - 24);
  }
  return std::nullopt;
}

// The value of each byte as a hexadecimal digit, -1 for any other byte.
constexpr std::array<int8_t, 256> kDigitValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(hex_digit_value(static_cast<char>(c)));
  return t;
}();

// Where the 32 digits of the hyphenated form stand.
constexpr std::array<uint8_t, 32> kDigitAt = [] {
  std::array<uint8_t, 32> at{};
  uint8_t n = 0;
  for (uint8_t i = 0; i < 36; ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) at[n++] = i;
  }
  return at;
}();

// The hyphenated form, the one every id of a bulk load comes in, read in one pass. Anything
// else, faults included, is left to the full parsers, which name the fault.
std::optional<UuidBytes> parse_hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  UuidBytes out{};
  int faults = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = kDigitValue[static_cast<unsigned char>(text[kDigitAt[2 * i]])];
    const int lo = kDigitValue[static_cast<unsigned char>(text[kDigitAt[2 * i + 1]])];
    faults |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (faults < 0) return std::nullopt;
  return out;
}

// Fills `b` from the system's random source; aborts when it cannot.
void random_bytes(UuidBytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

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
  if (auto fast = parse_hyphenated(text)) return *fast;
  std::string_view body = text;
  if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  char hex[32];  // the 32 digits without hyphens; parsed for every id a bulk load stages
  if (body.size() == 36) {
    for (size_t h : kHyphens) {
      if (body[h] != '-') {
        return std::unexpected(fmt::format("invalid group separator at position {}", h + 1));
      }
    }
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex[n++] = body[i];
    }
  } else if (body.size() == 32) {
    body.copy(hex, 32);
  } else {
    return std::unexpected(
        fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
  }
  UuidBytes out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit_value(hex[2 * i]);
    int lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return std::unexpected(fmt::format("invalid character: expected a hexadecimal digit, found `{}`", bad));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::expected<UuidBytes, std::string> parse_uuid_strict(std::string_view text) {
  if (auto fast = parse_hyphenated(text)) return *fast;
  if (std::optional<std::string> fault = strict_form_fault(text)) return std::unexpected(std::move(*fault));
  return parse_uuid(text);
}

UuidBytes uuid_v4() {
  UuidBytes b{};
  random_bytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

UuidBytes uuid_v7() {
  UuidBytes b{};
  random_bytes(b);
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

}  // namespace velkor::platform::text
