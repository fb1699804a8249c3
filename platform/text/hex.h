// Hexadecimal digits: the one reading of a hex digit for every text that carries them (UUIDs, JSON
// "\u" escapes, percent-encoded bytes, WAL segment names, YAML "0x" integers).
// ASCII only and independent of the locale; digits of either letter case.
#pragma once

namespace velkor::platform::text {

// The value (0–15) of the hexadecimal digit `c`, or -1 when `c` is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

}  // namespace velkor::platform::text
