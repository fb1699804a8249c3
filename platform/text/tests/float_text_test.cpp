/*
 * Checks the debug and JSON texts of floating-point values by exact string, which also tells -0.0
 * from 0.0. The two forms differ in where exponents start, in the exponent's sign and in how
 * non-finite values are written.
 */
#include "platform/text/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor::platform::text {
namespace {

// Rows on both sides of each exponent limit: 1e15 is written out but 1e16 is not, and 0.0001 stays
// plain while 0.00001 becomes 1e-5.
TEST(FloatText, DebugForm64) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},          {0.0, "0.0"},          {-0.0, "-0.0"},        {0.1, "0.1"},
      {123456.75, "123456.75"}, {1e16, "1e16"},     {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},    {0.00001, "1e-5"},     {1.5e-5, "1.5e-5"},    {-2.5e20, "-2.5e20"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"}, {INFINITY, "inf"},     {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_debug_text(c.value), c.text);
  }
}

// Widened to double, 0.1f would print as 0.10000000149011612, so floats need their own overload.
TEST(FloatText, DebugForm32UsesItsOwnShortestDigits) {
  EXPECT_EQ(float_debug_text(0.1f), "0.1");
  EXPECT_EQ(float_debug_text(0.5f), "0.5");
  EXPECT_EQ(float_debug_text(1e16f), "1e16");
  EXPECT_EQ(float_debug_text(3.4028235e38f), "3.4028235e38");
}

// JSON has no NaN or infinity, hence null. Small values stay plain for longer than in the debug
// form, down to 0.00001.
TEST(FloatText, JsonForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},           {-0.0, "-0.0"},        {1.0, "1.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},     {5e-324, "5e-324"},    {12.34, "12.34"},
      {-1.5, "-1.5"},         {0.000001, "1e-6"},    {123456789012345680.0, "1.2345678901234568e+17"},
      {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_json_text(c.value), c.text);
  }
}

// The float limits are not those of double: 1e13f already takes an exponent, while 0.000001f is
// still plain.
TEST(FloatText, JsonForm32) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.000001f, "0.000001"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
      {1e-7f, "1e-7"},         {0.1f, "0.1"},              {-0.0f, "-0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_json_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace velkor::platform::text
