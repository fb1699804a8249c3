/*
 * Pins down the exact behaviour of the JSON reader and writer on short texts held in memory.
 * Syntax cases go through one helper that skips a whole value and then demands the end of the
 * text, so message, line and column are compared as a single string. The other reader tests call
 * the typed reads directly and look at the decoded value or the cursor. The writer is checked
 * against literal output, and the last test feeds written text back into the reader. Each case
 * builds its own reader or writer, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::platform::json {
namespace {

// Reads the whole text as one value and returns the error text, or "" when it reads.
std::string skip_error(std::string_view text, uint32_t budget = Reader::kDefaultNestingBudget) {
  // The order matters: `skip_value` stops after the first value, and only `finish` notices what
  // follows it. For `{"a":1} x` the skip succeeds and the error comes from `finish`.
  Reader r(text, budget);
  if (auto s = r.skip_value(); !s) return s.error().to_string();
  if (auto f = r.finish(); !f) return f.error().to_string();
  return "";
}

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{\"a\":1}", ""},
      {" [1, 2.5e3, -7, \"x\", true, false, null, {}] \n\t", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[\n  x]", "expected value at line 2 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      // Too large although its exponent is negative: 1e390.
      {"1" + std::string(400, '0') + "e-10", "number out of range at line 1 column 405"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skip_error(c.text), c.error);
  }
}

TEST(JsonReader, NestingBudgetCountsOverTheWholeText) {
  // `nested(3)` gives `[[[]]]`, so the failing column equals the number of brackets opened so far.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(skip_error(nested(127)), "");
  EXPECT_EQ(skip_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Mixed arrays and objects count alike; closing a level gives it back.
  std::string mixed;
  // Each round opens an object and an array, so 63 rounds make 126 levels, one below the most the
  // default budget allows.
  for (int i = 0; i < 63; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  EXPECT_EQ(skip_error(mixed), "");
  // The outer bracket plus 126 levels reaches 127 twice. The text opens 253 arrays in total, so it
  // passes only if closing an array returns its level.
  EXPECT_EQ(skip_error("[" + nested(126) + "," + nested(126) + "]"), "");
  EXPECT_EQ(skip_error(nested(3), 3), "recursion limit exceeded at line 1 column 3");
  EXPECT_EQ(skip_error(nested(1), 1), "recursion limit exceeded at line 1 column 1");
  // A budget of zero must fail like a budget of one; decrementing the unsigned counter without a
  // check would wrap it to a huge allowance.
  EXPECT_EQ(skip_error(nested(1), 0), "recursion limit exceeded at line 1 column 1");
  // Scalars use no level, so they read even with no budget.
  EXPECT_EQ(skip_error("5", 0), "");
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  Reader r(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
  auto s = r.read_string();
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  // A low surrogate with no high one before it is not a character and has no UTF-8 form.
  Reader lone(R"("\udc00")");
  EXPECT_FALSE(lone.read_string().has_value());
}

TEST(JsonReader, NumbersKeepIntegerAndFloatApart) {
  struct Case {
    std::string text;
    Number::Kind kind;
    std::string described;
  };
  // The integer cases sit on the limits: the largest u64 stays an integer, one more turns into a
  // float, and the smallest i64 is still a negative integer.
  const Case cases[] = {
      {"0", Number::Kind::PosInt, "integer `0`"},
      {"18446744073709551615", Number::Kind::PosInt, "integer `18446744073709551615`"},
      {"-9223372036854775808", Number::Kind::NegInt, "integer `-9223372036854775808`"},
      {"18446744073709551616", Number::Kind::Float, "floating point `1.8446744073709552e19`"},
      {"1.5", Number::Kind::Float, "floating point `1.5`"},
      {"1e2", Number::Kind::Float, "floating point `100.0`"},
      {"-0.0", Number::Kind::Float, "floating point `-0.0`"},
      // Too small for a 64-bit float: zero of the literal's sign, with or without an exponent.
      {"1e-400", Number::Kind::Float, "floating point `0.0`"},
      {"-0." + std::string(400, '0') + "1", Number::Kind::Float, "floating point `-0.0`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(n->kind, c.kind);
    EXPECT_EQ(n->describe(), c.described);
    // The literal alone reads the same, without a reader.
    const std::optional<Number> alone = number_from_literal(c.text);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->kind, c.kind);
    EXPECT_EQ(alone->describe(), c.described);
  }
  // A literal past the float range has no value, and the reader says so.
  EXPECT_FALSE(number_from_literal("1e999").has_value());
  // This literal has no fraction or exponent, yet it fails too: it fits no integer type, is tried
  // as a float and overflows there.
  EXPECT_FALSE(number_from_literal("-1" + std::string(400, '0')).has_value());
  Reader over("1e999");
  EXPECT_EQ(over.read_number().error().to_string(), "number out of range at line 1 column 5");
}

TEST(JsonReader, InvalidTypeDescribesWhatWasFound) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A scalar is consumed before the error is made, so the column is its last byte. The array is
  // left in place with nothing consumed, hence column 0.
  const Case cases[] = {
      {"\"x\\ny\"", "invalid type: string \"x\\ny\", expected a map at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected a map at line 1 column 4"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"-3", "invalid type: integer `-3`, expected a map at line 1 column 2"},
      {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    EXPECT_EQ(r.invalid_type("a map").to_string(), c.error);
  }
}

TEST(JsonReader, CopiesAreIndependentCursors) {
  Reader r(R"({"b":[1,{"x":2}],"a":"s"})");
  ASSERT_TRUE(r.begin_object());
  auto k = r.next_key();
  ASSERT_TRUE(k && *k && **k == "b");
  // The copy is taken with the cursor at the value of `b`. Skipping that value through `r` must
  // not move `held`, which later reads the same array from its start.
  Reader held = r;
  ASSERT_TRUE(r.skip_value());
  k = r.next_key();
  ASSERT_TRUE(k && *k && **k == "a");
  EXPECT_EQ(*r.read_string(), "s");
  // The dereference removes the error layer; what is tested is the empty optional that marks the
  // closing brace. `finish` succeeds only after that brace is consumed.
  EXPECT_FALSE(*r.next_key());
  EXPECT_TRUE(r.finish());
  ASSERT_TRUE(held.begin_array());
  ASSERT_TRUE(*held.next_element());
  EXPECT_EQ(held.read_number()->u, 1u);
}

TEST(JsonWriter, WritesCompactTextWithExactEscapesAndNumbers) {
  Writer w;
  w.begin_object();
  w.key("s");
  w.string(std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 15));
  w.key("n");
  w.begin_array();
  w.u64(0);
  w.u64(18446744073709551615ull);
  w.i64(-5);
  w.f64(1e16);
  w.f64(0.00001);
  // The 32-bit value has to be formatted as a float: widened to double it would print as
  // 0.10000000149011612 instead of 0.1.
  w.f32(0.1f);
  // JSON has no literal for NaN, so null is expected in its place.
  w.f64(std::nan(""));
  w.f64(-0.0);
  w.end_array();
  w.key("e");
  w.begin_object();
  w.end_object();
  w.key("b");
  w.boolean(true);
  w.key("z");
  w.null();
  w.key("bytes");
  const uint8_t bytes[] = {0, 255, 16};
  w.byte_array(bytes);
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"s\":\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\","
            "\"n\":[0,18446744073709551615,-5,1e+16,0.00001,0.1,null,-0.0],\"e\":{},\"b\":true,\"z\":null,"
            "\"bytes\":[0,255,16]}");
}

TEST(JsonWriter, StringsReadBackUnchanged) {
  std::string all;
  // Covers every ASCII byte except NUL, so control characters, the quote and the backslash must
  // all survive escaping and decoding. The line after adds a three-byte and a four-byte UTF-8
  // character.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string text;
  append_string(text, all);
  Reader r(text);
  auto back = r.read_string();
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, all);
}

}  // namespace
}  // namespace velkor::platform::json
