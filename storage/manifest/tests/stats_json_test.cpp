/*
 * Pins the JSON text of the table statistics and the exact error messages for malformed input.
 * Writing goes through to_json or scalar_json and is compared with literal text; reading that text
 * back must give a value equal to the one written. Malformed input runs through read_error, which
 * reduces a read to its message, so that tables of text and expected message can cover many cases.
 * The ordering of scalars and the arithmetic of the degree histogram are checked here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {
namespace {

using platform::json::Reader;
using platform::json::Writer;

template <typename T>
std::string to_json(const T& v) {
  Writer w;
  v.write_json(w);
  return w.take();
}

std::string scalar_json(const std::optional<StatScalar>& v) {
  Writer w;
  StatScalar::write_json(v, w);
  return w.take();
}

// Reads a value with `read` and returns the error message without its position, "" on success.
template <typename F>
std::string read_error(std::string_view text, F read) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v.error().message;
  // The value may end before the text does. finish() runs after a successful read so that its
  // error is reported too, instead of an empty string.
  if (auto f = r.finish(); !f) return f.error().message;
  return "";
}

TEST(StatScalarJson, EveryVariantWritesAndReadsBack) {
  // The text is compared exactly, so number formatting is part of the format: 0.1f is written as
  // 0.1 and not with the digits of its double value, -0.0 keeps its sign, and 1e300 gets an
  // explicit plus. Binary values become arrays of byte numbers rather than strings.
  const std::pair<std::optional<StatScalar>, std::string> cases[] = {
      {std::nullopt, "null"},
      {StatScalar::boolean(false), R"({"type":"Bool","value":false})"},
      {StatScalar::int32(-2147483648), R"({"type":"Int32","value":-2147483648})"},
      {StatScalar::int64(std::numeric_limits<int64_t>::max()), R"({"type":"Int64","value":9223372036854775807})"},
      {StatScalar::float32(0.1f), R"({"type":"Float32","value":0.1})"},
      {StatScalar::float64(-0.0), R"({"type":"Float64","value":-0.0})"},
      {StatScalar::float64(1e300), R"({"type":"Float64","value":1e+300})"},
      {StatScalar::utf8("a\"b"), R"({"type":"Utf8","value":"a\"b"})"},
      {StatScalar::large_utf8(""), R"({"type":"LargeUtf8","value":""})"},
      {StatScalar::binary({0, 255, 16}), R"({"type":"Binary","value":[0,255,16]})"},
      {StatScalar::binary({}), R"({"type":"Binary","value":[]})"},
      {StatScalar::date32(-1), R"({"type":"Date32","value":-1})"},
      {StatScalar::timestamp_micros_utc(1), R"({"type":"TimestampMicrosUtc","value":1})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scalar_json(value), text);
    Reader r(text);
    auto back = StatScalar::read_json(r);
    // Two layers are in play: the outer result tells whether reading worked, the optional inside
    // whether there is a value. For the text null the read succeeds and yields an empty optional.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, value);
  }
}

TEST(StatScalarJson, NonFiniteFloatsNeverBecomeStatistics) {
  EXPECT_FALSE(StatScalar::float64(std::nan("")).has_value());
  EXPECT_FALSE(StatScalar::float64(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(StatScalar::float64(-std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(StatScalar::float32(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(StatScalar::float32(-std::numeric_limits<float>::infinity()).has_value());
  // A 64-bit literal beyond the 32-bit range would turn into an infinity: refused on reading.
  EXPECT_EQ(read_error(R"({"type":"Float32","value":1e300})", StatScalar::read_json),
            "invalid value: floating point `inf`, expected f32");
  // 1e400 is already too large for a double, so the message differs from the one above, where
  // 1e300 fits a double and only overflows when narrowed to float.
  EXPECT_EQ(read_error(R"({"type":"Float64","value":1e400})", StatScalar::read_json), "number out of range");
}

TEST(StatScalarJson, ReadingAcceptsOtherFormsAndRefusesBadOnes) {
  // Fields may come in any order and unknown ones are skipped, so a value met before its type
  // still has to be judged by that type. The array form is positional, type first, and needs both
  // elements. Whole numbers are accepted for the float variants, but 1.5 is refused for Int64.
  // Range checks follow the variant: 2147483648 is one above the largest Int32.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"value":7,"type":"Int32"})", ""},
      {R"({"x":[1],"type":"Int32","value":7,"y":null})", ""},
      {R"(["Int32",7])", ""},
      {R"({"type":"Float32","value":3})", ""},
      {R"({"type":"Float64","value":-12})", ""},
      {R"({"type":"Int32"})", "missing field `value`"},
      {R"({"value":1})", "missing field `type`"},
      {R"({"type":"Int32","type":"Int32","value":1})", "duplicate field `type`"},
      {R"({"type":"Int32","value":1,"value":1})", "duplicate field `value`"},
      {R"({"type":"Int32","value":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"Int64","value":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"Int64","value":null})", "invalid type: null, expected i64"},
      {R"({"type":"Binary","value":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"Binary","value":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"value":"x","type":"Bool"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"type":"int32","value":1})",
       "unknown variant `int32`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, "
       "`LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`"},
      {R"({"type":5,"value":1})", "invalid type: integer `5`, expected variant identifier"},
      {R"(["Int32"])", "invalid length 1, expected adjacently tagged enum StatScalar"},
      {R"([])", "invalid length 0, expected adjacently tagged enum StatScalar"},
      {R"(["Int32",1,2])", "trailing characters"},
      {R"("Int32")", "invalid type: string \"Int32\", expected adjacently tagged enum StatScalar"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum StatScalar"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_error(text, StatScalar::read_json), error);
  }
  Reader r(R"({"value":7,"type":"Date32"})");
  // The table above compares messages only; this checks the decoded value when the type comes
  // last. The first star opens the read result, the second the optional.
  EXPECT_EQ(**StatScalar::read_json(r), StatScalar::date32(7));
}

TEST(StatScalarOrder, LessThanFollowsVariantRules) {
  auto f64 = [](double v) { return *StatScalar::float64(v); };
  struct Case {
    const char* name;
    StatScalar a, b;
    bool a_lt_b, b_lt_a;
  };
  // In the first three rows the payloads would order, 5 before 6 for instance, but the variants
  // differ, so neither side is less. Text and bytes compare as unsigned bytes: 0xC3 is 195 and
  // sorts after z, which is 122, whereas a signed char would make it negative and put it first.
  const Case cases[] = {
      {"int32 vs date32", StatScalar::int32(5), StatScalar::date32(6), false, false},
      {"utf8 vs large", StatScalar::utf8("a"), StatScalar::large_utf8("b"), false, false},
      {"int64 vs timestamp", StatScalar::int64(1), StatScalar::timestamp_micros_utc(2), false, false},
      {"bool", StatScalar::boolean(false), StatScalar::boolean(true), true, false},
      {"int32", StatScalar::int32(-1), StatScalar::int32(1), true, false},
      {"equal", StatScalar::int64(3), StatScalar::int64(3), false, false},
      {"zeros", f64(-0.0), f64(0.0), false, false},
      {"floats", f64(-1.5), f64(2.0), true, false},
      {"float32", *StatScalar::float32(0.1f), *StatScalar::float32(0.2f), true, false},
      {"prefix", StatScalar::utf8("ab"), StatScalar::utf8("abc"), true, false},
      {"text", StatScalar::utf8("abc"), StatScalar::utf8("b"), true, false},
      {"unsigned bytes", StatScalar::binary({127}), StatScalar::binary({128}), true, false},
      {"utf8 unsigned", StatScalar::utf8("z"), StatScalar::utf8("\xc3\xa9"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatScalar::less_than(c.a, c.b), c.a_lt_b);
    EXPECT_EQ(StatScalar::less_than(c.b, c.a), c.b_lt_a);
  }
}

TEST(ColumnStatsJson, AbsentValuesAndSketches) {
  PropertyColumnStats empty{"age", 3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(empty), R"({"name":"age","null_count":3,"min":null,"max":null,"ndv_estimate":null})");
  // Explicit nulls and left-out fields must read back to the same struct; the second text also has
  // an unknown field and another field order.
  for (std::string text : {to_json(empty), std::string(R"({"null_count":3,"name":"age","other":{}})")}) {
    SCOPED_TRACE(text);
    Reader r(text);
    auto back = PropertyColumnStats::read_json(r);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, empty);
  }

  PropertyColumnStats full{"n", 0, StatScalar::int64(-4), StatScalar::int64(9), std::vector<uint8_t>{}};
  EXPECT_EQ(to_json(full),
            R"({"name":"n","null_count":0,"min":{"type":"Int64","value":-4},"max":{"type":"Int64","value":9},)"
            R"("ndv_estimate":[]})");
  const std::string full_text = to_json(full);
  Reader r(full_text);
  auto back = PropertyColumnStats::read_json(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  ASSERT_TRUE(back->ndv_estimate.has_value());  // an empty sketch stays present

  // 4294967295 is the largest 32-bit label id; ReadErrors below shows that one more is refused.
  // The sketch is written as plain byte numbers, so 'H' becomes 72.
  PerLabelPropertyStat pl{4294967295u, "p", 1, StatScalar::utf8("a"), std::nullopt,
                          std::vector<uint8_t>{'H', 'L', 'L', '+', 1, 4, 0, 0}};
  EXPECT_EQ(to_json(pl),
            R"({"label_id":4294967295,"property":"p","null_count":1,"min":{"type":"Utf8","value":"a"},"max":null,)"
            R"("ndv_estimate":[72,76,76,43,1,4,0,0]})");
  const std::string pl_text = to_json(pl);
  Reader pr(pl_text);
  EXPECT_EQ(*PerLabelPropertyStat::read_json(pr), pl);
}

TEST(ColumnStatsJson, ReadErrors) {
  auto col = [](Reader& r) { return PropertyColumnStats::read_json(r); };
  auto per = [](Reader& r) { return PerLabelPropertyStat::read_json(r); };
  // The array form has no field names, so absent values must be spelled as null: five elements
  // pass and four fail. The object form may leave out min, max and ndv_estimate.
  EXPECT_EQ(read_error(R"(["a",1,null,null,null])", col), "");
  EXPECT_EQ(read_error(R"(["a",1,null,null])", col),
            "invalid length 4, expected struct PropertyColumnStats with 5 elements");
  EXPECT_EQ(read_error(R"(["a",1,null,null,null,1])", col), "trailing characters");
  EXPECT_EQ(read_error(R"("a")", col), "invalid type: string \"a\", expected struct PropertyColumnStats");
  EXPECT_EQ(read_error(R"({"null_count":1})", col), "missing field `name`");
  EXPECT_EQ(read_error(R"({})", col), "missing field `name`");
  // A repeated key is an error even when both values are null, so a null already read must still
  // count as a field that was seen.
  EXPECT_EQ(read_error(R"({"name":"a","null_count":1,"min":null,"min":null})", col), "duplicate field `min`");
  EXPECT_EQ(read_error(R"({"name":"a","null_count":-1})", col), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error(R"({"name":"a","null_count":1,"max":"x"})", col),
            "invalid type: string \"x\", expected adjacently tagged enum StatScalar");
  EXPECT_EQ(read_error(R"({"name":"a","null_count":1,"ndv_estimate":{}})", col),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_error(R"({"label_id":1,"null_count":1})", per), "missing field `property`");
  EXPECT_EQ(read_error(R"({"label_id":4294967296,"property":"p","null_count":1})", per),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error(R"([1,"p",1,null,null])", per),
            "invalid length 5, expected struct PerLabelPropertyStat with 6 elements");
  EXPECT_EQ(read_error(R"(true)", per), "invalid type: boolean `true`, expected struct PerLabelPropertyStat");
}

// Builds a counts array of n entries, all 1 except the last, which is `last`: counts_json(3) gives
// [1,1,0] and n = 0 gives []. A case can thus pick a wrong length or put one bad number at the
// end.
std::string counts_json(size_t n, std::string_view last = "0") {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += i + 1 == n ? std::string(last) : "1";
  }
  return s + "]";
}

TEST(KindStatsJson, BothVariantsRoundTrip) {
  KindSpecificStats nodes{KindSpecificStats::Nodes{7}};
  EXPECT_EQ(to_json(nodes), R"({"kind":"Nodes","tombstone_count":7})");
  DegreeHistogram h;
  // A degree goes to the bucket of its highest set bit: 1 to bucket 0, 3 to 1, 4 to 2 and 1 << 63
  // to 63, the last of the 64 buckets.
  h.add_key(1);
  h.add_key(3);
  h.add_key(4);
  h.add_key(1ull << 63);
  EXPECT_EQ(h.counts[0], 1u);
  EXPECT_EQ(h.counts[1], 1u);
  EXPECT_EQ(h.counts[2], 1u);
  EXPECT_EQ(h.counts[63], 1u);
  h.add_key(1ull << 63);
  // The true sum is 1 + 3 + 4 + 2 * 2^63, that is 2^64 + 8, so the total stays at the largest
  // uint64_t instead of wrapping around to 8.
  EXPECT_EQ(h.sum_degree, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(h.max_degree, 1ull << 63);
  h.counts[5] = std::numeric_limits<uint32_t>::max();
  // 32 is 2^5 and hits the bucket that was just filled up; the count must stay put, since a wrap
  // to 0 would make the fullest bucket look empty.
  h.add_key(32);
  EXPECT_EQ(h.counts[5], std::numeric_limits<uint32_t>::max());
  // The key count of 3 does not match the six degrees added above: the two are stored
  // independently, and neither writing nor reading compares them.
  KindSpecificStats edges{KindSpecificStats::Edges{3, 1, h}};
  std::string text = to_json(edges);
  const std::string prefix =
      R"({"kind":"Edges","key_count":3,"tombstone_count":1,"degree_histogram":{"counts":[1,1,1,0,0,4294967295,)";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  const std::string suffix = R"(,2],"max_degree":9223372036854775808,"sum_degree":18446744073709551615}})";
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  for (const auto& v : {nodes, edges}) {
    const std::string t = to_json(v);
    Reader r(t);
    auto back = KindSpecificStats::read_json(r);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, v);
  }
}

TEST(KindStatsJson, ReadingFormsAndErrors) {
  auto read = [](Reader& r) { return KindSpecificStats::read_json(r); };
  const std::string hist = R"({"counts":)" + counts_json(64) + R"(,"max_degree":1,"sum_degree":2})";
  // In the array form the kind comes first and is not counted in the variant's length, so
  // ["Nodes"] reports length 0 and ["Edges",1] length 1. Extra keys are skipped even if they
  // belong to the other variant, as key_count does under Nodes. The number of counts is checked
  // before the rest of the histogram, so [[],1] reports 0 entries and not a short array. Entries
  // past the 64th are still parsed: with 65 entries and a last one of 4294967296, the range error
  // wins over the length error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tombstone_count":2,"kind":"Nodes"})", ""},
      {R"({"kind":"Nodes","tombstone_count":2,"key_count":9})", ""},
      {R"({"kind":"Edges","x":1,"key_count":1,"tombstone_count":0,"degree_histogram":)" + hist + "}", ""},
      {R"(["Nodes",2])", ""},
      {R"(["Edges",1,0,)" + hist + "]", ""},
      {R"(["Edges",1,0,[)" + counts_json(64) + ",1,2]]", ""},
      {R"({"kind":"nodes","tombstone_count":2})", "unknown variant `nodes`, expected `Nodes` or `Edges`"},
      {R"({"tombstone_count":2})", "missing field `kind`"},
      {R"({"kind":"Nodes","kind":"Nodes","tombstone_count":2})", "duplicate field `kind`"},
      {R"({"kind":"Nodes"})", "missing field `tombstone_count`"},
      {R"({"kind":"Edges","key_count":1,"tombstone_count":0})", "missing field `degree_histogram`"},
      {R"(null)", "invalid type: null, expected internally tagged enum KindSpecificStats"},
      {R"("Nodes")", "invalid type: string \"Nodes\", expected internally tagged enum KindSpecificStats"},
      {R"([])", "invalid length 0, expected internally tagged enum KindSpecificStats"},
      {R"(["Nodes"])", "invalid length 0, expected struct variant KindSpecificStats::Nodes with 1 element"},
      {R"(["Edges",1])", "invalid length 1, expected struct variant KindSpecificStats::Edges with 3 elements"},
      {R"(["Nodes",1,2])", "trailing characters"},
      {R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":1})",
       "invalid type: integer `1`, expected struct DegreeHistogram"},
      {R"(["Edges",1,0,[[],1]])", "DegreeHistogram counts must have 64 entries, got 0"},
      {R"(["Edges",1,0,[)" + counts_json(64) + ",1]]",
       "invalid length 2, expected struct DegreeHistogram with 3 elements"},
      {R"(["Edges",1,0,[)" + counts_json(63) + ",1,2]]", "DegreeHistogram counts must have 64 entries, got 63"},
      {R"(["Edges",1,0,[)" + counts_json(65) + ",1,2]]", "DegreeHistogram counts must have 64 entries, got 65"},
      {R"(["Edges",1,0,[)" + counts_json(65, "4294967296") + ",1,2]]",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["Edges",1,0,{"max_degree":1,"sum_degree":1}])", "missing field `counts`"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_error(text, read), error);
  }
}

}  // namespace
}  // namespace velkor::storage
