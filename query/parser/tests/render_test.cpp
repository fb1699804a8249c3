/*
 * Checks the text that Expr::fmt produces. One table parses an expression with parse_expr and
 * renders the result, which pins the canonical form for operators, literals, names and patterns.
 * The other builds literals directly, reaching values that are awkward or impossible to obtain
 * from source text.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parser/tests/helpers.h"

namespace velkor::query {
namespace {

using testing::parse_expr;

TEST(Render, ParsedExpressions) {
  struct Case {
    std::string input;
    std::string text;
  };
  // Binary operators bring their own parentheses, so grouping is explicit: `1 + 2 * 3` gives `(1 +
  // (2 * 3))`. Floats are written without an exponent and keep a fraction, so 2.5e3 becomes
  // `2500.0`. A bare pattern renders as `exists(...)`, and equal hop bounds shrink to one number,
  // `*2..2` to `*2`.
  const std::vector<Case> cases = {
      {"-5", "-(5)"},
      {"NOT x", "NOT (x)"},
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"(1 + 2) * 3", "((1 + 2) * 3)"},
      {"(a + b).x", "(a + b).x"},
      {"xs[0]", "xs[0]"},
      {"xs[1..]", "xs[1..]"},
      {"xs[..3]", "xs[..3]"},
      {"xs[..]", "xs[..]"},
      {"xs[1..2]", "xs[1..2]"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT n)", "count(DISTINCT n)"},
      {"ns.fn(x, y)", "ns.fn(x, y)"},
      {"`ns`.fn()", "ns.fn()"},
      {"1.0", "1.0"},
      {"1.5", "1.5"},
      {"2.5e3", "2500.0"},
      {"1e-7", "0.0000001"},
      {"1e400", "inf"},
      {"x IS NOT NULL", "(x IS NOT NULL)"},
      {"x IS NULL", "(x IS NULL)"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "CASE WHEN a THEN 1 ELSE 2 END"},
      {"case x when 1 then 'a' end", "CASE x WHEN 1 THEN 'a' END"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE (x > 1) | (x * 2)]"},
      {"[x IN xs]", "[x IN xs]"},
      {"exists((a)-[:KNOWS*1..3]->(b))", "exists((a)-[:KNOWS*1..3]->(b))"},
      {"(a)-[r]-(b)", "exists((a)-[r]-(b))"},
      {"(a)<-[*2..2]-(b)", "exists((a)<-[*2]-(b))"},
      {"exists(({k: 1})-[{w: 2}]->(:L $p))", "exists(( {k: 1})-[ {w: 2}]->(:L $p))"},
      {"(a:A:B {x: 1})-[r:T|U $q]->()<--(c)", "exists((a:A:B {x: 1})-[r:T|U $q]->()<--(c))"},
      {"[(a)-->(b) WHERE b.x | b.y]", "[(a)-->(b) WHERE b.x | b.y]"},
      {"[(a)-->(b) | b]", "[(a)-->(b) | b]"},
      {"{a: 1, `b c`: [TRUE, FALSE, NULL]}", "{a: 1, `b c`: [TRUE, FALSE, NULL]}"},
      {"{}", "{}"},
      {"$param", "$param"},
      {"*", "*"},
      {"a =~ 'x.*' XOR b <> c", "((a =~ 'x.*') XOR (b <> c))"},
      {"a STARTS WITH 'x'", "(a STARTS WITH 'x')"},
      {"`my var`", "`my var`"},
      {"`n`", "`n`"},
      {"`a``b`.`k`", "`a``b`.`k`"},
      {"'it\\'s \\\\ \\n \\r \\t \" \f'", "'it\\'s \\\\ \\n \\r \\t \" \f'"},
      {"\"double\"", "'double'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_expr(c.input).fmt(), c.text);
  }
}

TEST(Render, Literals) {
  struct Case {
    Literal value;
    std::string text;
  };
  // A minus sign in source becomes a unary operator, as in `-(5)` above, so negative literals are
  // built by hand. Negative zero loses its sign. The string is split after `\x01` because the hex
  // escape would otherwise swallow the `b`.
  const std::vector<Case> cases = {
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {3.0, "3.0"},
      {-0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000.0"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::string("a\x01" "b"), "'a\x01" "b'"},
      {true, "TRUE"},
      {NullValue{}, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Expr::literal(c.value, {}).fmt(), c.text);
  }
}

}  // namespace
}  // namespace velkor::query
