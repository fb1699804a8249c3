#include "platform/text/debug_text.h"

#include <gtest/gtest.h>

namespace velkor::platform::text {
namespace {

TEST(QuotedDebugText, Escapes) {
  struct Case {
    // A std::string, so that the row with an embedded NUL keeps all 5 of its bytes.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"it's", R"("it's")"},
      {"back\\slash", R"("back\\slash")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x07\x1b\x7f", R"("\u{7}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // printable non-ASCII unchanged
      {"e\xcc\x81", R"("e\u{301}")"},                     // combining acute accent
      {"\xe2\x80\x8b", R"("\u{200b}")"},                  // zero-width space (format)
      {"\xc2\xa0", R"("\u{a0}")"},                        // no-break space
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quoted_debug_text(c.in), c.out);
  }
}

TEST(QuotedDebugText, InvalidUtf8BecomesReplacementCharacter) {
  // Both literals break before the `b`: it is a hex digit, and the `\x` escape would otherwise
  // take it in.
  EXPECT_EQ(quoted_debug_text("a\xff"
                              "b"),
            "\"a\xef\xbf\xbd"
            "b\"");
}

}  // namespace
}  // namespace velkor::platform::text
