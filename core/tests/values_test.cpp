/*
 * Pins the visible behaviour of the core value types: order, equality and text of NodeId, debug
 * text, kind numbers and copying of PropertyValue, order and replacement in PropertyMap, and the
 * texts of CoreError. Expected texts are written out in full, so a change in number formatting,
 * quoting or wording shows up here. Several id tests fill the bytes with 0xa0 to 0xaf, all
 * different, so that a byte in the wrong place is noticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/errors.h"
#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::core {
namespace {

// Builds an id that is zero except for its first and last bytes, the most and the least
// significant in the ordering. id_with(0x00, 2) therefore sorts just after id_with(0x00, 1) and
// far below id_with(0x7f).
NodeId id_with(uint8_t first, uint8_t last = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return NodeId(b);
}

TEST(NodeIdTest, OrdersAsUnsignedBigEndianBytes) {
  // Compared as signed bytes, 0x80 and 0xff would be negative and sort ahead of 0x00. The two ids
  // that start with 0x00 are told apart only by their last byte.
  std::vector<NodeId> ids = {id_with(0x80), id_with(0x7f), id_with(0x00, 2), id_with(0xff), id_with(0x00, 1)};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<NodeId>{id_with(0x00, 1), id_with(0x00, 2), id_with(0x7f), id_with(0x80), id_with(0xff)}));
  EXPECT_EQ(id_with(3, 4), id_with(3, 4));
  EXPECT_LT(id_with(3, 4), id_with(3, 5));
}

// Equality is taken word-wise: a difference in any one byte, in either word, is seen.
TEST(NodeIdTest, IdsDifferingInAnyOneByteAreUnequal) {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  const NodeId id(b);
  EXPECT_EQ(id, NodeId(b));
  for (std::size_t i = 0; i < 16; ++i) {
    // A fresh copy each round keeps the difference to one byte. Indexes 0 to 7 fall in the first
    // 8-byte word and 8 to 15 in the second, so a comparison that skipped either word would fail.
    std::array<uint8_t, 16> other = b;
    other[i] ^= 0x01;
    EXPECT_NE(id, NodeId(other)) << "byte " << i;
  }
}

TEST(NodeIdTest, TextAndDebugForms) {
  EXPECT_EQ(NodeId().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(NodeId().debug_string(), "NodeId(00000000-0000-0000-0000-000000000000)");
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  // The sixteen bytes are written in order as lower-case hex, in groups of 4, 2, 2, 2 and 6 bytes.
  EXPECT_EQ(NodeId(b).to_string(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

TEST(NodeIdTest, HalvesAreTheBigEndianWordsAndMakeTheIdBack) {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  const NodeId id(b);
  // Byte 0 is the top byte of the first half whatever the machine's byte order; on a little-endian
  // host a plain 8-byte load would give 0xa7a6a5a4a3a2a1a0 instead.
  EXPECT_EQ(id.halves(), (std::pair<uint64_t, uint64_t>(0xa0a1a2a3a4a5a6a7, 0xa8a9aaabacadaeaf)));
  EXPECT_EQ(NodeId::from_halves(0xa0a1a2a3a4a5a6a7, 0xa8a9aaabacadaeaf), id);
  // The low byte of the second half lands in the last byte of the id.
  EXPECT_EQ(NodeId::from_halves(0, 1), id_with(0x00, 1));
}

TEST(PropertyValueTest, DebugText) {
  // Inserted out of order on purpose: the debug text must list the keys as "a", "ab", "b".
  PropertyMap nested;
  nested.insert("b", PropertyValue(int64_t{1}));
  nested.insert("a", PropertyValue());
  nested.insert("ab", PropertyValue("x"));
  // A whole double keeps its ".0". The exponent form appears at 1e16 and at 1e-5, while 0.0001 is
  // still written plainly. Floats are printed at their own precision, so 0.1f reads 0.1 and not
  // the longer digits of its value as a double. In strings the double quote is escaped and the
  // apostrophe is not.
  struct Case {
    PropertyValue value;
    const char* text;
  } cases[] = {
      {PropertyValue(), "Null"},
      {PropertyValue(true), "Bool(true)"},
      {PropertyValue(int64_t{-3}), "I64(-3)"},
      {PropertyValue(1.0), "F64(1.0)"},
      {PropertyValue(1e16), "F64(1e16)"},
      {PropertyValue(0.0001), "F64(0.0001)"},
      {PropertyValue(0.00001), "F64(1e-5)"},
      {PropertyValue(std::nan("")), "F64(NaN)"},
      {PropertyValue("say \"hi\" it's"), R"(Str("say \"hi\" it's"))"},
      {PropertyValue(std::vector<uint8_t>{0, 255, 7}), "Bytes([0, 255, 7])"},
      {PropertyValue(std::vector<uint8_t>{}), "Bytes([])"},
      {PropertyValue(std::vector<float>{1.0f, 0.5f, 0.1f}), "Vec([1.0, 0.5, 0.1])"},
      {PropertyValue(std::vector<float>{}), "Vec([])"},
      {PropertyValue(Date{19000}), "Date(19000)"},
      {PropertyValue(DateTime{-5}), "DateTime(-5)"},
      {PropertyValue(PropertyList{PropertyValue(int64_t{1}), PropertyValue()}), "List([I64(1), Null])"},
      {PropertyValue(PropertyList{}), "List([])"},
      {PropertyValue(nested), R"(Map({"a": Null, "ab": Str("x"), "b": I64(1)}))"},
      {PropertyValue(PropertyMap{}), "Map({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.debug_string(), c.text);
  }
}

// Fixes the numbers of three kinds, so inserting or moving a kind ahead of one of them fails here.
TEST(PropertyValueTest, DiscriminantsFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(PropertyValue().kind()), 0);
  EXPECT_EQ(static_cast<int>(PropertyValue(std::vector<float>{}).kind()), 6);
  EXPECT_EQ(static_cast<int>(PropertyValue(PropertyMap{}).kind()), 10);
}

TEST(PropertyMapTest, OrderedByUnsignedBytesAndReplacesOnInsert) {
  PropertyMap m;
  // The bytes 0xc3 0xa9 must sort last; compared as signed characters they would come first.
  for (const char* name : {"b", "a", "ab", "\xc3\xa9", "B"}) m.insert(name, PropertyValue(int64_t{1}));
  // Replaces the value under "a" without adding an entry, so five distinct names leave a size of
  // 5.
  m.insert("a", PropertyValue(int64_t{2}));
  std::vector<std::string> names;
  for (const auto& [k, v] : m) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(*m.find("a"), PropertyValue(int64_t{2}));
  EXPECT_EQ(m.find("zz"), nullptr);
}

TEST(PropertyValueTest, CopiesAreDeep) {
  PropertyMap inner{{"k", PropertyValue("v")}};
  PropertyValue original(PropertyList{PropertyValue(inner)});
  PropertyValue copy = original;
  EXPECT_EQ(copy, original);
  // Changes the source map after it was wrapped in a list and copied. If the map's storage were
  // shared at either step, the copy would now read "changed" instead of "v".
  inner.insert("k", PropertyValue("changed"));
  EXPECT_EQ(copy.debug_string(), R"(List([Map({"k": Str("v")})]))");
}

// to_string() puts a readable prefix before the message, while debug_string() names the kind and
// quotes the message. The two can differ in wording: "invalid identifier" against InvalidId.
TEST(CoreErrorTest, TextsAndDebugForm) {
  struct Case {
    CoreError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {CoreError::schema("property name must be non-empty"), "schema error: property name must be non-empty",
       R"(Schema("property name must be non-empty"))"},
      {CoreError::type("x"), "type error: x", R"(Type("x"))"},
      {CoreError::invalid_id("x"), "invalid identifier: x", R"(InvalidId("x"))"},
      {CoreError::invariant("x"), "invariant violation: x", R"(Invariant("x"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace velkor::core
