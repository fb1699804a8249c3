// The quoted debug form of a string, used inside every debug text of the engine.
#pragma once

#include <string>
#include <string_view>

namespace velkor::platform::text {

// Double-quoted, with \t \r \n \\ \" and \0 escaped, and \u{hex} (lower-case, no leading zeros)
// for every other control, non-printable or grapheme-extending code point. Everything else,
// the single quote and printable non-ASCII included, is copied unchanged. Bytes that are not
// valid UTF-8 are written as U+FFFD.
std::string quoted_debug_text(std::string_view utf8);

}  // namespace velkor::platform::text
