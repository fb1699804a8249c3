/*
 * Decodes the first character of each row, then checks `is_valid_utf8` against the same bytes, so
 * that the decoder and the validator must agree.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::platform::text {
namespace {

TEST(Utf8, DecodesOneCharacterOrItsMaximalInvalidSubpart) {
  struct Case {
    std::string text;
    bool valid;
    char32_t code_point;
    std::size_t length;
  };
  // The length of an invalid row ends before the first byte that cannot continue it. After ED the
  // limit is 9F, so A0 gives length 1; in E2 82 `z`, 82 fits and `z` does not, giving 2.
  const Case cases[] = {
      {"a", true, U'a', 1},
      {"\xC3\xA9x", true, 0xE9, 2},
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"\x80", false, 0xFFFD, 1},              // continuation byte
      {"\xC0\xAF", false, 0xFFFD, 1},          // overlong lead
      {"\xE0\x80\x80", false, 0xFFFD, 1},      // overlong three-byte form
      {"\xED\xA0\x80", false, 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", false, 0xFFFD, 1},  // above U+10FFFF
      {"\xE2\x82z", false, 0xFFFD, 2},         // cut short by another character
      {"\xF0\x9F\x98", false, 0xFFFD, 3},      // cut short by the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Utf8Char got = decode_utf8(c.text);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    // The cut drops what follows the character, such as the `x` after C3 A9.
    EXPECT_EQ(is_valid_utf8(c.text.substr(0, c.length)), c.valid);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("ok\xC3"));
}

}  // namespace
}  // namespace velkor::platform::text
