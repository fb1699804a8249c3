// The evaluator: every expression kind, three-valued logic, comparison and equality.
#include <gtest/gtest.h>

#include "query/exec/tests/eval_fixture.h"

namespace velkor::query {
namespace {

using testing::eval_text;
using testing::id_of;
using testing::run_cases;

using testing::kId1;
using testing::kId2;

// Row that the expression tables below run against. The names y and yy are not bound here, and
// several cases expect the "not bound" error for them, so binding either one would break those
// cases. Changing a value here also changes expected texts in more than one test.
Row sample_row() {
  Row row;
  // The id ends in byte 1, so n._id must print as kId1. There is no property called missing, which
  // is why n.missing gives Null instead of an error.
  row.bind("n", RuntimeValue(NodeValue{id_of(1), {"Person"}, {{"age", RuntimeValue::integer(42)},
                                                              {"name", RuntimeValue("Ann")}}}));
  // Its id differs from that of n, which is what makes "n = m" false.
  row.bind("m", RuntimeValue(NodeValue{id_of(2), {}, {}}));
  // The end points are the ids of n and m, and r._id is expected as the two id texts joined by a
  // colon, start first.
  row.bind("r", RuntimeValue(RelValue{"KNOWS", id_of(1), id_of(2), {{"since", RuntimeValue::integer(2001)}}}));
  // Comprehensions below reuse the name x for their own variable, so this 5 shows whether the
  // inner value or the row's value was read. In "[x IN [1] | x] + [x]" the first x is 1 and the
  // last is 5.
  row.bind("x", RuntimeValue::integer(5));
  row.bind("nothing", RuntimeValue());
  row.bind("t", RuntimeValue(true));
  row.bind("f", RuntimeValue(false));
  row.bind("s", RuntimeValue("str"));
  // Bytes have no equality in the query language: "b = b" is expected to be false even though both
  // sides are the same value.
  row.bind("b", RuntimeValue(Bytes{1, 2}));
  return row;
}

// Two outcomes are kept apart here: an operand of the wrong kind or an index out of range mostly
// gives Null, while an unbound name, an absent parameter, an unsupported function or a wrong
// argument count is an error.
TEST(Evaluate, ExpressionKinds) {
  // Only p is supplied, so $q reaches the "not provided" error.
  Params params{{"p", RuntimeValue::integer(7)}};
  // Negative positions count from the end. In [1,2,3][-1] the index becomes 3 - 1 = 2, the last
  // item, while -4 becomes -1 and gives Null. Slice bounds are clamped instead: -100..100 returns
  // the whole list. The end is exclusive, so [1,2,3,4][1..-1] takes positions 1 and 2. The
  // smallest 64-bit integer is written as -9223372036854775807 - 1 because its positive
  // counterpart does not fit; negating it yields the same number again.
  run_cases(
      {
          {"1", "Integer(1)"},
          {"1.5", "Float(1.5)"},
          {"'a'", "String(\"a\")"},
          {"true", "Bool(true)"},
          {"null", "Null"},
          {"x", "Integer(5)"},
          {"y", "error: binding `y` not bound"},
          {"$p", "Integer(7)"},
          {"$q", "error: parameter `$q` not provided"},
          // Property access.
          {"n.age", "Integer(42)"},
          {"n.missing", "Null"},
          {"n._id", "String(\"" + kId1 + "\")"},
          {"r._id", "String(\"" + kId1 + ":" + kId2 + "\")"},
          {"r.since", "Integer(2001)"},
          {"x.a", "Null"},
          {"nothing.a", "Null"},
          {"{a: 1}.a", "Integer(1)"},
          {"{a: 1}.b", "Null"},
          {"{a: {b: [1]}}.a.b", "List([Integer(1)])"},
          // Subscripts.
          {"[1,2,3][-1]", "Integer(3)"},
          {"[1,2,3][3]", "Null"},
          {"[1,2,3][-4]", "Null"},
          {"[1,2,3][-9223372036854775807 - 1]", "Null"},
          {"[1,2,3][9223372036854775807]", "Null"},
          {"[1,2,3]['a']", "Null"},
          {"{a: 1}['a']", "Integer(1)"},
          {"{a: 1}[0]", "Null"},
          {"n['age']", "Null"},
          {"null[0]", "Null"},
          // Slices.
          {"[1,2,3,4][1..-1]", "List([Integer(2), Integer(3)])"},
          {"[1,2,3][null..2]", "List([Integer(1), Integer(2)])"},
          {"[1,2,3][2..1]", "List([])"},
          {"[1,2,3][..]", "List([Integer(1), Integer(2), Integer(3)])"},
          {"[1,2,3][-100..100]", "List([Integer(1), Integer(2), Integer(3)])"},
          {"[1,2,3][-9223372036854775807 - 1..9223372036854775807]", "List([Integer(1), Integer(2), Integer(3)])"},
          {"[1,2,3][1..'x']", "List([Integer(2), Integer(3)])"},
          {"'abc'[0..1]", "Null"},
          // Unary.
          {"NOT true", "Bool(false)"},
          {"NOT 1", "Null"},
          {"NOT null", "Null"},
          {"-x", "Integer(-5)"},
          {"-'a'", "Null"},
          {"-(-9223372036854775807 - 1)", "Integer(-9223372036854775808)"},
          {"-0.0", "Float(-0.0)"},
          {"-(0.0/0.0)", "Float(NaN)"},
          // IN.
          {"null IN []", "Null"},
          {"1 IN []", "Bool(false)"},
          {"1 IN [2, null]", "Null"},
          {"1 IN [1, null]", "Bool(true)"},
          {"1 IN [1.0]", "Bool(true)"},
          {"1 IN 5", "Null"},
          {"[1] IN [[1], 2]", "Bool(true)"},
          // String predicates.
          {"'abc' STARTS WITH ''", "Bool(true)"},
          {"'abc' STARTS WITH 'ab'", "Bool(true)"},
          {"'abc' ENDS WITH 'bc'", "Bool(true)"},
          {"'abc' CONTAINS 'd'", "Bool(false)"},
          {"'abc' CONTAINS null", "Null"},
          {"1 STARTS WITH '1'", "Null"},
          {"'Abc' STARTS WITH 'a'", "Bool(false)"},
          // IS NULL.
          {"null IS NULL", "Bool(true)"},
          {"1 IS NULL", "Bool(false)"},
          {"null IS NOT NULL", "Bool(false)"},
          {"n.missing IS NOT NULL", "Bool(false)"},
          // CASE.
          {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
          {"CASE WHEN 1 THEN 'a' END", "Null"},
          {"CASE 1 WHEN 1.0 THEN 'one' END", "String(\"one\")"},
          {"CASE WHEN false THEN 1 WHEN true THEN 2 ELSE 3 END", "Integer(2)"},
          {"CASE WHEN true THEN 1 ELSE y END", "Integer(1)"},  // ELSE not taken, not evaluated
          {"CASE WHEN false THEN y ELSE 2 END", "Integer(2)"},
          {"CASE WHEN y THEN 1 END", "error: binding `y` not bound"},
          // Lists and maps.
          {"[1, 'a', null]", "List([Integer(1), String(\"a\"), Null])"},
          {"{b: 1, a: 2}", "Map({\"a\": Integer(2), \"b\": Integer(1)})"},
          {"{a: 1, a: 2}", "Map({\"a\": Integer(2)})"},
          // List comprehensions.
          {"[x IN [1,2,3] WHERE x > 1 | x * 10]", "List([Integer(20), Integer(30)])"},
          {"[x IN [1,2,3]]", "List([Integer(1), Integer(2), Integer(3)])"},
          {"[x IN [1,null,3] WHERE x]", "List([])"},
          {"[x IN null | x]", "Null"},
          {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER"},
          {"[y IN [1] | x + y]", "List([Integer(6)])"},
          {"[x IN [1] | y]", "error: binding `y` not bound"},
          // Refused kinds.
          {"count(x)", "error: function `count` is not supported in v0"},
          {"count(*)", "error: `*` is only valid inside `count(*)`"},
          {"exists((n)-->())",
           "error: EXISTS pattern predicates require storage access — must be hoisted to a "
           "SemiApply operator before evaluate()"},
          {"[(n)-->(o) | o]",
           "error: pattern comprehension evaluation requires storage access — must be hoisted "
           "to a PatternList operator before evaluate()"},
          // Function names ignore ASCII case; arguments are evaluated before the lookup.
          {"toUpper('a')", "String(\"A\")"},
          {"TOUPPER('a')", "String(\"A\")"},
          {"nosuch(y)", "error: binding `y` not bound"},
          {"nosuch(1)", "error: function `nosuch` is not supported in v0"},
          {"TOLOWER('a', 'b')", "error: `tolower` expects exactly 1 argument"},
      },
      sample_row(), params);
  // The comprehension variable hides the row's binding only inside the comprehension.
  EXPECT_EQ(eval_text("[x IN [1] | x] + [x]", sample_row()), "List([Integer(1), Integer(5)])");
}

// Spans are byte offsets into the whole statement, with an exclusive end, so every expected offset
// is the position in the expression text plus 7.
TEST(Evaluate, ErrorsCarryTheirSpans) {
  // "RETURN " is 7 bytes.
  auto span_of = [](std::string_view text) {
    // Each text given to this lambda must fail with an EvalError, because the result is
    // dereferenced as one directly. The parameters are empty, which makes $p fail too.
    auto v = expr::evaluate(testing::parse_expr(text), sample_row(), {}, ExecContext());
    return v.error().get_if<EvalError>()->span;
  };
  // yy starts at byte 4 of the text, so 7 + 4 = 11, and its two letters end at 13. The span covers
  // the failing name, not the whole sum.
  EXPECT_EQ(span_of("1 + yy"), (Span{11, 13}));
  EXPECT_EQ(span_of("1 + $p"), (Span{11, 13}));
  // The span covers all 14 bytes, 7 to 21, so the error belongs to the outer subtraction. The
  // inner "1 + 'a'" would end at 14.
  EXPECT_EQ(span_of("1 + 'a' - true"), (Span{7, 21}));
  // Only the operand that is not a list is marked: the 5 at byte 6 of the text.
  EXPECT_EQ(span_of("[x IN 5 | x]"), (Span{13, 14}));
  // A bad argument value is reported on the whole call, not on the 0 itself.
  EXPECT_EQ(span_of("range(1, 2, 0)"), (Span{7, 21}));
}

TEST(Evaluate, ThreeValuedLogicTables) {
  // Operands: T, F, and unknowns (NULL, a non-boolean).
  struct Case {
    // The trailing underscores are needed because and, or and xor are reserved operator words in
    // C++.
    std::string a, b, and_, or_, xor_;
  };
  // A non-boolean operand acts just like null. One false settles AND and one true settles OR
  // whatever the other side is; XOR needs both sides known. So false with 'x' gives false for AND
  // but Null for OR and XOR.
  const std::vector<Case> cases = {
      {"true", "true", "Bool(true)", "Bool(true)", "Bool(false)"},
      {"true", "false", "Bool(false)", "Bool(true)", "Bool(true)"},
      {"false", "true", "Bool(false)", "Bool(true)", "Bool(true)"},
      {"false", "false", "Bool(false)", "Bool(false)", "Bool(false)"},
      {"true", "null", "Null", "Bool(true)", "Null"},
      {"false", "null", "Bool(false)", "Null", "Null"},
      {"null", "true", "Null", "Bool(true)", "Null"},
      {"null", "false", "Bool(false)", "Null", "Null"},
      {"null", "null", "Null", "Null", "Null"},
      {"true", "1", "Null", "Bool(true)", "Null"},
      {"false", "'x'", "Bool(false)", "Null", "Null"},
      {"[true]", "false", "Bool(false)", "Null", "Null"},
      {"1", "0", "Null", "Null", "Null"},
  };
  // The operands are literals because eval_text gets its default empty row here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " ? " + c.b);
    EXPECT_EQ(eval_text(c.a + " AND " + c.b), c.and_);
    EXPECT_EQ(eval_text(c.a + " OR " + c.b), c.or_);
    EXPECT_EQ(eval_text(c.a + " XOR " + c.b), c.xor_);
  }
  // No short-circuit: both operands are evaluated.
  EXPECT_EQ(eval_text("false AND y"), "error: binding `y` not bound");
  EXPECT_EQ(eval_text("true OR y"), "error: binding `y` not bound");
}

// Equality between different kinds is false, but ordering between them is Null. Null on either
// side makes both Null.
TEST(Evaluate, ComparisonAndEquality) {
  // Numbers compare across integer and float at the top level, yet inside lists and maps the kinds
  // must match, so 1 = 1.0 holds and [1] = [1.0] does not. Nested nulls are equal to each other,
  // unlike bare ones. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to
  // 2^53 and matches. NaN is unequal to itself, and ordering it gives Null.
  run_cases(
      {
          {"null = null", "Null"},
          {"1 = null", "Null"},
          {"1 = 1.0", "Bool(true)"},
          {"1 <> 1.0", "Bool(false)"},
          {"[1] = [1.0]", "Bool(false)"},
          {"[null] = [null]", "Bool(true)"},
          {"{a: 1} = {a: 1}", "Bool(true)"},
          {"{a: 1} = {a: 1.0}", "Bool(false)"},
          {"b = b", "Bool(false)"},
          {"n = n", "Bool(true)"},
          {"n = m", "Bool(false)"},
          {"r = r", "Bool(true)"},
          {"1 = '1'", "Bool(false)"},
          {"0.0 = -0.0", "Bool(true)"},
          {"0.0/0.0 = 0.0/0.0", "Bool(false)"},
          {"0.0/0.0 <> 0.0/0.0", "Bool(true)"},
          {"9007199254740993 = 9007199254740992.0", "Bool(true)"},  // the integer as nearest double
          {"1 < 'a'", "Null"},
          {"'B' < 'a'", "Bool(true)"},
          {"'a' < 'ab'", "Bool(true)"},
          {"'é' > 'z'", "Bool(true)"},  // bytes compare unsigned
          {"2 > 1.5", "Bool(true)"},
          {"1 <= 1.0", "Bool(true)"},
          {"1 >= 2", "Bool(false)"},
          {"false < true", "Bool(true)"},
          {"n < m", "Null"},
          {"[1] < [2]", "Null"},
          {"1 < 0.0/0.0", "Null"},
          {"0.0/0.0 >= 0.0/0.0", "Null"},
          {"1.0/0.0 > 9223372036854775807", "Bool(true)"},
          {"-1.0/0.0 < -9223372036854775807 - 1", "Bool(true)"},
          {"-0.0 < 0.0", "Bool(false)"},
          {"-0.0 <= 0.0", "Bool(true)"},
          {"null < 1", "Null"},
      },
      sample_row());
}

TEST(Evaluate, CompareValuesOnDatesAndKinds) {
  using expr::compare_values;
  EXPECT_EQ(compare_values(RuntimeValue(core::Date{1}), RuntimeValue(core::Date{2})), std::partial_ordering::less);
  EXPECT_EQ(compare_values(RuntimeValue(core::DateTime{5}), RuntimeValue(core::DateTime{5})),
            std::partial_ordering::equivalent);
  // Both hold the number 1, so this shows that the kind is checked before the stored number: a
  // date and a date-time have no order.
  EXPECT_EQ(compare_values(RuntimeValue(core::Date{1}), RuntimeValue(core::DateTime{1})),
            std::partial_ordering::unordered);
  EXPECT_EQ(compare_values(RuntimeValue(Bytes{1}), RuntimeValue(Bytes{2})), std::partial_ordering::unordered);
  EXPECT_TRUE(expr::values_equal(RuntimeValue(core::Date{1}), RuntimeValue(core::Date{1})));
  // Vectors and paths, like bytes, are not equal even when their contents are identical.
  EXPECT_FALSE(expr::values_equal(RuntimeValue(FloatVector{1}), RuntimeValue(FloatVector{1})));
  EXPECT_FALSE(expr::values_equal(RuntimeValue(Path{}), RuntimeValue(Path{})));
  // Relationships: type and end points, properties ignored.
  EXPECT_TRUE(expr::values_equal(RuntimeValue(RelValue{"R", id_of(1), id_of(2), {{"w", RuntimeValue(1.0)}}}),
                                 RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}})));
  // Same end points as above, so the type alone decides the result.
  EXPECT_FALSE(expr::values_equal(RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}),
                                  RuntimeValue(RelValue{"S", id_of(1), id_of(2), {}})));
}

TEST(Evaluate, DoesNotChangeTheRow) {
  Row row = sample_row();
  // This copy is taken before evaluation, to catch a comprehension that leaves its x in the row,
  // where x must stay 5.
  const Row before = row;
  EXPECT_EQ(eval_text("[x IN [1,2] | x]", row), "List([Integer(1), Integer(2)])");
  // Row equality is not the query's "=": the bytes in b do not stop two equal rows from matching
  // here.
  EXPECT_EQ(row, before);
  // Copies of a node or relationship share its payload with the row: reading a property of an
  // owned copy, or taking its whole map, must leave the row's value as it was.
  EXPECT_EQ(eval_text("head([n]).name", row), "String(\"Ann\")");
  EXPECT_EQ(eval_text("[r][0].since", row), "Integer(2001)");
  EXPECT_EQ(eval_text("properties(head([n])).age", row), "Integer(42)");
  EXPECT_EQ(eval_text("properties(head([r])).since", row), "Integer(2001)");
  // Compared with a freshly built row, not with before: before is a copy that shares the node and
  // relationship payloads, so a change made through them would appear on both sides and go
  // unnoticed.
  EXPECT_EQ(row, sample_row());
}

}  // namespace
}  // namespace velkor::query
