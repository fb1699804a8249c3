// UTF-8 well-formedness (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// The one decoder of the engine's hand-written text scanners (JSON reader, query lexer, URL
// query decoding).
#pragma once

#include <cstddef>
#include <string>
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

// The byte offset of the first ill-formed sequence of `s`, or s.size() when it is valid.
std::size_t first_invalid_utf8(std::string_view s);

// Appends the UTF-8 form of `c` (a scalar value: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// `s` with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace velkor::platform::text
