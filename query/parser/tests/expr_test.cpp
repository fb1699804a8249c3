/*
 * Parses single expressions placed after RETURN and checks how they group, which nodes they build,
 * the spans they carry, when two trees are equal, and how bad input is reported. Accepted texts go
 * through `parse_expr` and refused ones through `parse_err`. Most tests walk a table of cases and
 * put the input in the trace, so a failure names its row. Expected spans in the tables count from
 * the start of the expression and are shifted by `kReturnPrefix` before the comparison, because
 * the parser counts from the start of the whole text. The tests share no state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parser/tests/helpers.h"

namespace velkor::query {
namespace {

using testing::kReturnPrefix;
using testing::parse_err;
using testing::parse_expr;
using E = ParseErrorKind;

// Grouping is checked through the fully parenthesised text form.
TEST(Expr, PrecedenceAndGrouping) {
  struct Case {
    std::string input;
    std::string grouped;
  };
  // Some rows separate forms that look alike. Only plain comparisons are chained into a
  // conjunction: `=~` just groups to the left, and IS NULL applies to the result of the comparison
  // before it. Parentheses also stop chaining, so `(a < b) < c` compares a result with c. Property
  // and index access bind tighter than prefix minus, so `-x.y[0]` negates the element.
  const std::vector<Case> cases = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"a * -b", "(a * -(b))"},
      // "^" groups to the left and binds looser than prefix minus.
      {"2 ^ 3 ^ 2", "((2 ^ 3) ^ 2)"},
      {"-2 ^ 2", "(-(2) ^ 2)"},
      {"2 ^ -3", "(2 ^ -(3))"},
      {"a * b ^ c", "(a * (b ^ c))"},
      // NOT binds tighter than AND and looser than comparisons.
      {"NOT a = b", "NOT ((a = b))"},
      {"NOT a AND b", "(NOT (a) AND b)"},
      {"NOT a OR b", "(NOT (a) OR b)"},
      {"a AND NOT b AND c", "((a AND NOT (b)) AND c)"},
      {"NOT NOT a", "NOT (NOT (a))"},
      {"a OR b XOR c AND d", "(a OR (b XOR (c AND d)))"},
      // Chained comparisons mean their conjunction.
      {"a < b < c", "((a < b) AND (b < c))"},
      {"a = b = c", "((a = b) AND (b = c))"},
      {"a < b <= c <> d", "(((a < b) AND (b <= c)) AND (c <> d))"},
      {"(a < b) < c", "((a < b) < c)"},
      {"a =~ b =~ c", "((a =~ b) =~ c)"},
      {"a < b IS NULL", "((a < b) IS NULL)"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      {"x IN [1, 2] AND y", "((x IN [1, 2]) AND y)"},
      {"x IS NOT NULL = TRUE", "((x IS NOT NULL) = TRUE)"},
      {"a + b IN c", "((a + b) IN c)"},
      {"s STARTS WITH 'a' OR s ENDS WITH 'b' OR s CONTAINS 'c'",
       "(((s STARTS WITH 'a') OR (s ENDS WITH 'b')) OR (s CONTAINS 'c'))"},
      {"-x.y[0]", "-(x.y[0])"},
      {"(a + b).x", "(a + b).x"},
      {"a.b.c", "a.b.c"},
      {"a.b(c)", "a.b(c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_expr(c.input).fmt(), c.grouped);
  }
}

TEST(Expr, TreeShapes) {
  // The minus sign is not part of the literal: `-5` is a unary node over the literal 5.
  Expr neg = parse_expr("-5");
  ASSERT_TRUE(neg.is<UnaryExpr>());
  EXPECT_EQ(neg.get_if<UnaryExpr>()->op, UnaryOp::Minus);
  EXPECT_EQ(neg.get_if<UnaryExpr>()->operand->get_if<LiteralExpr>()->value, Literal(std::int64_t{5}));

  Expr props = parse_expr("a.b.c");
  // Property access nests to the left, so the outermost node holds the last key: `a.b.c` is c of
  // (b of a).
  const PropertyAccess& outer = *props.get_if<PropertyExpr>()->access;
  EXPECT_EQ(outer.key.name, "c");
  EXPECT_EQ(outer.base.get_if<PropertyExpr>()->access->key.name, "b");
  EXPECT_TRUE(outer.base.get_if<PropertyExpr>()->access->base.is<VariableExpr>());

  Expr call = parse_expr("a.b(c)");
  const auto* f = call.get_if<FunctionCallExpr>();
  ASSERT_NE(f, nullptr);
  // Before an argument list a dotted name is one function name of two parts, not a property
  // access. Its span covers `a.b` without the arguments: bytes 0 to 3, moved by the seven bytes of
  // "RETURN ".
  EXPECT_EQ(f->name.size(), 2u);
  EXPECT_EQ(f->name_span, (Span{7, 10}));

  struct CallCase {
    std::string text;
    std::size_t args;
    bool distinct;
    bool star_first;
  };
  // The star is an ordinary argument node, so `count(*)` has one argument and `count()` has none.
  // DISTINCT is a flag on the call and does not change the number of arguments.
  for (const CallCase& c : std::vector<CallCase>{{"count(*)", 1, false, true},
                                                 {"count(DISTINCT *)", 1, true, true},
                                                 {"count()", 0, false, false},
                                                 {"count(*, x)", 2, false, true},
                                                 {"count(DISTINCT n)", 1, true, false}}) {
    SCOPED_TRACE(c.text);
    Expr e = parse_expr(c.text);
    const auto* fc = e.get_if<FunctionCallExpr>();
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->args.size(), c.args);
    EXPECT_EQ(fc->distinct, c.distinct);
    // `count()` has no first argument to look at.
    if (c.args > 0) {
      EXPECT_EQ(fc->args[0].is<StarExpr>(), c.star_first);
    }
  }

  // A parenthesised node with a label, or one followed by a relationship, is a pattern and yields
  // the same node kind as an explicit `exists(...)`.
  for (const char* text : {"exists((a)-[:R]->(b))", "EXISTS((a)-->(b))", "(a)-->(b)", "(:Label)", "(a:L)"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_expr(text).is<ExistsExpr>());
  }
  // With neither label nor relationship, the parentheses merely group a variable.
  EXPECT_TRUE(parse_expr("(n)").is<VariableExpr>());

  // Filter and projection are optional independently of each other. Even without both, `[x IN xs]`
  // is a comprehension and not a list holding one IN test.
  Expr lc = parse_expr("[x IN xs WHERE x > 1]");
  EXPECT_TRUE(lc.get_if<ListComprehensionExpr>()->comp->where);
  EXPECT_FALSE(lc.get_if<ListComprehensionExpr>()->comp->projection);
  Expr lp = parse_expr("[x IN xs | x * 2]");
  EXPECT_FALSE(lp.get_if<ListComprehensionExpr>()->comp->where);
  EXPECT_TRUE(parse_expr("[x IN xs]").is<ListComprehensionExpr>());
  EXPECT_TRUE(parse_expr("[]").get_if<ListExpr>()->elements.empty());
  Expr pc = parse_expr("[(a)-->(b) WHERE b.x | b]");
  ASSERT_TRUE(pc.is<PatternComprehensionExpr>());
  EXPECT_FALSE(pc.get_if<PatternComprehensionExpr>()->comp->path_variable);
  EXPECT_TRUE(pc.get_if<PatternComprehensionExpr>()->comp->where);

  // Duplicate keys are kept as separate entries in written order; the parser neither merges nor
  // refuses them.
  Expr map = parse_expr("{a: 1, a: 2, `b`: 3}");
  const auto& entries = map.get_if<MapExpr>()->map.entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key.name, entries[1].key.name);
  EXPECT_TRUE(entries[2].key.quoted);
  EXPECT_TRUE(parse_expr("{}").get_if<MapExpr>()->map.entries.empty());

  // A bound left out is an empty optional. The digit before ".." has to be read as an integer, not
  // as the beginning of a float such as `1.`.
  EXPECT_TRUE(parse_expr("xs[1..3]").is<SliceExpr>());
  EXPECT_FALSE(parse_expr("xs[..3]").get_if<SliceExpr>()->start);
  EXPECT_FALSE(parse_expr("xs[1..]").get_if<SliceExpr>()->end);
  EXPECT_TRUE(parse_expr("xs[0]").is<IndexExpr>());

  Expr simple = parse_expr("CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END");
  EXPECT_TRUE(simple.get_if<CaseExpr>()->operand);
  EXPECT_EQ(simple.get_if<CaseExpr>()->branches.size(), 2u);
  // Without ELSE the default stays empty; no NULL literal is filled in.
  EXPECT_FALSE(simple.get_if<CaseExpr>()->otherwise);
}

TEST(Expr, Spans) {
  struct Case {
    std::string input;
    Span span;  // relative to the expression text
  };
  // Enclosing parentheses are not part of a span: `(x)` covers only x. An operator runs from the
  // start of its left operand to the end of its right one, so `(a) AND b` starts at 1, inside the
  // parenthesis, and ends at 9.
  const std::vector<Case> cases = {
      {"42", {0, 2}},
      {"(x)", {1, 2}},
      {"((1 + 2))", {2, 7}},
      {"-x", {0, 2}},
      {"NOT  x", {0, 6}},
      {"(a) AND b", {1, 9}},
      {"a.b.c", {0, 5}},
      {"xs[1..]", {0, 7}},
      {"x IS NOT NULL", {0, 13}},
      {"f(a, b)", {0, 7}},
      {"CASE WHEN a THEN 1 END", {0, 22}},
      {"exists((a)-->(b))", {0, 17}},
      {"(a)-->(b)", {0, 9}},
      {"[1, 2]", {0, 6}},
      {"{a: 1}", {0, 6}},
      {"$p", {0, 2}},
      {"'s'", {0, 3}},
      {"a < b < c", {0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Expr e = parse_expr(c.input);
    EXPECT_EQ(e.span, (Span{c.span.start + kReturnPrefix, c.span.end + kReturnPrefix}));
  }
  // The second link of a comparison chain spans its own operands.
  Expr chain = parse_expr("a < b < c");
  // The chain becomes `(a < b) AND (b < c)`. Its second link starts at b, byte 4, and ends after
  // c, byte 9, which gives 11 to 16 with the prefix.
  EXPECT_EQ(chain.get_if<BinaryExpr>()->rhs->span, (Span{11, 16}));
}

TEST(Expr, Equality) {
  EXPECT_EQ(parse_expr("a + f(x, [1, {k: 'v'}])"), parse_expr("a + f(x, [1, {k: 'v'}])"));
  // Quoted flag and spans take part.
  Expr plain = parse_expr("n");
  Expr quoted = parse_expr("`n`");
  // Backticks make both the expression and the name two bytes longer. Evening out both spans
  // leaves the quoted flag as the only difference.
  quoted.span = plain.span;
  quoted.get_if<VariableExpr>()->name.span = plain.span;
  EXPECT_NE(plain, quoted);
  // The second space moves b by one byte, so the trees differ in spans alone.
  EXPECT_NE(parse_expr("a + b"), parse_expr("a +  b"));
  // NaN differs from itself.
  Expr nan = Expr::literal(std::numeric_limits<double>::quiet_NaN(), {});
  // The same object stands on both sides, so equality must compare values and may not take a
  // shortcut on identity.
  EXPECT_NE(nan, nan);
  Expr copy = parse_expr("[(a)-[:R {w: 1}]->(b) WHERE b.x > 1 | b.y]");
  Expr again = copy;
  EXPECT_EQ(copy, again);
}

TEST(Expr, Errors) {
  // Texts are expressions after RETURN; spans are relative to the expression.
  const std::vector<testing::ErrorCase> cases = {
      {"", "expected expression", E::UnexpectedEof, {0, 0}},
      {"1 +", "expected expression", E::UnexpectedEof, {3, 3}},
      {")", "expected expression, found `)`", E::UnexpectedToken, {0, 1}},
      {"[1, 2,]", "expected expression, found `]`", E::UnexpectedToken, {6, 7}},
      {"xs[]", "expected expression, found `]`", E::UnexpectedToken, {3, 4}},
      {"x IS TRUE", "expected `NULL`, found `TRUE`", E::UnexpectedToken, {5, 9}},
      {"x IS 5", "expected `NULL`, found `integer literal`", E::UnexpectedToken, {5, 6}},
      {"a STARTS b", "expected `WITH`, found `identifier`", E::UnexpectedToken, {9, 10}},
      {"CASE ELSE 1 END", "expected expression, found `ELSE`", E::UnexpectedToken, {5, 9}},
      {"CASE x END", "CASE must have at least one WHEN branch", E::UnexpectedToken, {0, 4}},
      {"CASE WHEN a THEN 1", "expected `END`, found `<eof>`", E::UnexpectedEof, {18, 18}, "while parsing CASE expression"},
      {"f(a b)", "expected `)`, found `identifier`", E::UnexpectedToken, {4, 5}, "while parsing function call arguments"},
      {"[1 2]", "expected `]`, found `integer literal`", E::UnexpectedToken, {3, 4}, "while parsing list literal"},
      {"{a: 1 b: 2}", "expected `}`, found `identifier`", E::UnexpectedToken, {6, 7}, "while parsing map literal"},
      {"{'a': 1}", "expected identifier, found `string literal`", E::UnexpectedToken, {1, 4}},
      {"(1", "expected `)`, found `<eof>`", E::UnexpectedEof, {2, 2}},
      {"[(a)]", "expected `|`, found `]`", E::UnexpectedToken, {4, 5}},
      {"[(1 + 2), 3]", "expected `)`, found `integer literal`", E::UnexpectedToken, {2, 3}, "while parsing node pattern"},
      {"exists(n.prop)", "`exists(...)` on a property is not supported: write `n.prop IS NOT NULL`",
       E::UnsupportedFeature, {0, 6}},
      {"EXISTS(n)", "expected `(`, found `identifier`", E::UnexpectedToken, {7, 8}},
      {"reduce(acc = 0, x IN xs | acc + x)", "`reduce(...)` is not supported", E::UnsupportedFeature, {0, 6}},
      {"all(x IN xs WHERE x > 0)", "`all(...)` is not supported", E::UnsupportedFeature, {0, 3}},
      {"Any(x IN xs WHERE x > 0)", "`any(...)` is not supported", E::UnsupportedFeature, {0, 3}},
      {"none(x IN xs WHERE x > 0)", "`none(...)` is not supported", E::UnsupportedFeature, {0, 4}},
      {"single(x IN xs WHERE x > 0)", "`single(...)` is not supported", E::UnsupportedFeature, {0, 6}},
      {"all", "expected expression, found `ALL`", E::UnexpectedToken, {0, 3}},
      {"`any`(x IN xs WHERE x > 0)", "expected `)`, found `WHERE`", E::UnexpectedToken, {14, 19},
       "while parsing function call arguments"},
      {"a NOT IN b", "expected a clause keyword, found `NOT`", E::UnexpectedToken, {2, 5}},
      {"n.order", "`ORDER` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {2, 7}, "quote it as `` `ORDER` `` to use it as a label or variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the span depends on the prefix; message, kind and the remaining text are compared as
    // written in the table.
    testing::ErrorCase shifted = c;
    shifted.span = Span{c.span.start + kReturnPrefix, c.span.end + kReturnPrefix};
    testing::expect_error(parse_err("RETURN " + c.text), shifted);
  }
  // EXISTS followed by "{" is the variable exists; the "{" is left over.
  EXPECT_EQ(parse_err("RETURN EXISTS { (a)-->(b) }").message, "expected a clause keyword, found `{`");
}

TEST(Expr, NestingLimit) {
  // The projection item itself is one level, so 127 parentheses fit and 128 do not.
  auto nested = [](std::size_t n) {
    return "RETURN " + std::string(n, '(') + "1" + std::string(n, ')');
  };
  // The pair pins the limit from both sides: one level for the item plus 127 parentheses makes
  // 128, and one more parenthesis fails.
  EXPECT_TRUE(parse_statement(nested(127)).has_value());
  ParseError e = parse_err(nested(128));
  EXPECT_EQ(e.message, "expression nesting exceeds the limit of 128");
  EXPECT_EQ(e.kind, E::RecursionLimit);
  EXPECT_EQ(e.span, (Span{7 + 128, 7 + 129}));  // the token the 128th level would start at

  std::string nots = "RETURN ";
  // Prefix operators nest without brackets and must count as levels too. 200 is above the nesting
  // limit but below the chain limit of 1000, so it is nesting that stops this text.
  for (int i = 0; i < 200; ++i) nots += "NOT ";
  nots += "x";
  EXPECT_EQ(parse_err(nots).kind, E::RecursionLimit);
  // The brackets are balanced, so the text would be a valid nested list if it were not for its
  // depth.
  std::string lists = "RETURN " + std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(parse_err(lists).kind, E::RecursionLimit);
}

}  // namespace
}  // namespace velkor::query
