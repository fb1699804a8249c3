// UTF-8 well-formedness (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// The one decoder of the engine's hand-written text scanners (JSON reader, query lexer, URL
// query decoding).
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::platform::text {

struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD when not valid
  std::size_t length = 0;   // bytes: the sequence, or the maximal invalid subpart (at least 1)
  bool valid = false;
};

// The character that starts the non-empty `s`. When `s` does not start with a well-formed
// sequence, `length` covers the maximal invalid subpart: the lead byte and the continuation
// bytes that could still have completed it (what a lossy decoder replaces by one U+FFFD).
Utf8Char decode_utf8(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace velkor::platform::text
