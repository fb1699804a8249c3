#include "platform/text/white_space.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velkor::platform::text {
namespace {

TEST(WhiteSpace, IsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  // Separators and controls that are not White_Space: information separators, zero width space,
  // the byte order mark, U+180E (white space only before Unicode 6.3).
  for (char32_t c : {U'\x1C', U'\x1F', U'\0', U'x', U'\u200B', U'\uFEFF', U'\u180E'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
}

// Trimming stops at the first character that is not white space; an ill-formed sequence never is,
// even when its bytes end like a white-space character's.
TEST(WhiteSpace, TrimsWellFormedWhiteSpaceOnly) {
  struct Case {
    std::string_view in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\u3000 a b\u00A0\u2029", "a b", "a b\u00A0\u2029", "\u3000 a b"},
      {"\xE2\x80 x \x80", "\xE2\x80 x \x80", "\xE2\x80 x \x80", "\xE2\x80 x \x80"},
      // A stray continuation byte before an ideographic space (E3 80 80) and a truncated one after.
      {" \x80\xE3\x80\x80", "\x80", "\x80\xE3\x80\x80", " \x80"},
      {"a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80"},
      {"a\xE3\x80 ", "a\xE3\x80", "a\xE3\x80 ", "a\xE3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.both);
    EXPECT_EQ(trim_white_space_start(c.in), c.start);
    EXPECT_EQ(trim_white_space_end(c.in), c.end);
  }
}

}  // namespace
}  // namespace velkor::platform::text
