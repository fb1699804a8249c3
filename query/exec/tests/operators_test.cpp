// Operators: the kind matrix of every binary operator, integer wrap-around and the overflow
// cases that must not be undefined, float edge values, concatenation and "=~".
#include <gtest/gtest.h>

#include "query/exec/expr/operators.h"
#include "query/exec/expr/regex_cache.h"
#include "query/exec/tests/eval_fixture.h"

namespace velkor::query {
namespace {

using K = RuntimeValue::Kind;
using testing::eval_text;
using testing::id_of;
using testing::run_cases;

// One value of every kind, bound as v0 ... v13 in tag order.
std::vector<RuntimeValue> one_of_each_kind() {
  // The integer must not be zero. `'a' / 0` fails with "integer division by zero", so a 0 here
  // would replace the "cannot apply" text and the result kinds that the matrix expects for `/` and
  // `%`.
  return {RuntimeValue(),
          RuntimeValue(true),
          RuntimeValue::integer(7),
          RuntimeValue(2.5),
          RuntimeValue("s"),
          RuntimeValue(ValueList{RuntimeValue::integer(1)}),
          RuntimeValue(ValueMap{{"a", RuntimeValue::integer(1)}}),
          RuntimeValue(NodeValue{id_of(1), {}, {}}),
          RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}),
          RuntimeValue(core::Date{1}),
          RuntimeValue(core::DateTime{1}),
          RuntimeValue(Bytes{1}),
          RuntimeValue(FloatVector{1}),
          RuntimeValue(Path{{RuntimeValue(NodeValue{id_of(1), {}, {}})}})};
}

// Integer and Float are the only two different kinds that mix in arithmetic and in ordering
// comparisons.
bool numeric(K k) { return k == K::Integer || k == K::Float; }

// The result kind an operator gives for a pair of operand kinds (none: the "cannot apply" error).
std::optional<K> expected_kind(std::string_view op, K a, K b) {
  // NULL is decided before any operator's own rule, so `null + 's'` is Null rather than String,
  // and NULL with a node is Null rather than an error.
  if (a == K::Null || b == K::Null) return K::Null;
  if (op == "+") {
    if (a == K::Integer && b == K::Integer) return K::Integer;
    if (numeric(a) && numeric(b)) return K::Float;
    // One String side is enough for `+` to concatenate. This has to come before the final error,
    // since `'s' + [1]` is a String while `[1] + 7` has no result.
    if (a == K::String || b == K::String) return K::String;
    if (a == K::List && b == K::List) return K::List;
    return std::nullopt;
  }
  if (op == "-" || op == "*" || op == "/" || op == "%") {
    if (a == K::Integer && b == K::Integer) return K::Integer;
    if (numeric(a) && numeric(b)) return K::Float;
    return std::nullopt;
  }
  // Power gives a Float even for two integers: `2 ^ 3` is 8.0.
  if (op == "^") return numeric(a) && numeric(b) ? std::optional(K::Float) : std::nullopt;
  // A non-string operand makes `=~` answer Null; unlike arithmetic, it raises no error over kinds.
  if (op == "=~") return a == K::String && b == K::String ? K::Bool : K::Null;
  // Equality is defined across kinds: a string compared with a date still gives a Bool.
  if (op == "=" || op == "<>") return K::Bool;
  // Ordering comparisons.
  bool ordered = (numeric(a) && numeric(b)) ||
                 (a == b && (a == K::Bool || a == K::String || a == K::Date || a == K::DateTime));
  // Kinds without an order between them compare to Null, not to an error. That includes two values
  // of the same kind, such as two lists or two nodes.
  return ordered ? K::Bool : K::Null;
}

// Runs 13 operators over 14 by 14 operands, 2548 expressions, and compares each result with
// `expected_kind`. Only the kind of a successful result is checked here; the values are left to
// the tests below.
TEST(Operators, EveryOperatorOverEveryPairOfKinds) {
  const auto values = one_of_each_kind();
  Row row;
  for (std::size_t i = 0; i < values.size(); ++i) row.bind("v" + std::to_string(i), values[i]);
  ExecContext ctx;
  for (std::string op : {"+", "-", "*", "/", "%", "^", "=~", "=", "<>", "<", ">", "<=", ">="}) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        // The operands are variables rather than literals, so one text template serves every kind,
        // whether or not it can be written as a literal.
        const std::string text = "v" + std::to_string(i) + " " + op + " v" + std::to_string(j);
        SCOPED_TRACE(text);
        auto v = expr::evaluate(testing::parse_expr(text), row, {}, ctx);
        auto want = expected_kind(op, values[i].kind(), values[j].kind());
        if (want) {
          // A failed ASSERT leaves the whole test at that pair, because the kind of a missing
          // result cannot be read. A wrong kind only records a failure and the matrix goes on.
          ASSERT_TRUE(v.has_value()) << v.error().to_string();
          EXPECT_EQ(v->kind(), *want);
        } else {
          ASSERT_FALSE(v.has_value());
          EXPECT_EQ(v.error().get_if<EvalError>()->message,
                    fmt::format("cannot apply `{}` between {} and {}", op, values[i].type_name(),
                                values[j].type_name()));
        }
      }
    }
  }
}

TEST(Operators, Arithmetic) {
  // The smallest integer is spelled `(-9223372036854775807 - 1)` because its magnitude is one
  // above the largest signed 64-bit value. An integer zero divisor fails `/` whatever the left
  // side is, but fails `%` only for an integer left side: `5.0 % 0` is NaN. Integer division
  // truncates (`-7 / 2` is -3), while a negative remainder is raised by the divisor's magnitude:
  // -7 % -3 leaves -1, and -1 + 3 gives 2.
  run_cases({
      // Wrap-around of +, - and *.
      {"9223372036854775807 + 1", "Integer(-9223372036854775808)"},
      {"-9223372036854775807 - 2", "Integer(9223372036854775807)"},
      {"9223372036854775807 * 2", "Integer(-2)"},
      {"(-9223372036854775807 - 1) * -1", "Integer(-9223372036854775808)"},
      // Division.
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"7 / 2.0", "Float(3.5)"},
      {"1.5 / 0", "error: integer division by zero"},
      {"'a' / 0", "error: integer division by zero"},
      {"1 / 0", "error: integer division by zero"},
      {"1.5 / 0.0", "Float(inf)"},
      {"-1 / 0.0", "Float(-inf)"},
      {"0.0 / 0.0", "Float(NaN)"},
      {"1 / -0.0", "Float(-inf)"},
      {"(-9223372036854775807 - 1) / -1", "Integer(-9223372036854775808)"},
      {"(-9223372036854775807 - 1) / 1", "Integer(-9223372036854775808)"},
      // Euclidean-signed remainder for integers, fmod for floats.
      {"-7 % 3", "Integer(2)"},
      {"7 % -3", "Integer(1)"},
      {"-7 % -3", "Integer(2)"},
      {"7 % 3", "Integer(1)"},
      {"-7.0 % 3", "Float(-1.0)"},
      {"5 % 0", "error: integer division by zero"},
      {"5.0 % 0", "Float(NaN)"},
      {"5 % 0.0", "Float(NaN)"},
      {"(-9223372036854775807 - 1) % -1", "Integer(0)"},
      {"-1 % (-9223372036854775807 - 1)", "Integer(9223372036854775807)"},
      {"5 % (-9223372036854775807 - 1)", "Integer(5)"},
      {"(-9223372036854775807 - 1) % (-9223372036854775807 - 1)", "Integer(0)"},
      {"-9223372036854775807 % (-9223372036854775807 - 1)", "Integer(1)"},
      {"(-9223372036854775807 - 1) % 3", "Integer(1)"},
      // Power.
      {"2 ^ 3", "Float(8.0)"},
      {"2 ^ -1", "Float(0.5)"},
      {"0.0 ^ -1", "Float(inf)"},
      {"(-8) ^ 0.5", "Float(NaN)"},
      // Mixed and special floats.
      {"1 + 0.5", "Float(1.5)"},
      {"9223372036854775807 + 0.0", "Float(9.223372036854776e18)"},
      {"1.0/0.0 - 1.0/0.0", "Float(NaN)"},
      {"-0.0 + -0.0", "Float(-0.0)"},
      {"0.0 * -1", "Float(-0.0)"},
      {"(0.0/0.0) * 0", "Float(NaN)"},
  });
}

TEST(Operators, Concatenation) {
  // The side that is not a string is turned into text first, so `1.0` loses its fraction and a
  // list appears in its tagged form. Two lists are joined, but a list does not take a single
  // element: `[1] + 2` is an error.
  run_cases({
      {"'a' + 1", "String(\"a1\")"},
      {"1 + 'a'", "String(\"1a\")"},
      {"'x' + 1.0", "String(\"x1\")"},
      {"'x' + 0.5", "String(\"x0.5\")"},
      {"'x' + true", "String(\"xtrue\")"},
      {"'a' + null", "Null"},
      {"'a' + [1, 2]", "String(\"aList([Integer(1), Integer(2)])\")"},
      {"[1] + [2, 3]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1] + 2", "error: cannot apply `+` between LIST and INTEGER"},
      {"true + true", "error: cannot apply `+` between BOOLEAN and BOOLEAN"},
      {"'a' - 'b'", "error: cannot apply `-` between STRING and STRING"},
  });
}

TEST(Operators, ValueToString) {
  // Floats are written in plain decimal without an exponent, however large or small. A whole float
  // drops its fraction, so 1.0 reads like the integer 1, but negative zero keeps its sign.
  const std::vector<std::pair<RuntimeValue, std::string>> cases = {
      {RuntimeValue(1.0), "1"},
      {RuntimeValue(0.5), "0.5"},
      {RuntimeValue(1e20), "100000000000000000000"},
      {RuntimeValue(1e-7), "0.0000001"},
      {RuntimeValue(-0.0), "-0"},
      {RuntimeValue(-2.5), "-2.5"},
      {RuntimeValue(123.456), "123.456"},
      {RuntimeValue(std::nan("")), "NaN"},
      {RuntimeValue(-INFINITY), "-inf"},
      {RuntimeValue::integer(-12), "-12"},
      {RuntimeValue(false), "false"},
      {RuntimeValue("x"), "x"},
      {RuntimeValue(core::Date{1}), "Date(1)"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(expr::value_to_string(v), text);
  }
}

TEST(Operators, RegexMatch) {
  // A pattern must match the whole text: it is wrapped as `^(?:...)$`, as the error text shows.
  // The group matters for alternation, since `^a|b$` would accept 'ab'. Four backslashes in this
  // source are two in the query text and one in the pattern.
  run_cases({
      {"'abc' =~ 'b'", "Bool(false)"},
      {"'abc' =~ 'a.c'", "Bool(true)"},
      {"'a' =~ 'a|b'", "Bool(true)"},
      {"'b' =~ 'a|b'", "Bool(true)"},
      {"'ab' =~ 'a|b'", "Bool(false)"},
      {"5 =~ '5'", "Null"},
      {"'5' =~ null", "Null"},
      {"'abc' =~ '('", "error: invalid regular expression `(`: missing ): ^(?:()$"},
      // Unicode-aware classes and case-sensitive matching.
      {"'é' =~ '\\\\w'", "Bool(true)"},
      {"'٣' =~ '\\\\d'", "Bool(true)"},
      {"'\u00a0' =~ '\\\\s'", "Bool(true)"},
      {"'x y' =~ 'x\\\\Sy'", "Bool(false)"},
      {"'é1_' =~ '[\\\\w]+'", "Bool(true)"},
      {"'\\\\d' =~ '\\\\Q\\\\d\\\\E'", "Bool(true)"},
      {"'A' =~ 'a'", "Bool(false)"},
      {"'straße' =~ 'stra.e'", "Bool(true)"},
  });
}

TEST(Operators, RegexPatternsAreCompiledOncePerQuery) {
  // The cache belongs to the context, so all ten evaluations must share this one for the count
  // below to mean anything.
  ExecContext ctx;
  Row row;
  for (int i = 0; i < 10; ++i) {
    row.bind("s", RuntimeValue("a" + std::to_string(i)));
    EXPECT_EQ(eval_text("s =~ 'a[0-9]'", row, {}, ctx), "Bool(true)");
  }
  EXPECT_EQ(ctx.regex_cache().size(), 1u);
  // Patterns that change row by row do not grow the cache past its bound.
  for (std::size_t i = 0; i < RegexCache::kMaxEntries + 10; ++i) {
    auto r = ctx.regex_cache().get("x" + std::to_string(i));
    // A pattern must still come back compiled once the cache is full.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const re2::RE2>>(r));
  }
  EXPECT_EQ(ctx.regex_cache().size(), RegexCache::kMaxEntries);
}

TEST(Operators, UnicodePatternRewrite) {
  // RE2's own `\d` and `\w` cover ASCII only, hence the rewrite to Unicode classes.
  EXPECT_EQ(unicode_pattern("\\d+"), "\\p{Nd}+");
  EXPECT_EQ(unicode_pattern("[^\\d]"), "[^\\p{Nd}]");
  // The pattern here is an escaped backslash followed by a plain `d`. The two backslashes must be
  // consumed as a pair, or the second would be taken for the start of `\d`.
  EXPECT_EQ(unicode_pattern("\\\\d"), "\\\\d");
  // A `]` right after the opening bracket is a literal member, so `\w` is still inside the class
  // and expands without brackets of its own.
  EXPECT_EQ(unicode_pattern("[]\\w]"), "[]\\p{L}\\p{M}\\p{Nd}\\p{Pc}]");
  // A lone backslash at the end has no character to pair with and is kept as it is.
  EXPECT_EQ(unicode_pattern("a\\"), "a\\");
}

TEST(Operators, ListConcatenationStopsAtTheValueCap) {
  // A list of n integers weighs n + 1.
  ExecContext ctx(QueryLimits{}, 5);
  // The joined list of three integers weighs 4 and passes under the cap of 5; the next one has
  // four, weighs 5 and is refused.
  EXPECT_EQ(eval_text("[1] + [2, 3]", {}, {}, ctx), "List([Integer(1), Integer(2), Integer(3)])");
  EXPECT_EQ(eval_text("[1, 2] + [2, 3]", {}, {}, ctx), "query exceeded the configured row cap of 5");
}

}  // namespace
}  // namespace velkor::query
