// Percent-decoding (RFC 3986 §2.1): the one decoder of URL query parameters (the store URI's
// options, the request signer's canonical query) and Markdown link destinations.
//
// Lenient, as browsers are: a "%" not followed by two hexadecimal digits stays as it is. The
// result is raw bytes; a caller that needs text makes it valid UTF-8 itself (`utf8_lossy`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/hex.h"

namespace velkor::platform::text {

// `s` with each "%XY" replaced by the byte 0xXY; with `plus_is_space` (HTML form encoding, the
// query part of a URL) "+" also becomes " ".
inline std::string percent_decode(std::string_view s, bool plus_is_space = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace velkor::platform::text
