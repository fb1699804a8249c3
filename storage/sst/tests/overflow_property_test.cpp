// One property out of an overflow object: the member scan must give exactly what decoding the
// whole object gives, or step aside for the reader.
#include <gtest/gtest.h>

#include <string>

#include "storage/codec/map_member.h"
#include "storage/codec/tagged_value.h"
#include "storage/sst/nodes/reader.h"

namespace velkor::storage {
namespace {

using Scan = property_json::MapMember::Kind;

// Values compare by their stored text: same kind, same bits (-0.0 is not 0, 1 is not 1.0).
std::string stored(const core::PropertyValue& v) {
  std::string out;
  property_json::write_value(v, out);
  return out;
}

// Well-formed cells: the property is what the whole decode finds under the name (or nothing),
// and the scan answers alone (Found, Absent) or leaves the cell to the reader (Unsure).
TEST(OverflowProperty, OnePropertyIsWhatTheWholeDecodeHolds) {
  struct Case {
    std::string text, name;
    Scan scan;
  };
  std::string deep = R"({"d":)";  // 17 tagged lists: 35 levels open at the innermost value
  for (int i = 0; i < 17; ++i) deep += R"({"$list":[)";
  deep += "1";
  for (int i = 0; i < 17; ++i) deep += "]}";
  deep += R"(,"num":1})";
  const Case cases[] = {
      {R"({"birthday":"1990-01-01","city":"City155","num":26599})", "num", Scan::Found},
      {R"({"birthday":"1990-01-01","city":"City155","num":26599})", "city", Scan::Found},
      {R"({"a":1,"num":26599.0})", "num", Scan::Found},
      {R"({"num":-0.0})", "num", Scan::Found},
      {R"({"num":-0})", "num", Scan::Found},
      {R"({"num":9223372036854775807})", "num", Scan::Found},
      {R"({"num":9223372036854775808})", "num", Scan::Found},
      {R"({"num":-9223372036854775809})", "num", Scan::Found},
      {R"({"num":123456789012345678901234567890})", "num", Scan::Found},
      {R"({"num":1.5e300})", "num", Scan::Found},
      {R"({"num":1e-400})", "num", Scan::Unsure},  // underflow: the reader's zero
      {R"({"num":null})", "num", Scan::Found},
      {R"({"num":{}})", "num", Scan::Found},
      {R"({"num":"26599"})", "num", Scan::Found},
      {R"({"num":[1.5,2]})", "num", Scan::Found},
      {R"({"num":{"$list":[1,2.5,"x",null,{"$list":[]}]}})", "num", Scan::Found},
      {R"({"num":{"$map":{"a":1,"num":2}}})", "num", Scan::Found},
      {R"({"num":{"$date":19000}})", "num", Scan::Found},
      {R"({"num":{"$bytes":[0,255]}})", "num", Scan::Found},
      {R"({"m":{"$map":{"num":3}},"x":[1]})", "num", Scan::Absent},  // only nested
      {R"({"a":"num","b":"\"num\":1"})", "num", Scan::Absent},        // only inside texts
      {R"({"Num":1,"nu":2,"numb":3})", "num", Scan::Absent},
      {R"({})", "num", Scan::Absent},
      {" \t{ \"a\" : 1 ,\r\n \"num\" : 7 } \n", "num", Scan::Found},
      {R"({"bio":"line\nbreak \"q\" \\ \/ \u00e9 é 😀","num":4})", "num", Scan::Found},
      {R"({"bio":"é","num":"naïve"})", "num", Scan::Found},
      {R"({"n\u0075m":5})", "num", Scan::Unsure},              // escaped name: decoded by the reader
      {R"({"\"num":1,"num":2})", "num", Scan::Unsure},
      {R"({"\"num":1,"num":2})", "\"num", Scan::Unsure},
      {R"({"a":"\ud83d\ude00","num":1})", "num", Scan::Unsure},  // surrogate pair
      {R"({"num":1,"num":2})", "num", Scan::Unsure},             // repeated name: the last
      {R"({"num":1,"num":2})", "other", Scan::Absent},
      {deep, "num", Scan::Unsure},
      {R"({"num":1e2})", "num", Scan::Found},
      {R"({"num":1.0})", "num", Scan::Found},
      {R"({"num":-12,"x":0})", "num", Scan::Found},
      {R"({"num":0.5E-3})", "num", Scan::Found},
      {R"({"num":{"$map":{"num":1}},"m":{"$map":{"num":2}}})", "num", Scan::Found},  // a map, not its members
      // Strings long enough to be passed over in blocks, with the bytes that stop a block at
      // every distance from its start.
      {R"({"bio":"0123456789abcdefghijklmnopqrstuvwxyz ~!@#$%^&*()_+{}[]:;'<>,.?/","num":3})", "num", Scan::Found},
      {R"({"bio":"0123456789abcde\"0123456789abcdef\\0123456789abcd\/xy","num":3})", "num", Scan::Found},
      {R"({"bio":"0123456789abcdefé0123456789abcde😀0123456789\u00e9","num":3})", "num", Scan::Found},
      {R"({"0123456789abcdef0123456789abcdef":1,"num":2})", "0123456789abcdef0123456789abcdef", Scan::Found},
      {R"({"0123456789abcdef0123456789abcdef":1,"num":2})", "0123456789abcdef0123456789abcdeg", Scan::Absent},
      {R"({"0123456789abcdef\u0041":1,"num":2})", "num", Scan::Unsure},  // escaped name, past a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.name);
    const property_json::MapMember member = property_json::find_map_member(c.text, c.name);
    EXPECT_EQ(member.kind, c.scan);
    auto whole = nodes::parse_property_map_json(c.text);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    auto one = nodes::property_from_map_json(c.text, c.name);
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    const core::PropertyValue* want = whole->find(c.name);
    ASSERT_EQ(one->has_value(), want != nullptr);
    if (want) {
      EXPECT_EQ(stored(**one), stored(*want));
    }
    // A number found is the decoded number; every other member is left to the decode.
    const std::optional<core::PropertyValue> number = property_json::found_number(member);
    const bool is_number = want && (want->get_if<int64_t>() || want->get_if<double>());
    EXPECT_EQ(number.has_value(), c.scan == Scan::Found && is_number);
    if (number && want) {
      EXPECT_EQ(stored(*number), stored(*want));
    }
  }
}

// Cells the reader refuses: the scan never answers for them, and the error is the reader's.
TEST(OverflowProperty, BadCellsFailWithTheReadersError) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"num":1,})", "json error: trailing comma at line 1 column 10"},
      {R"({"num":1}x)", "json error: trailing characters at line 1 column 10"},
      {R"({"num":01})", "json error: invalid number at line 1 column 9"},
      {R"({"a":tru,"num":1})", "json error: expected ident at line 1 column 9"},
      {"{\"a\":\"\x01\",\"num\":1}", "json error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":\"\xff\",\"num\":1}", "json error: invalid unicode code point at line 1 column 7"},
      {R"({"a":"\x","num":1})", "json error: invalid escape at line 1 column 8"},
      {R"({"a":"\udc00","num":1})", "json error: lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"num":1e999})", "json error: number out of range at line 1 column 12"},
      {R"({"num":{"$when":1}})", "json error: unknown field `$when`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes` at line 1 column 16"},
      {R"({"num":1)", "json error: EOF while parsing an object at line 1 column 8"},
      {R"({"num" 1})", "json error: expected `:` at line 1 column 8"},
      // Faults inside strings long enough to be passed over in blocks.
      {"{\"a\":\"0123456789abcdef0\x1f\",\"num\":1}", "json error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
      {"{\"a\":\"0123456789abcdef0123456789abcd\xc3(\",\"num\":1}", "json error: invalid unicode code point at line 1 column 37"},
      {R"({"a":"0123456789abcdef0123456789abcdef)", "json error: EOF while parsing a string at line 1 column 38"},
      {R"({"0123456789abcdef0123456789abcdef":1,"num":1,})", "json error: trailing comma at line 1 column 47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only a value that fails to decode on its own is ever found; the reader then words why.
    const Scan scan = property_json::find_map_member(c.text, "num").kind;
    EXPECT_EQ(scan, c.text.find("$when") == std::string::npos ? Scan::Unsure : Scan::Found);
    auto one = nodes::property_from_map_json(c.text, "num");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace velkor::storage
