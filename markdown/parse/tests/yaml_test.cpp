#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "markdown/parse/note.h"
#include "markdown/parse/yaml.h"

namespace velkor::markdown::parse {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using List = std::vector<PropertyValue>;

// The value of `v` in the front matter "v: <yaml>", or none when the entry is left out.
std::optional<PropertyValue> value_of(const std::string& yaml) {
  const PropertyMap props = front_matter_properties("v: " + yaml + "\n");
  const PropertyValue* v = props.find("v");
  if (!v) return std::nullopt;
  return *v;
}

TEST(YamlTyping, ScalarsSequencesMappings) {
  const struct {
    std::string yaml;
    std::optional<PropertyValue> want;
  } cases[] = {
      {"hello", PropertyValue("hello")},
      {"'42'", PropertyValue("42")},
      {"\"true\"", PropertyValue("true")},
      {"42", PropertyValue(int64_t{42})},
      {"+7", PropertyValue(int64_t{7})},
      {"-9223372036854775808", PropertyValue(std::numeric_limits<int64_t>::min())},
      {"0x1F", PropertyValue(int64_t{31})},
      {"0o17", PropertyValue(int64_t{15})},
      {"1.5", PropertyValue(1.5)},
      {"-2e3", PropertyValue(-2000.0)},
      {".5", PropertyValue(0.5)},
      {"99999999999999999999", PropertyValue(1e20)},  // past 64 bits: a real
      {".inf", std::nullopt},
      {"-.Inf", std::nullopt},
      {".NaN", std::nullopt},
      {"true", PropertyValue(true)},
      {"FALSE", PropertyValue(false)},
      {"yes", PropertyValue("yes")},
      {"~", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"!!int 12", PropertyValue(int64_t{12})},
      {"!!int abc", std::nullopt},
      {"!!str 12", PropertyValue("12")},
      {"!!float 3", PropertyValue(3.0)},
      {"!!bool maybe", std::nullopt},
      {"!custom 12", PropertyValue("12")},
      {"2024-01-05", PropertyValue("2024-01-05")},
      {"[1, x, ~, 2.5]", PropertyValue(List{int64_t{1}, "x", 2.5})},
      {"[~]", PropertyValue(List{})},
      {"{b: 1, a: x, 3: y, n: ~}", PropertyValue(PropertyMap{{"a", "x"}, {"b", int64_t{1}}})},
      {"|\n  line1\n  line2", PropertyValue("line1\nline2\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(value_of(c.yaml), c.want);
  }
}

TEST(FrontMatterProperties, KeysReservedDuplicatesAndFailures) {
  const struct {
    std::string yaml;
    PropertyMap want;
  } cases[] = {
      {"1: x\nok: y\n", {{"ok", "y"}}},
      {"key: x\nlsn: 5\n__x: 1\nprop_y: 2\ntombstone: 1\nnode_id: 3\ncontent_hash: h\nkeep: 1\n", {{"keep", int64_t{1}}}},
      // A repeated top-level key: the last entry wins through the rewrite.
      {"a: 1\nb: 2\na: 3\n", {{"a", int64_t{3}}, {"b", int64_t{2}}}},
      {"a: 1\na:\n  - x\n", {{"a", PropertyValue(List{"x"})}}},
      // A repeated nested key cannot be rewritten away.
      {"m:\n  k: 1\n  k: 2\n", {}},
      {"a: [1, 2\n", {}},
      {"- a\n- b\n", {}},       // not a mapping
      {"", {}},
      {"a: 1\n---\nb: 2\n", {{"a", int64_t{1}}}},  // later documents are ignored
      {"x: &A [1, 2]\ny: *A\n", {{"x", PropertyValue(List{int64_t{1}, int64_t{2}})}, {"y", PropertyValue(List{int64_t{1}, int64_t{2}})}}},
      {"y: *nowhere\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(front_matter_properties(c.yaml), c.want);
  }
}

// Hostile front matter: exponential aliases and deep nesting are refused quickly as a whole
// (the note keeps no front-matter property), never expanded or recursed into.
TEST(FrontMatterProperties, AliasBombAndDeepNestingAreParseFailures) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c)
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, static_cast<char>(c - 1));
  bomb += "ok: 1\n";
  EXPECT_EQ(front_matter_properties(bomb), PropertyMap{});
  const ParsedNote note = parse_note("b.md", "---\n" + bomb + "---\nbody #t");
  EXPECT_EQ(note.properties.find("ok"), nullptr);
  EXPECT_EQ(*note.properties.find("body"), PropertyValue("body #t"));
  EXPECT_EQ(note.tags, std::vector<std::string_view>{"t"});
  auto parsed = parse_yaml(bomb);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("aliases expanded"), std::string::npos) << parsed.error();

  const std::string deep = "v: " + std::string(100000, '[') + std::string(100000, ']') + "\nok: 1\n";
  EXPECT_EQ(front_matter_properties(deep), PropertyMap{});
  parsed = parse_yaml(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("nesting deeper"), std::string::npos) << parsed.error();

  // An alias that carries a deep node past the depth cap counts its whole height.
  std::string nested = "a: &a " + std::string(20, '[') + std::string(20, ']') + "\n";
  nested += "b: " + std::string(20, '[') + "*a" + std::string(20, ']') + "\n";
  EXPECT_FALSE(parse_yaml(nested).has_value());

  // Within the caps, aliases expand as copies.
  EXPECT_EQ(front_matter_properties("a: &a {k: 1}\nb: [*a, *a]\n").size(), 2u);
}

}  // namespace
}  // namespace velkor::markdown::parse
