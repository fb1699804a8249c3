/*
 * Pins how settings are read from the environment: as a number, as a MiB count turned into bytes,
 * as a switch that knows only "0" and "1", and as a switch that takes several words. The tests put
 * a text into one shared variable through an EnvVar guard, then read it back through the parser
 * under test. The guard puts the earlier value back when its scope ends, so no case sees the text
 * of another.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/testing/env_var.h"

namespace velkor::core::env {
namespace {

using test_env::EnvVar;

// EnvVar keeps this pointer rather than a copy and uses it again in its destructor, so the name
// must outlive the guard, as a string literal does.
constexpr const char* kVar = "VELKOR_ENV_TEST_SETTING";

TEST(EnvGrammar, Numbers) {
  struct Case {
    std::optional<std::string> value;  // none: unset
    uint64_t read;                     // with the default 7
  };
  // One leading '+' and leading zeros are accepted. Blanks, a minus sign, a fraction or an
  // overflow refuse the whole text and give the default, so "64 " reads as 7, not 64.
  const Case cases[] = {
      {std::nullopt, 7},
      {"0", 0},
      {"42", 42},
      {"+64", 64},
      {"007", 7},
      {"64 ", 7},
      {" 64", 7},
      {"-1", 7},
      {"1.5", 7},
      {"", 7},
      {"+", 7},
      {"++1", 7},
      {"abc", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 7},  // one past 64 bits
      {"\xFF", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar v(kVar, c.value);
    EXPECT_EQ(number(kVar, 7), c.read);
  }
}

TEST(EnvGrammar, MibSaturates) {
  EnvVar v(kVar, "17592186044415");  // the largest MiB count that fits in bytes
  EXPECT_EQ(mib(kVar, 1), 17592186044415ull * kMiB);
  // This is 2^44 MiB, or 2^64 bytes, one past the range: a plain multiplication would wrap to 0.
  EnvVar w(kVar, "17592186044416");
  EXPECT_EQ(mib(kVar, 1), UINT64_MAX);
  // The default is a MiB count too: 256 * 1048576 = 268435456. The three guards end in reverse
  // order, each restoring the text it found.
  EnvVar d(kVar, "x");
  EXPECT_EQ(mib(kVar, 256), 268435456u);
}

TEST(EnvGrammar, ExactSwitches) {
  struct Case {
    std::optional<std::string> value;
    bool default_on_reads;   // a switch that is on by default: off only at "0"
    bool default_off_reads;  // a switch that is off by default: on only at "1"
  };
  // Texts other than "0" and "1" leave the default standing, so "false" does not turn a switch off
  // and "true" does not turn one on.
  const Case cases[] = {
      {std::nullopt, true, false}, {"0", false, false}, {"1", true, true},   {"00", true, false},
      {" 0", true, false},         {"0 ", true, false}, {"01", true, false}, {" 1", true, false},
      {"false", true, false},      {"true", true, false}, {"", true, false}, {"\xFF", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvVar v(kVar, c.value);
    EXPECT_EQ(exact_switch(kVar, true), c.default_on_reads);
    EXPECT_EQ(exact_switch(kVar, false), c.default_off_reads);
  }
}

TEST(EnvGrammar, WordSwitches) {
  // Case is ignored and surrounding blanks are trimmed, including the no-break space U+00A0.
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "Yes", "ON", "\u00a0true\t"}) {
    SCOPED_TRACE(on);
    EXPECT_TRUE(word_on(on));
    EnvVar v(kVar, on);
    EXPECT_TRUE(word_switch(kVar));
  }
  // The last literal is split because a hex escape takes every hex digit that follows, so "\xff1"
  // would be a single escape.
  for (const char* off : {"2", "y", "enabled", "", "0", "false", "tr ue", "\xff", "\xff" "1"}) {
    SCOPED_TRACE(off);
    EXPECT_FALSE(word_on(off));
    EnvVar v(kVar, off);
    EXPECT_FALSE(word_switch(kVar));
  }
  EXPECT_FALSE(word_on(std::nullopt));
  EnvVar v(kVar, std::nullopt);
  EXPECT_FALSE(word_switch(kVar));
}

}  // namespace
}  // namespace velkor::core::env
