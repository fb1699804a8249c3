// White space by the Unicode property, through ICU's table so that it follows the Unicode version
// the rest of the text handling (case mapping, categories) uses. ASCII is answered without the
// table: it is almost every character the callers see.
#include "platform/text/white_space.h"

#include <unicode/uchar.h>

#include <cstddef>

#include "platform/text/utf8.h"

namespace velkor::platform::text {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space_start(std::string_view s) {
  while (!s.empty()) {
    const Utf8Char ch = decode_utf8(s);
    if (!ch.valid || !is_white_space(ch.code_point)) break;
    s.remove_prefix(ch.length);
  }
  return s;
}

std::string_view trim_white_space_end(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte (at most four
    // back). A forward decode starts a sequence at every such byte too, so both split the tail
    // alike; an ill-formed tail is not white space and stops the trim.
    std::size_t back = 1;
    while (back < s.size() && back < 4 && (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80) ++back;
    const Utf8Char ch = decode_utf8(s.substr(s.size() - back));
    if (!ch.valid || ch.length != back || !is_white_space(ch.code_point)) break;
    s.remove_suffix(back);
  }
  return s;
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

}  // namespace velkor::platform::text
