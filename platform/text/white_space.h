// Unicode white space: the one test and trim of every text the engine strips of blanks (the query
// trim functions and conversions, the executor switches, note names and front matter).
//
// White space is the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), never the locale's idea of it.
// Trimming decodes UTF-8 with the one decoder (platform/text/utf8.h) and stops at the first
// character that is not white space; an ill-formed sequence is never white space, so it is kept.
#pragma once

#include <string_view>

namespace velkor::platform::text {

bool is_white_space(char32_t c);

// `s` without leading and trailing white space.
std::string_view trim_white_space(std::string_view s);
// `s` without leading white space.
std::string_view trim_white_space_start(std::string_view s);
// `s` without trailing white space.
std::string_view trim_white_space_end(std::string_view s);

}  // namespace velkor::platform::text
