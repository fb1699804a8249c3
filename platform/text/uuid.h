// UUID text forms and generation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::platform::text {

using UuidBytes = std::array<uint8_t, 16>;

// The 36-character hyphenated form in lower-case hex (8-4-4-4-12), first byte first.
std::string uuid_text(const UuidBytes& bytes);

// Accepts the hyphenated form, the 32-digit simple form, the braced form and the "urn:uuid:"
// form, in either letter case. The error is a description of the fault.
std::expected<UuidBytes, std::string> parse_uuid(std::string_view text);

// The four forms exactly, as the Python API takes ids: simple (32 digits), hyphenated (36),
// braced (38) and URN (45, the prefix "urn:uuid:" in lower case only); digits in either case,
// nothing around them. The error is one diagnostic, from the first of these tests that fails,
// scanning after a leading "{" with a trailing "}", or a leading "urn:uuid:", is set aside:
//   a character neither a hex digit nor "-"  "invalid character: found `{}` at {}" (1-based
//                                            character position in the whole text)
//   no "-" and nothing set aside             "invalid length: expected length 32 for simple format, found {}"
//   not four "-"                             "invalid group count: expected 5, found {}"
//   a group of the wrong length              "invalid group length in group {}: expected {}, found {}"
//                                            (group 4: the text's length minus 24)
std::expected<UuidBytes, std::string> parse_uuid_strict(std::string_view text);

// A random (version 4) UUID from the operating system's random source.
UuidBytes uuid_v4();

// A time-ordered (version 7) UUID: the Unix time in milliseconds in the first 48 bits (big-endian),
// then the version, 12 random bits, the variant and 62 random bits.
UuidBytes uuid_v7();

}  // namespace velkor::platform::text
