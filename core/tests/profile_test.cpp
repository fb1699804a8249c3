#include "core/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace velkor::core::profile {
namespace {

struct SwitchCase {
  const char* value;  // null: unset
  bool on;
};

TEST(ProfileTest, SwitchIsOnOnlyForExactlyOne) {
  const SwitchCase cases[] = {{"1", true},  {nullptr, false}, {"", false}, {"true", false},
                              {" 1", false}, {"01", false},    {"1 ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VELKOR_PROFILE_DUMP", c.value, 1);
    } else {
      unsetenv("VELKOR_PROFILE_DUMP");
    }
    reset_switch_for_testing();
    EXPECT_EQ(enabled(), c.on);
  }
}

TEST(ProfileTest, SwitchIsReadOnce) {
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  reset_switch_for_testing();
  EXPECT_TRUE(enabled());
  setenv("VELKOR_PROFILE_DUMP", "0", 1);
  EXPECT_TRUE(enabled());
}

TEST(ProfileTest, SpansAddToOneRowPerLabelText) {
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  reset_switch_for_testing();
  std::string a = "Test::span";
  std::string b = "Test::span";  // same text, different storage
  { auto s = ProfileSpan::open(a); }
  { auto s = ProfileSpan::open(b); }
  auto row = stat("Test::span");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->count, 2u);
}

TEST(ProfileTest, MovedSpanRecordsOnce) {
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  reset_switch_for_testing();
  {
    auto a = ProfileSpan::open("Test::moved");
    ASSERT_TRUE(a.has_value());
    ProfileSpan b(std::move(*a));
    ProfileSpan c(std::move(*a));  // a is already spent: c must stay spent too
  }
  auto row = stat("Test::moved");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->count, 1u);
}

TEST(ProfileTest, OffRecordsNothing) {
  unsetenv("VELKOR_PROFILE_DUMP");
  reset_switch_for_testing();
  {
    auto s = ProfileSpan::open("Test::never");
    EXPECT_FALSE(s.has_value());
  }
  EXPECT_FALSE(stat("Test::never").has_value());
}

TEST(ProfileTest, CountersSaturate) {
  const u128 max = ~static_cast<u128>(0);
  record("Test::saturate", max);
  record("Test::saturate", 5);
  auto row = stat("Test::saturate");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->total_ns == max);
  EXPECT_EQ(row->count, 2u);
}

}  // namespace
}  // namespace velkor::core::profile
