// Object keys: which texts name an object, and the conversion of a joined text into a key.
//
// A key is a '/'-separated text of one or more segments relative to a store's root. Every back
// end checks each key it is given with `check_key` before it touches anything, so a key built
// from a stored text (a manifest path, a table path, a name inside a file name) can never
// address anything outside the store: on the local-directory store a key is a file path under
// the root, and "..", an absolute path or an embedded NUL would escape or truncate it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/objstore/error.h"

namespace velkor::platform::objstore {

// A valid key: not empty, no leading or trailing '/', no empty segment ("a//b"), no "." or ".."
// segment, no byte below 0x20, no 0x7F and no backslash anywhere.
std::expected<void, PathError> check_key(std::string_view key);

// The conversion from a text to a key: splits at every '/', drops empty segments (so a leading,
// trailing or doubled '/' vanishes), checks every remaining segment as `check_key` does and
// joins them with single '/'. A text with no segment at all is refused.
std::expected<std::string, PathError> key_from_text(std::string_view text);

// A listing prefix: empty, or a text whose part up to its last '/' is a valid key and whose
// rest holds no control character or backslash. A prefix is matched byte-wise, so its last
// part may be any beginning of a segment ("a/b" lists "a/b/c" and "a/bc").
std::expected<void, PathError> check_prefix(std::string_view prefix);

}  // namespace velkor::platform::objstore
