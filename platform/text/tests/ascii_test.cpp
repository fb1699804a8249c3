#include <gtest/gtest.h>

#include "platform/text/ascii.h"

namespace velkor::platform::text {
namespace {

TEST(AsciiFold, FoldsAsciiLettersOnly) {
  // Bytes of multi-byte UTF-8 (here "Ä" = C3 84, "İ" = C4 B0) pass through untouched.
  EXPECT_EQ(ascii_lower("MATCH \xC3\x84@Z[`z{"), "match \xC3\x84@z[`z{");
  EXPECT_EQ(ascii_upper('q'), 'Q');
  EXPECT_EQ(ascii_upper('{'), '{');
  EXPECT_EQ(ascii_lower(U'\u0130'), U'\u0130');
  EXPECT_TRUE(ascii_iequals("ShortestPath", "shortestPATH"));
  EXPECT_FALSE(ascii_iequals("\xC4\xB0", "\xC4\xB1"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

}  // namespace
}  // namespace velkor::platform::text
