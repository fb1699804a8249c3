// Runtime values: kind names, conversion from stored values, structural equality, debug text.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "query/exec/tests/eval_fixture.h"
#include "query/exec/value.h"

namespace velkor::query {
namespace {

using testing::id_of;

// The argument becomes the last part of the id, so node(1) prints an id ending in 000000000001.
// Labels and properties default to empty, which gives the equality cases a bare node to compare
// with a fuller one of the same id.
NodeValue node(std::uint8_t last, LabelSet labels = {}, ValueMap props = {}) {
  return NodeValue{id_of(last), std::move(labels), std::move(props)};
}

// The position of a row in the table is the expected numeric value of its kind: LIST stands at
// index 5, so its kind must cast to 5. Keep the rows in the order of the enum; a kind added in the
// middle needs its row at the same place, or every later row fails.
TEST(RuntimeValue, KindNamesInTagOrder) {
  const std::vector<std::pair<RuntimeValue, std::string_view>> cases = {
      {RuntimeValue(), "NULL"},
      {RuntimeValue(true), "BOOLEAN"},
      {RuntimeValue::integer(1), "INTEGER"},
      {RuntimeValue(1.5), "FLOAT"},
      {RuntimeValue("a"), "STRING"},
      {RuntimeValue(ValueList{}), "LIST"},
      {RuntimeValue(ValueMap{}), "MAP"},
      {RuntimeValue(node(1)), "NODE"},
      {RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}), "RELATIONSHIP"},
      {RuntimeValue(core::Date{1}), "DATE"},
      {RuntimeValue(core::DateTime{1}), "DATETIME"},
      {RuntimeValue(Bytes{1}), "BYTES"},
      {RuntimeValue(FloatVector{1}), "VECTOR"},
      {RuntimeValue(Path{}), "PATH"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.type_name(), cases[i].second);
  }
}

// The nested value puts a map inside a list, so the conversion has to descend two levels before it
// reaches the integer 1.
TEST(RuntimeValue, FromPropertyConvertsEveryKindRecursively) {
  core::PropertyMap inner{{"k", core::PropertyValue(int64_t{1})}};
  core::PropertyValue stored(std::vector<core::PropertyValue>{core::PropertyValue("s"), core::PropertyValue(inner)});
  RuntimeValue v = RuntimeValue::from_property(stored);
  EXPECT_EQ(v, RuntimeValue(ValueList{RuntimeValue("s"), RuntimeValue(ValueMap{{"k", RuntimeValue::integer(1)}})}));
  // Stored floats must become a Vector, not a List of Float values, so here the kind is what gets
  // checked.
  EXPECT_EQ(RuntimeValue::from_property(core::PropertyValue(std::vector<float>{1.0f})).kind(),
            RuntimeValue::Kind::Vector);
  EXPECT_EQ(RuntimeValue::from_property(core::PropertyValue(core::Date{1})), RuntimeValue(core::Date{1}));
  EXPECT_EQ(RuntimeValue::from_property(core::PropertyValue(core::DateTime{-3})), RuntimeValue(core::DateTime{-3}));
  EXPECT_EQ(RuntimeValue::from_property(core::PropertyValue(std::vector<uint8_t>{7})), RuntimeValue(Bytes{7}));
  EXPECT_TRUE(RuntimeValue::from_property(core::PropertyValue()).is_null());
  EXPECT_EQ(RuntimeValue::from_property(core::PropertyValue(2.5)), RuntimeValue(2.5));
  EXPECT_EQ(RuntimeValue::from_property(core::PropertyValue(true)), RuntimeValue(true));
}

// This is equality of representation, not numeric or three-valued query equality: Null equals
// Null, and integer 1 differs from float 1.0. Floats inside still compare as doubles do, so NaN
// differs from itself and 0.0 equals -0.0.
TEST(RuntimeValue, StructuralEquality) {
  const double nan = std::nan("");
  EXPECT_NE(RuntimeValue::integer(1), RuntimeValue(1.0));
  EXPECT_EQ(RuntimeValue(), RuntimeValue());
  EXPECT_NE(RuntimeValue(nan), RuntimeValue(nan));
  EXPECT_EQ(RuntimeValue(0.0), RuntimeValue(-0.0));
  // The ids match here and only the properties differ, so comparing nodes by id alone would fail
  // this line.
  EXPECT_NE(RuntimeValue(node(1, {}, {{"a", RuntimeValue::integer(1)}})), RuntimeValue(node(1)));
  EXPECT_EQ(RuntimeValue(node(1, {"A"})), RuntimeValue(node(1, {"A"})));
  // The two zeros differ in their sign bit, so comparing the vectors byte by byte would fail here.
  EXPECT_EQ(RuntimeValue(FloatVector{0.0f}), RuntimeValue(FloatVector{-0.0f}));
  // The elements are the same on both sides; the kind alone keeps a path and a list apart.
  EXPECT_NE(RuntimeValue(Path{{RuntimeValue(node(1))}}), RuntimeValue(ValueList{RuntimeValue(node(1))}));
  // Copies of a node share its payload and outlive the original.
  auto a = std::make_optional<RuntimeValue>(node(1, {"A"}, {{"x", RuntimeValue("y")}}));
  RuntimeValue b = *a;
  EXPECT_EQ(*a, b);
  // Compares the two payload addresses, not the contents: the copy must point at the same node.
  EXPECT_EQ(a->as_node(), b.as_node());
  // Ends the original's lifetime while the copy still lives; the optional is there to allow this.
  // The copy must hold the payload by itself, which the comparison with a freshly built node then
  // reads.
  a.reset();
  EXPECT_EQ(b, RuntimeValue(node(1, {"A"}, {{"x", RuntimeValue("y")}})));
}

// Lists, maps and paths are shared by their copies: a change through mut_if reaches only the
// value changed, and equality stays by content (a NaN inside stays unequal to itself).
TEST(RuntimeValue, CopiesShareListsMapsAndPathsUntilChanged) {
  const std::vector<RuntimeValue> values = {
      RuntimeValue(ValueList{RuntimeValue::integer(1), RuntimeValue("a")}),
      RuntimeValue(ValueMap{{"k", RuntimeValue::integer(1)}}),
      RuntimeValue(Path{{RuntimeValue(NodeValue{})}}),
  };
  for (const RuntimeValue& v : values) {
    SCOPED_TRACE(v.debug_string());
    RuntimeValue copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(copy.key_string(), v.key_string());
    // Has to come before the changes below, since the first one made through mut_if gives the copy
    // a payload of its own.
    EXPECT_TRUE(copy.payload_shared());
    const std::string before = v.debug_string();
    // Each value holds one of the three kinds and mut_if gives null for the others, so one of
    // these branches runs per value. The list [1, "a"], for example, becomes [1, "a", Null] in the
    // copy only.
    if (auto* l = copy.mut_if<ValueList>()) l->push_back(RuntimeValue());
    if (auto* m = copy.mut_if<ValueMap>()) m->emplace("z", RuntimeValue());
    if (auto* p = copy.mut_if<Path>()) p->elements.push_back(RuntimeValue());
    EXPECT_EQ(v.debug_string(), before);
    EXPECT_NE(copy, v);
  }
  const RuntimeValue nan(ValueList{RuntimeValue(std::nan(""))});
  const RuntimeValue shared = nan;
  // Both values share one payload, so a shortcut that calls equal addresses equal would break
  // this.
  EXPECT_NE(shared, nan);
  RuntimeValue moved_from(ValueList{RuntimeValue::integer(1)});
  RuntimeValue taken = std::move(moved_from);
  // The pointer is dereferenced unchecked: a moved-from list must still answer get_if with a list,
  // of size 0, rather than null.
  EXPECT_EQ(moved_from.get_if<ValueList>()->size(), 0u);  // NOLINT: reads as an empty list
  EXPECT_EQ(taken.get_if<ValueList>()->size(), 1u);
}

TEST(RuntimeValue, DebugText) {
  // The texts are compared exactly. Whole floats keep their ".0", while 1e16 and 1e-5 switch to
  // exponent form and 0.0001 does not. Labels and map keys print sorted, whatever order they were
  // given in: {b, a} prints a first. Vector elements print as floats, so 0.1f gives 0.1 and not
  // the longer digits of its double.
  const std::vector<std::pair<RuntimeValue, std::string>> cases = {
      {RuntimeValue(), "Null"},
      {RuntimeValue(false), "Bool(false)"},
      {RuntimeValue::integer(-5), "Integer(-5)"},
      {RuntimeValue(1.0), "Float(1.0)"},
      {RuntimeValue(1e16), "Float(1e16)"},
      {RuntimeValue(0.00001), "Float(1e-5)"},
      {RuntimeValue(0.0001), "Float(0.0001)"},
      {RuntimeValue(-0.0), "Float(-0.0)"},
      {RuntimeValue(std::nan("")), "Float(NaN)"},
      {RuntimeValue(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {RuntimeValue("a\"b\n'c"), "String(\"a\\\"b\\n'c\")"},
      {RuntimeValue(ValueList{RuntimeValue(), RuntimeValue("a")}), "List([Null, String(\"a\")])"},
      {RuntimeValue(ValueList{}), "List([])"},
      {RuntimeValue(ValueMap{}), "Map({})"},
      {RuntimeValue(ValueMap{{"b", RuntimeValue::integer(2)}, {"a", RuntimeValue::integer(1)}}),
       "Map({\"a\": Integer(1), \"b\": Integer(2)})"},
      {RuntimeValue(node(1)),
       "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000001), labels: {}, "
       "properties: {} })"},
      {RuntimeValue(node(1, {"B", "A"}, {{"k", RuntimeValue(true)}})),
       "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000001), labels: {\"A\", "
       "\"B\"}, properties: {\"k\": Bool(true)} })"},
      {RuntimeValue(RelValue{"KNOWS", id_of(1), id_of(2), {}}),
       "Rel(RelValue { edge_type: \"KNOWS\", src: NodeId(00000000-0000-0000-0000-000000000001), "
       "dst: NodeId(00000000-0000-0000-0000-000000000002), properties: {} })"},
      {RuntimeValue(core::Date{1}), "Date(1)"},
      {RuntimeValue(core::DateTime{1000000}), "DateTime(1000000)"},
      {RuntimeValue(Bytes{0, 255}), "Bytes([0, 255])"},
      {RuntimeValue(Bytes{}), "Bytes([])"},
      {RuntimeValue(FloatVector{0.1f, 1.0f}), "Vector([0.1, 1.0])"},
      {RuntimeValue(Path{{RuntimeValue::integer(1)}}), "Path([Integer(1)])"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(v.debug_string(), text);
  }
  RuntimeValue five = RuntimeValue::integer(5);
  // A null pointer stands for an absent value and prints None; a present one is wrapped in Some
  // around its own debug text.
  EXPECT_EQ(optional_debug_text(&five), "Some(Integer(5))");
  EXPECT_EQ(optional_debug_text(nullptr), "None");
}

}  // namespace
}  // namespace velkor::query
