/*
 * Feeds JSON texts to the record and scalar readers and compares either the values they yield or
 * the exact error text. Tables pair an input with its expected outcome, where an empty error
 * string means that the read must succeed. For the first test, read_sample joins a field table, a
 * callback that stores each field by its index, and a closing check that the input is used up. The
 * later tests compare only the message of an error, without its position.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/record.h"

namespace velkor::platform::json {
namespace {

// A record of three fields: a required integer, a defaulted text and an object-optional flag.
struct Sample {
  uint64_t a = 0;
  // Stays in place when the input omits `b`, because the callback assigns only the fields it is
  // called for.
  std::string b = "dflt";
  std::optional<bool> c;
};

// The order is significant: an entry's position here is the index the callback switches on and the
// element's place in the array form.
constexpr FieldSpec kFields[] = {
    {"a", Presence::Required},
    {"b", Presence::Defaulted},
    {"c", Presence::OptionalInObject},
};
// The first text appears when the input is neither an object nor an array, the second when an
// array has the wrong length.
constexpr RecordSpec kSpec{"struct Sample", "struct Sample with 3 elements", kFields};

std::expected<Sample, std::string> read_sample(std::string_view text) {
  Reader r(text);
  Sample s;
  auto rec = read_record(r, kSpec, [&](Reader& in, size_t field) -> Result<void> {
    switch (field) {
      case 0: {
        auto v = read_u64(in);
        if (!v) return std::unexpected(v.error());
        s.a = *v;
        return {};
      }
      case 1: {
        auto v = read_text(in);
        if (!v) return std::unexpected(v.error());
        s.b = *v;
        return {};
      }
      default: {
        auto v = read_boolean(in);
        if (!v) return std::unexpected(v.error());
        s.c = *v;
        return {};
      }
    }
  });
  // `to_string` adds the position to the message, hence the line and column in the table below.
  if (!rec) return std::unexpected(rec.error().to_string());
  // A record can be complete while text still follows it, so the end of the input is checked last.
  if (auto f = r.finish(); !f) return std::unexpected(f.error().to_string());
  return s;
}

TEST(JsonRecord, ObjectAndPositionalForms) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
    uint64_t a = 0;
    std::string b = "dflt";
    std::optional<bool> c;
  };
  // `OptionalInObject` excuses a missing field only in the object form: `[5]` passes over the
  // defaulted `b` and fails at index 2, `c`, so length 2 is reported for a one-element array.
  // Repeated unknown members are accepted, but a repeated known one fails at the colon after its
  // second name, column 19, before its value is read.
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":true})", "", 1, "x", true},
      {R"({"c":false,"zz":{"deep":[1,{"q":null}]},"a":2})", "", 2, "dflt", false},
      {R"({"\u0061":3})", "", 3},
      {R"({"zz":1,"zz":2,"a":4})", "", 4},
      {R"({"b":"x","a":1,"b":"y"})", "duplicate field `b` at line 1 column 19"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"a":null})", "invalid type: null, expected u64 at line 1 column 9"},
      {R"([5,"y",true])", "", 5, "y", true},
      {R"([5,"y"])", "invalid length 2, expected struct Sample with 3 elements at line 1 column 7"},
      {R"([5])", "invalid length 2, expected struct Sample with 3 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"([5,"y",true,1])", "trailing characters at line 1 column 12"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_sample(c.text);
    if (c.error.empty()) {
      // Leaves the test on failure, since the lines below read a value that must exist.
      // `s.error()` is evaluated only in that case.
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_EQ(s->a, c.a);
      EXPECT_EQ(s->b, c.b);
      EXPECT_EQ(s->c, c.c);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(JsonRecord, ShortArrayStopsOnlyBeforeDefaultedTail) {
  static constexpr FieldSpec fields[] = {{"x"}, {"y", Presence::Defaulted}, {"z"}, {"w", Presence::Defaulted}};
  constexpr RecordSpec spec{"struct T", "struct T with 4 elements", fields};
  auto run = [&](std::string_view text) -> std::string {
    Reader r(text);
    // Skipping each value whatever its type leaves the element count as the only thing that can
    // fail.
    auto rec = read_record(r, spec, [](Reader& in, size_t) { return in.skip_value(); });
    return rec ? "" : rec.error().message;
  };
  // Three elements reach the last required field, `z` at index 2, so only the defaulted `w` is
  // missing.
  EXPECT_EQ(run("[1,2,3]"), "");
  EXPECT_EQ(run("[1,2,3,4]"), "");
  // A defaulted position before a required one does not let the array stop there; the
  // reported position is that of the required field.
  EXPECT_EQ(run("[1]"), "invalid length 2, expected struct T with 4 elements");
  EXPECT_EQ(run("[1,2]"), "invalid length 2, expected struct T with 4 elements");
}

TEST(JsonRecord, IntegerRangesAndTypes) {
  struct Case {
    std::string text;
    std::string u8;
    std::string u32;
    std::string i32;
  };
  // A number outside the target's range is an invalid value, while a fraction or a string is an
  // invalid type: `1.0` is refused even though it equals 1.
  const Case cases[] = {
      {"255", "", "", ""},
      {"256", "invalid value: integer `256`, expected u8", "", ""},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u32", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u8",
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected i32"},
      {"2147483648", "invalid value: integer `2147483648`, expected u8", "",
       "invalid value: integer `2147483648`, expected i32"},
      {"-2147483648", "invalid value: integer `-2147483648`, expected u8",
       "invalid value: integer `-2147483648`, expected u32", ""},
      {"1.0", "invalid type: floating point `1.0`, expected u8", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected i32"},
      {"\"1\"", "invalid type: string \"1\", expected u8", "invalid type: string \"1\", expected u32",
       "invalid type: string \"1\", expected i32"},
  };
  auto msg = [](auto result) -> std::string { return result ? "" : result.error().message; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reading consumes the input, so each target type gets its own reader.
    Reader a(c.text), b(c.text), d(c.text);
    EXPECT_EQ(msg(read_u8(a)), c.u8);
    EXPECT_EQ(msg(read_u32(b)), c.u32);
    EXPECT_EQ(msg(read_i32(d)), c.i32);
  }
  Reader big("18446744073709551615");
  EXPECT_EQ(*read_u64(big), 18446744073709551615ull);
  Reader f32("0.1");
  EXPECT_EQ(*read_f32(f32), 0.1f);
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
  // even one, 16777216.
  Reader f32i("16777217");
  EXPECT_EQ(*read_f32(f32i), 16777216.0f);
}

TEST(JsonRecord, SequencesAndUnknownVariants) {
  Reader r("[0,255,16]");
  auto bytes = read_byte_array(r);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 255, 16}));
  // Null is an error here, not an empty array.
  Reader n("null");
  EXPECT_EQ(read_byte_array(n).error().message, "invalid type: null, expected a sequence");
  Reader bad("[1,256]");
  EXPECT_EQ(read_byte_array(bad).error().message, "invalid value: integer `256`, expected u8");

  // Two names are joined by "or"; three switch the text to "one of" and a comma list.
  constexpr std::string_view two[] = {"Nodes", "Edges"};
  constexpr std::string_view three[] = {"Nodes", "EdgesFwd", "EdgesInv"};
  EXPECT_EQ(unknown_variant("nodes", two), "unknown variant `nodes`, expected `Nodes` or `Edges`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`");
}

}  // namespace
}  // namespace velkor::platform::json
