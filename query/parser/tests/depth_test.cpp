// No input may exhaust the stack: not in parsing, nor in any later walk of the trees the parser
// returns (copy, equality, rendering, destruction).
#include <string>

#include <gtest/gtest.h>

#include "query/parser/tests/helpers.h"

namespace velkor::query {
namespace {

using testing::parse_err;

// Appends the operator text `n` times, so chain("1", "+1", 3) gives `RETURN 1+1+1+1`, with three
// operators.
std::string chain(std::string_view first, std::string_view op_and_operand, std::size_t n) {
  std::string s = "RETURN " + std::string(first);
  for (std::size_t i = 0; i < n; ++i) s += op_and_operand;
  return s;
}

// Each text adds one tree level per operator without opening a bracket, so it is the chain limit
// that must stop it. 100000 is far beyond the 1000 named in the message.
TEST(Depth, LongLeftChainsAreRefused) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sum", chain("1", "+1", 100000)},
      {"and", chain("a", " AND a", 100000)},
      {"or", chain("a", " OR a", 100000)},
      {"comparisons", chain("a", " < a", 100000)},
      {"properties", chain("a", ".b", 100000)},
      {"indices", chain("a", "[0]", 100000)},
      {"is null", chain("a", " IS NULL", 100000)},
      {"power", chain("2", "^2", 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseError e = parse_err(c.text);
    EXPECT_EQ(e.kind, ParseErrorKind::RecursionLimit);
    EXPECT_EQ(e.message, "expression chains more than 1000 operators");
  }
}

TEST(Depth, UnionPartsAreLimited) {
  // `parts` counts the branches, so the text holds one joint fewer: three parts need two UNIONs.
  auto text = [](std::size_t parts, std::string_view joint) {
    std::string s = "RETURN 1 AS x";
    for (std::size_t i = 1; i < parts; ++i) s += std::string(joint) + "RETURN 1 AS x";
    return s;
  };
  for (std::string_view joint : {" UNION ", " UNION ALL "}) {
    SCOPED_TRACE(joint);
    auto at_limit = parse_statement(text(kMaxUnionParts, joint));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().front().message;
    // `unions` leaves out the first branch, hence the added one.
    EXPECT_EQ(at_limit->unions.size() + 1, kMaxUnionParts);
    const std::string past = text(kMaxUnionParts + 1, joint);
    ParseError e = parse_err(past);
    EXPECT_EQ(e.kind, ParseErrorKind::RecursionLimit);
    EXPECT_EQ(e.message, "query joins more than 10000 parts by UNION");
    // The UNION that would join one part too many.
    EXPECT_EQ(past.substr(e.span.start, e.span.end - e.span.start), "UNION");
    EXPECT_EQ(past.find("RETURN", e.span.end), past.rfind("RETURN"));
  }
}

// The elements are siblings, so 100000 of them add width but no depth, and neither limit applies.
TEST(Depth, FlatListsAreNotLimited) {
  std::string list = "RETURN [0";
  for (int i = 1; i < 100000; ++i) list += ",0";
  list += "]";
  EXPECT_TRUE(parse_statement(list).has_value());
}

// Height of a tree of lists and binary operators.
std::size_t height(const Expr& e) {
  // Any other node counts as a leaf of height 1, so `[a + b]` has height 3: list, sum, variable.
  std::size_t below = 0;
  if (const auto* b = e.get_if<BinaryExpr>()) below = std::max(height(*b->lhs), height(*b->rhs));
  if (const auto* l = e.get_if<ListExpr>()) {
    for (const auto& x : l->elements) below = std::max(below, height(x));
  }
  return 1 + below;
}

TEST(Depth, DeepestAcceptedTreesCanBeWalked) {
  // Chains at the limit inside nesting at the limit: the deepest trees the parser builds.
  std::string inner = "a";
  // Builds one operator fewer than the limit; the first " + a]" below adds the last one inside the
  // innermost list.
  for (std::size_t i = 1; i < kMaxExprChain; ++i) inner += " + a";
  std::string text = "RETURN " + std::string(kMaxExprNesting - 2, '[') + inner;
  for (std::size_t i = 0; i < kMaxExprNesting - 2; ++i) text += " + a]";
  auto q = parse_statement(text);
  ASSERT_TRUE(q.has_value()) << q.error().front().message;
  // The copy, the comparison, `fmt` and the destruction at the end of the test each walk the full
  // depth.
  Query copy = *q;
  EXPECT_EQ(copy, *q);
  const Expr& e = std::get<ReturnClause>(copy.first.clauses[0]).items[0].expr;
  EXPECT_EQ(e.fmt().substr(0, 4), "[([(");
  // The innermost sum alone is higher than `kMaxExprChain`, and each further bracket adds two
  // levels, a list and a sum. The total therefore exceeds the two limits added together.
  EXPECT_GT(height(e), kMaxExprChain + kMaxExprNesting);
}

}  // namespace
}  // namespace velkor::query
