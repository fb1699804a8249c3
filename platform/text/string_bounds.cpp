// Short string bounds. A text's upper bound keeps three bytes of room below the limit: the
// raised character may need more bytes than the one it replaces (U+007F becomes U+0080).
#include "platform/text/string_bounds.h"

#include <utility>
#include <vector>

#include "platform/text/utf8.h"

namespace velkor::platform::text {

namespace {

// The byte length of the longest prefix of `text` that ends at a character boundary, holds
// only well-formed characters and is at most `limit` bytes long.
std::size_t text_prefix_length(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  while (at < text.size()) {
    Utf8Char c = decode_utf8(text.substr(at));
    if (!c.valid || at + c.length > limit) break;
    at += c.length;
  }
  return at;
}

// The shortest text after every text that starts with `prefix` (well-formed): the last
// character below U+10FFFF raised by one (past the surrogates), the rest dropped.
std::optional<std::string> raise_text(std::string_view prefix) {
  std::vector<std::pair<std::size_t, char32_t>> chars;  // start, code point
  for (std::size_t at = 0; at < prefix.size();) {
    Utf8Char c = decode_utf8(prefix.substr(at));
    chars.emplace_back(at, c.code_point);
    at += c.length;
  }
  for (std::size_t i = chars.size(); i-- > 0;) {
    char32_t c = chars[i].second;
    if (c >= 0x10FFFF) continue;
    c = c == 0xD7FF ? 0xE000 : c + 1;
    std::string out(prefix.substr(0, chars[i].first));
    append_utf8(out, c);
    return out;
  }
  return std::nullopt;
}

// The same for byte strings: the last byte below 0xFF raised by one.
std::optional<std::string> raise_bytes(std::string_view prefix) {
  for (std::size_t i = prefix.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(prefix[i]);
    if (b == 0xFF) continue;
    std::string out(prefix.substr(0, i));
    out.push_back(static_cast<char>(b + 1));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string_view lower_bound_prefix(std::string_view s, std::size_t limit, BoundForm form) {
  if (s.size() <= limit) return s;
  return s.substr(0, form == BoundForm::Utf8 ? text_prefix_length(s, limit) : limit);
}

std::optional<std::string> upper_bound_prefix(std::string_view s, std::size_t limit, BoundForm form) {
  if (s.size() <= limit) return std::string(s);
  if (form == BoundForm::Utf8) return raise_text(s.substr(0, text_prefix_length(s, limit < 3 ? 0 : limit - 3)));
  return raise_bytes(s.substr(0, limit));
}

}  // namespace velkor::platform::text
