// Short bounds of long strings, for statistics whose size must not follow the size of the
// values they describe. Strings order as unsigned bytes, shorter first on a common prefix: the
// order of Parquet byte-array statistics, and for well-formed UTF-8 the order of code points.
//
// A prefix of a string is never greater than it, so a cut string stays a lower bound. An upper
// bound is a prefix whose last byte (character) that can grow is raised by one and the rest
// dropped: it orders after every string that starts with the prefix. When nothing can grow
// (bytes 0xFF only, or characters U+10FFFF only) there is no short upper bound at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform::text {

// How a string is cut: anywhere (`Bytes`), or at a character boundary after well-formed
// characters only, so that a bound of a text is a text too (`Utf8`).
enum class BoundForm { Bytes, Utf8 };

// `s` itself when it is at most `limit` bytes long, else its longest prefix of at most `limit`
// bytes (for Utf8, of whole well-formed characters). Never greater than `s`.
std::string_view lower_bound_prefix(std::string_view s, std::size_t limit, BoundForm form);

// `s` itself when it is at most `limit` bytes long, else a raised prefix of at most `limit`
// bytes that orders after `s`; none when no such string exists.
std::optional<std::string> upper_bound_prefix(std::string_view s, std::size_t limit, BoundForm form);

}  // namespace velkor::platform::text
