// Making note keys. Case is folded one character at a time with ICU's root-locale mapping, without
// context, so a key never depends on the user's locale or on neighbouring letters; ASCII takes a
// fast path, since almost every name is ASCII.
#include "markdown/parse/slug.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>

#include "platform/hash/blake3.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

namespace velkor::markdown::parse {
namespace {

using platform::text::append_utf8;
using platform::text::decode_utf8;
using platform::text::is_white_space;
using platform::text::trim_white_space;

// The full lower-case mapping of one character, taken alone. Lower-casing a one-character string
// with the root locale applies the unconditional special mappings (U+0130) and no context rule:
// a lone capital sigma has no cased letter before it, so it never takes the final form.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  std::array<UChar, 2> src{};
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src.data(), src_len, static_cast<UChar32>(c));
  std::array<UChar, 8> dst{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &status);
  if (U_FAILURE(status) || n > static_cast<int32_t>(dst.size())) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT_UNSAFE(dst.data(), i, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

std::string slugify(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  std::string out;
  out.reserve(s.size());
  bool last_was_separator = false;
  for (size_t i = 0; i < s.size();) {
    const auto ch = decode_utf8(s.substr(i));
    i += ch.length;
    const char32_t c = ch.code_point;  // U+FFFD for an invalid sequence
    if (c == '-' || c == '_' || is_white_space(c)) {
      if (!out.empty() && !last_was_separator) out.push_back('-');
      last_was_separator = true;
      continue;
    }
    append_lower(out, c);
    last_was_separator = false;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::optional<std::string> link_target(std::string_view inner) {
  std::string_view s = inner.substr(0, inner.find('|'));
  s = s.substr(0, s.find('#'));
  s = trim_white_space(s);
  if (s.empty()) return std::nullopt;
  if (const size_t slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  std::string key = slugify(s);
  if (key.empty()) return std::nullopt;
  return key;
}

core::NodeId note_id(std::string_view key) {
  const auto digest = platform::hash::blake3(key);
  return core::NodeId::from_bytes(digest.data());
}

}  // namespace velkor::markdown::parse
