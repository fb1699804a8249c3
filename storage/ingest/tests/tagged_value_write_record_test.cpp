/*
 * Pins the exact text of the tagged JSON form of property values, and of the node and edge records
 * that embed it, together with what the readers accept and refuse. The value tests reduce each
 * encoding or decoding to one string, so that a table row can state the whole outcome. The record
 * tests build on that form: they encode records, read them back, cut written ones into parts and
 * assemble them from ready property text. These paths have to agree with one another, so a change
 * to the written form shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/codec/tagged_value.h"
#include "storage/model/write_record.h"

namespace velkor::storage {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using List = std::vector<PropertyValue>;

std::string written(const PropertyValue& v) {
  std::string out;
  property_json::write_value(v, out);
  return out;
}

// Folds both outcomes into one string: a success is "ok: " plus the debug form, which also shows
// the kind that was chosen, and a failure is the bare message. The position is left out here; it
// appears only in the error's to_string().
std::string read_error(std::string_view text) {
  auto r = property_json::decode_value_text(text);
  return r.has_value() ? "ok: " + r->debug_string() : r.error().message;
}

// Each turn wraps the previous value in a one-element list, so depth 0 is the plain integer 1 and
// depth 2 is written {"$list":[{"$list":[1]}]}. Every turn adds two JSON levels, the tag object
// and its array.
PropertyValue nested_list(int depth) {
  PropertyValue v = int64_t{1};
  for (int i = 0; i < depth; ++i) v = PropertyValue(List{v});
  return v;
}

TEST(TaggedJson, WrittenForms) {
  // The keys are given as b, a while the expected text has a before b, so the row using this map
  // also fixes that entries are written in key order.
  PropertyMap inner{{"b", int64_t{2}}, {"a", PropertyValue()}};
  struct Case {
    PropertyValue value;
    std::string text;
  };
  // Whole doubles keep ".0" or an exponent, because a bare 1 would read back as an integer. The
  // rows at 1e15 and 1e16, and at 1e-5 and 1e-6, sit on either side of the switch to exponent
  // form. Non-finite doubles become null. Float vectors are bare arrays, which is why lists and
  // bytes need a tag to be told apart from them. In strings, quotes, backslashes and control
  // characters are escaped, while 0x7F, "/" and UTF-8 bytes pass unchanged.
  const Case cases[] = {
      {PropertyValue(), "null"},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::vector<float>{1.0f, 0.1f, 1e-6f}, "[1.0,0.1,0.000001]"},
      {std::vector<float>{}, "[]"},
      {core::Date{19000}, "{\"$date\":19000}"},
      {core::DateTime{-1}, "{\"$datetime\":-1}"},
      {std::vector<uint8_t>{0, 255, 7}, "{\"$bytes\":[0,255,7]}"},
      {std::vector<uint8_t>{}, "{\"$bytes\":[]}"},
      {List{int64_t{1}, List{"a"}}, "{\"$list\":[1,{\"$list\":[\"a\"]}]}"},
      {List{}, "{\"$list\":[]}"},
      {inner, "{\"$map\":{\"a\":null,\"b\":2}}"},
      {PropertyMap{}, "{\"$map\":{}}"},
      {"q\"b\\t\t\x01\xC3\xA9\x7F/", "\"q\\\"b\\\\t\\t\\u0001\xC3\xA9\x7F/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written(c.value), c.text);
  }
}

TEST(TaggedJson, ReadsEveryVariantBack) {
  // Inside $map the keys are data, so an entry named "$date" must come back as an ordinary
  // property and not turn its object into a date.
  PropertyMap m{{"x", List{core::Date{-3}, std::vector<uint8_t>{9}}}, {"$date", int64_t{1}}};
  const PropertyValue values[] = {
      PropertyValue(), false, int64_t{7}, std::numeric_limits<int64_t>::min(), 2.0, -0.0, 1.5e-7, "s\n\"",
      std::vector<float>{0.1f, -2.5f}, core::DateTime{1234567}, List{m, List{}}, m,
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.debug_string());
    auto back = property_json::decode_value_text(written(v));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, v);
    // Equality alone does not state which variant came back; the kind check does, for instance
    // that 2.0 returns as a double and not as the integer 2. NaN is missing from the values
    // because it is written as null and returns as Null.
    EXPECT_EQ(back->kind(), v.kind());
  }
}

TEST(TaggedJson, ReaderDecisions) {
  struct Case {
    std::string text;
    std::string outcome;  // "ok: <debug>" or the message without position
  };
  // An untagged array is a float vector, so [1, 2.5] widens the 1 and [null] fails. Integer text
  // becomes a double where int64 cannot hold it: -0 would lose its sign, and -9223372036854775809
  // is one below the minimum. Tagged numbers get no such leeway: 2147483648 is one above the i32
  // maximum and 256 one above u8. A repeated key inside $map keeps the last value, but a second
  // key beside a tag is an error.
  const Case cases[] = {
      {"{}", "ok: Null"},
      {"[]", "ok: Vec([])"},
      {" [1, 2.5] ", "ok: Vec([1.0, 2.5])"},
      {"-0", "ok: F64(-0.0)"},
      {"-9223372036854775808", "ok: I64(-9223372036854775808)"},
      {"-9223372036854775809", "ok: F64(-9.223372036854776e18)"},
      {"2.0", "ok: F64(2.0)"},
      {"5 \n", "ok: I64(5)"},
      {"{\"$map\":{\"x\":1,\"x\":2}}", "ok: Map({\"x\": I64(2)})"},
      {"[null]", "invalid type: null, expected f64"},
      {"{\"a\":1}", "unknown field `a`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`"},
      {"{\"$DATE\":1}", "unknown field `$DATE`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`"},
      {"{\"$date\":1,\"x\":2}", "$date map must have exactly one key"},
      {"{\"$map\":{},\"x\":2}", "$map map must have exactly one key"},
      {"{\"$date\":2147483648}", "invalid value: integer `2147483648`, expected i32"},
      {"{\"$date\":\"2024-01-01\"}", "invalid type: string \"2024-01-01\", expected i32"},
      {"{\"$date\":19000.0}", "invalid type: floating point `19000.0`, expected i32"},
      {"{\"$bytes\":[256]}", "invalid value: integer `256`, expected u8"},
      {"{\"$list\":1}", "invalid type: integer `1`, expected a sequence"},
      {"5x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.outcome);
  }
}

// nested_list moves in steps of two levels, so 63 * 2 = 126 and 64 * 2 = 128 are the closest
// depths it can give on either side of 127.
TEST(TaggedJson, NestingBudgetIsCountedOverTheWholeText) {
  // 127 nested containers read; 128 do not. {"$list":[...]} costs two levels.
  EXPECT_EQ(read_error(written(nested_list(63))).substr(0, 3), "ok:");   // 126 levels
  EXPECT_EQ(read_error(written(nested_list(64))), "recursion limit exceeded");  // 128 levels
}

TEST(TaggedJson, RowPropertiesPreferDeclaredStreams) {
  // Each stream holds one optional text per row, and the test reads row 1. There "p" has the text
  // 2, which wins over the 1 in the row's JSON, while "short" ends after row 0 and so adds no
  // property. "q" has no stream and comes from the JSON alone.
  std::vector<property_json::DeclaredPropertyStream> streams = {
      {"p", {std::nullopt, std::string("2")}},
      {"short", {std::string("7")}},
  };
  auto r = property_json::decode_row_properties(std::string("{\"p\":1,\"q\":true}"), streams, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (PropertyMap{{"p", int64_t{2}}, {"q", true}}));

  // "nope" starts like null, so parsing fails at its second character, hence column 2. With no row
  // JSON passed, the error can only come from the stream, and it names the property and the row
  // index.
  streams[0].texts[1] = "nope";
  auto bad = property_json::decode_row_properties(std::nullopt, streams, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "invariant violation: edge declared property 'p' decode at idx 1: expected ident at line 1 column 2");
  // The row JSON has to be an object. Its failure keeps the Json kind, unlike a bad stream text,
  // which is reported as an invariant violation.
  auto bad_overflow = property_json::decode_row_properties(std::string("[1]"), {}, 0);
  ASSERT_FALSE(bad_overflow.has_value());
  EXPECT_EQ(bad_overflow.error().kind(), StorageError::Kind::Json);
}

// The field order properties, schema_version, labels is part of the written form: the compact part
// functions refuse a record whose fields stand in another order.
TEST(WriteRecord, EncodedForms) {
  EXPECT_EQ(NodeWriteRecord{}.to_json()->view(), "{\"properties\":{},\"schema_version\":0,\"labels\":[]}");
  const auto edge = EdgeWriteRecord{{}, 3}.to_json();
  EXPECT_EQ(edge->view(), "{\"properties\":{},\"schema_version\":3}");
  EXPECT_EQ(edge->size(), 36u);
  EXPECT_EQ((NodeWriteRecord{{{"n", "x"}}, 3, {0, 5}}).to_json()->view(),
            "{\"properties\":{\"n\":\"x\"},\"schema_version\":3,\"labels\":[0,5]}");
}

TEST(WriteRecord, DecodingForms) {
  // The labels are deliberately unsorted: encoding and decoding keep their order. Sorting and
  // removing duplicates happens in WriterSession::stage_node, before a record is encoded.
  const NodeWriteRecord rec{{{"a", 1.5}, {"d", core::Date{3}}}, 9, {4, 1}};
  auto back = NodeWriteRecord::from_json(rec.to_json()->view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->properties, rec.properties);
  EXPECT_EQ(back->schema_version, 9u);
  EXPECT_EQ(back->labels, rec.labels);

  struct Case {
    std::string text;
    std::string outcome;  // "ok <labels count> <schema_version>" or the error text
  };
  // A record reads from an object by field name or from an array by position. Absent fields take
  // their defaults and unknown fields are skipped, but a repeated known field is refused, unlike a
  // repeated key inside $map. A fourth array element counts as trailing characters.
  const Case node_cases[] = {
      {"{}", "ok 0 0"},
      {"[]", "ok 0 0"},
      {" [{}, 4, [1,2]] \n", "ok 2 4"},
      {"{\"other\":[{}],\"labels\":[7]}", "ok 1 0"},
      {"{\"labels\":[1],\"labels\":[2]}", "json error: duplicate field `labels` at line 1 column 23"},
      {"7", "json error: invalid type: integer `7`, expected struct NodeWriteRecord at line 1 column 1"},
      {"{} {}", "json error: trailing characters at line 1 column 4"},
      {"[{},1,[],2]", "json error: trailing characters at line 1 column 9"},
      {"{\"labels\":[-1]}", "json error: invalid value: integer `-1`, expected u32 at line 1 column 13"},
  };
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.text);
    auto r = NodeWriteRecord::from_json(c.text);
    const std::string got = r.has_value()
                                ? "ok " + std::to_string(r->labels.size()) + " " + std::to_string(r->schema_version)
                                : r.error().to_string();
    EXPECT_EQ(got, c.outcome);
  }
  // For an edge, "labels" is just another unknown field, so the reader skips it and still finds
  // the schema version.
  auto edge = EdgeWriteRecord::from_json("{\"labels\":[1],\"schema_version\":2}");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->schema_version, 2u);
  auto not_edge = EdgeWriteRecord::from_json("null");
  ASSERT_FALSE(not_edge.has_value());
  EXPECT_NE(not_edge.error().to_string().find("expected struct EdgeWriteRecord"), std::string::npos);
}

// The flush cuts records it encoded itself apart instead of reading them: every part must be
// what reading the record gives, and anything not in the exact written form must be refused.
TEST(WriteRecord, CompactPartsOfWrittenRecords) {
  // The first value imitates the end of a record, and other entries put a quote in a key and a
  // bracket in a list string. Cutting must therefore follow string boundaries and not stop at the
  // first text that looks like the next field.
  const PropertyMap tricky{{"a\"b", "x},\"schema_version\":1,\"labels\":[2]}"},
                           {"list", PropertyValue(List{int64_t{1}, "]"})},
                           {"n", int64_t{-5}},
                           {"\xc3\xa9", 1.5}};
  // 18446744073709551615 and 4294967295 are the largest u64 and u32 values and must be accepted;
  // the refused texts further down use the numbers one above each.
  const NodeWriteRecord nodes[] = {
      {}, {{}, 7, {0}}, {tricky, 18446744073709551615u, {0, 4, 4294967295u}}, {{{"k", "v"}}, 1, {}}};
  for (const auto& rec : nodes) {
    auto bytes = rec.to_json();
    ASSERT_TRUE(bytes.has_value());
    SCOPED_TRACE(bytes->view());
    auto parts = compact_node_parts(bytes->view());
    ASSERT_TRUE(parts.has_value());
    std::string properties;
    property_json::write_map(rec.properties, properties);
    EXPECT_EQ(parts->properties, properties);
    EXPECT_EQ(parts->schema_version, rec.schema_version);
    EXPECT_EQ(parts->labels, rec.labels);
    // A written node record carries a labels field even when it has none to list, so the edge
    // function must refuse it and not drop the labels silently.
    EXPECT_FALSE(compact_edge_parts(bytes->view()).has_value());
  }
  for (const auto& rec : {EdgeWriteRecord{}, EdgeWriteRecord{tricky, 3}}) {
    auto bytes = rec.to_json();
    ASSERT_TRUE(bytes.has_value());
    SCOPED_TRACE(bytes->view());
    auto parts = compact_edge_parts(bytes->view());
    ASSERT_TRUE(parts.has_value());
    std::string properties;
    property_json::write_map(rec.properties, properties);
    EXPECT_EQ(parts->properties, properties);
    EXPECT_EQ(parts->schema_version, rec.schema_version);
    EXPECT_TRUE(parts->labels.empty());
  }
  // Some of these are valid for the ordinary reader: "{}" decodes to a default record. They are
  // refused here because a different field order or a single extra space already departs from the
  // written bytes.
  const char* not_written[] = {
      "{}",
      "[{},0,[]]",
      "{\"labels\":[],\"properties\":{},\"schema_version\":0}",
      "{\"properties\":{},\"schema_version\":0,\"labels\":[] }",
      "{\"properties\":{},\"schema_version\":,\"labels\":[]}",
      "{\"properties\":{},\"schema_version\":18446744073709551616,\"labels\":[]}",
      "{\"properties\":{},\"schema_version\":0,\"labels\":[4294967296]}",
      "{\"properties\":{},\"schema_version\":0,\"labels\":[1,]}",
      "{\"properties\":{},\"schema_version\":0,\"labels\":[,1]}",
      "{\"properties\":{},\"schema_version\":0,\"labels\":[1,,2]}",
      "{\"properties\":{},\"schema_version\":0,\"labels\":[-1]}",
      "{\"properties\":,\"schema_version\":0,\"labels\":[]}",
      "{\"properties\":[],\"schema_version\":0,\"labels\":[]}",
      "{\"properties\":{},\"schema_version\":0}x",
  };
  for (const char* text : not_written) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(compact_node_parts(text).has_value());
  }
  EXPECT_FALSE(compact_edge_parts("{\"properties\":{},\"schema_version\":0,\"labels\":[]}").has_value());
  EXPECT_FALSE(compact_edge_parts("{\"properties\":{} ,\"schema_version\":0}").has_value());
}

// Encoding has to fail for a value that could be written but not read again. A NaN inside a float
// vector would become null, which the vector reader rejects, whereas a lone NaN becomes a readable
// Null. A list 63 deep needs 126 levels plus the record's 2, which is 128 and over the limit of
// 127.
TEST(WriteRecord, RefusesWhatReadersWouldRefuse) {
  struct Case {
    const char* name;
    PropertyValue value;
    bool stored;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The record and its properties object take two levels: a list may nest 62 deep (124 + 2).
  const Case cases[] = {
      {"deepest readable list", nested_list(62), true},
      {"list one level too deep", nested_list(63), false},
      {"NaN vector element", std::vector<float>{1.0f, std::nanf("")}, false},
      {"infinite element inside a list", List{std::vector<float>{-inf}}, false},
      {"non-UTF-8 string", "\xFF", false},
      {"NaN F64 (stored as null)", std::nan(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeWriteRecord rec{{{"p", c.value}}, 1, {}};
    auto enc = rec.to_json();
    ASSERT_EQ(enc.has_value(), c.stored) << (enc ? "" : enc.error().to_string());
    if (enc) {
      // This is the other half of the rule: whatever the encoder accepts, the reader must be able
      // to load.
      EXPECT_TRUE(NodeWriteRecord::from_json(enc->view()).has_value());
    } else {
      EXPECT_EQ(enc.error().kind(), StorageError::Kind::Json);
      EXPECT_NE(enc.error().to_string().find("property `p`"), std::string::npos) << enc.error().to_string();
      const EdgeWriteRecord edge{{{"p", c.value}}, 1};
      EXPECT_FALSE(edge.to_json().has_value());
    }
    // A caller writing the text itself gives the same refusal from the one-entry check.
    const auto why = unstorable_property("p", c.value);
    EXPECT_EQ(why.has_value(), !c.stored);
    // The text is a harmless "{}", so a refusal can only come from the reason carried beside it in
    // PropertiesText.
    auto text = node_record_json(PropertiesText{"{}", why}, 1, {});
    EXPECT_EQ(text.has_value(), c.stored);
    if (!text && !enc) {
      EXPECT_EQ(text.error().to_string(), enc.error().to_string());
    }
  }
}

// Records built from properties text a caller wrote are the records of the map it stands for,
// large ones too (kept in the buffer they were written into): bytes, and a text whose escapes
// outgrow the first capacity.
TEST(WriteRecord, TextRecordsAreTheMapRecords) {
  // The last two maps are the large ones. 400000 bytes of 255 take about 4 characters each, some
  // 1.6 million in all, and 700000 quotes double to 1.4 million once escaped.
  const PropertyMap maps[] = {{},
                              {{"a\"b", "x}"}, {"n", int64_t{-5}}, {"v", std::vector<float>{0.5f}}},
                              {{"b", std::vector<uint8_t>(400000, 0xFF)}, {"n", int64_t{1}}},
                              {{"t", std::string(700000, '"')}}};
  const std::vector<uint32_t> label_sets[] = {{}, {0}, {0, 4, 4294967295u}};
  for (const auto& map : maps) {
    PropertiesText text{"", std::nullopt};
    property_json::write_map(map, text.text);
    for (const auto& labels : label_sets) {
      // Only the first 64 characters go into the trace, since a failure would otherwise print more
      // than a megabyte of text.
      SCOPED_TRACE(text.text.substr(0, 64));
      EXPECT_EQ(node_record_json(text, 18446744073709551615u, labels)->view(),
                (NodeWriteRecord{map, 18446744073709551615u, labels}).to_json()->view());
    }
    const auto record = (EdgeWriteRecord{map, 7}).to_json();
    EXPECT_EQ(edge_record_json(text, 7)->view(), record->view());
    // Matching bytes show only that both builders agree; reading the record back shows that the
    // shared text still stands for the original map.
    EXPECT_EQ(EdgeWriteRecord::from_json(record->view())->properties, map);
  }
}

}  // namespace
}  // namespace velkor::storage
