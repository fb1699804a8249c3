/*
 * Checks the property-name rule, alone and through PropertyDef::from_repr, then the key order of
 * the schema's maps and the way LabelDict numbers names. Error texts are compared in full, so a
 * change of wording fails here.
 */
#include <gtest/gtest.h>

#include "core/label_dict.h"
#include "core/schema.h"

namespace velkor::core {
namespace {

// A prefix match covers the whole name too, so "prop_" is refused while "prop" passes. Column
// names must match exactly, which lets "LSN" and "tombstone_count" through.
TEST(ValidatePropertyName, Rules) {
  struct Case {
    const char* name;
    const char* error;  // null when accepted
  } cases[] = {
      {"", "schema error: property name must be non-empty"},
      {"__labels", "schema error: property name '__labels' uses the reserved '__' prefix"},
      {"__lsn", "schema error: property name '__lsn' uses the reserved '__' prefix"},
      {"prop_", "schema error: property name 'prop_' uses the reserved 'prop_' prefix"},
      {"prop_x", "schema error: property name 'prop_x' uses the reserved 'prop_' prefix"},
      {"lsn", "schema error: property name 'lsn' collides with an engine-managed column"},
      {"tombstone", "schema error: property name 'tombstone' collides with an engine-managed column"},
      {"node_id", "schema error: property name 'node_id' collides with an engine-managed column"},
      {"prop", nullptr},
      {"LSN", nullptr},
      {"_x", nullptr},
      {"ab", nullptr},
      {"a", nullptr},
      {"tombstone_count", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_property_name(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      // Stops the test on an unexpected success, because reading error() from an expected that
      // holds a value is undefined.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Schema);
    }
  }
}

TEST(PropertyDefTest, ConversionAppliesTheNameRule) {
  PropertyDefRepr bad{"__labels", {DataType::Kind::Utf8}, true, false, false};
  auto r = PropertyDef::from_repr(bad);
  ASSERT_FALSE(r.has_value());
  // message() is the bare text, without the "schema error: " that to_string() puts in front.
  EXPECT_EQ(r.error().message(), "property name '__labels' uses the reserved '__' prefix");

  PropertyDefRepr good{"embedding", DataType::float_vector(3), false, true, true};
  auto def = PropertyDef::from_repr(good);
  ASSERT_TRUE(def.has_value());
  // The round trip must keep every field, the three flags and the vector dimension included.
  EXPECT_EQ(def->to_repr(), good);
  EXPECT_EQ(def->data_type().dim, 3u);
}

TEST(SchemaTest, MapsIterateInByteOrder) {
  Schema s;
  // 'B' is 0x42 and 'a' is 0x61, so the capital comes first; "a" precedes "ab" as its prefix.
  for (const char* n : {"a", "B", "ab"}) s.labels[n] = LabelDef{n, {}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.labels) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab"}));
}

TEST(LabelDictTest, AssignsDenseIdsByFirstSight) {
  LabelDict d;
  EXPECT_EQ(d.get_or_insert("Person"), 0u);
  EXPECT_EQ(d.get_or_insert("Note"), 1u);
  EXPECT_EQ(d.get_or_insert("Person"), 0u);
  // Names are case-sensitive, so this is a new one. The repeated "Person" used up no id, which
  // makes the next id 2.
  EXPECT_EQ(d.get_or_insert("person"), 2u);
  EXPECT_EQ(d.get_or_insert(""), 3u);
  EXPECT_EQ(d.names(), (std::vector<std::string>{"Person", "Note", "person", ""}));
}

TEST(LabelDictTest, StoredDuplicatesResolveToTheFirstId) {
  // The repeated "A" keeps its place in the list, so id 2 still has a name and the next new name
  // gets 3. Dropping the duplicate would shift the ids after it.
  LabelDict d = LabelDict::from_names({"A", "B", "A"});
  EXPECT_EQ(d.get_or_insert("A"), 0u);
  EXPECT_EQ(d.get_or_insert("C"), 3u);
  EXPECT_EQ(*d.name_of(2), "A");
  // After "C" took 3, id 4 is one past the end, and the lookup answers null.
  EXPECT_EQ(d.name_of(4), nullptr);
}

}  // namespace
}  // namespace velkor::core
