// Shared helpers of the front-end tests.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "query/parser/parser.h"

namespace velkor::query {
inline void PrintTo(const Span& s, std::ostream* os) { *os << s.to_string(); }
}  // namespace velkor::query

namespace velkor::query::testing {

// Parses a statement and fails the test when it does not parse.
inline Query parse_ok(std::string_view text) {
  auto q = parse_statement(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().front().message);
  return q ? std::move(*q) : Query{};
}

// The single error of a statement that must fail.
inline ParseError parse_err(std::string_view text) {
  auto q = parse_statement(text);
  EXPECT_FALSE(q.has_value()) << text << " parsed";
  if (q) return ParseError{"<parsed>", std::nullopt, {}, ParseErrorKind::UnsupportedFeature};
  EXPECT_EQ(q.error().size(), 1u);
  return q.error().front();
}

// The expression of `RETURN <text>`; its spans are offset by 7 bytes.
inline constexpr std::size_t kReturnPrefix = 7;
inline Expr parse_expr(std::string_view text) {
  Query q = parse_ok("RETURN " + std::string(text));
  if (q.first.clauses.empty()) return Expr::star({});
  return std::get<ReturnClause>(q.first.clauses.front()).items.front().expr;
}

// One expected diagnostic of an error table.
struct ErrorCase {
  std::string text;
  std::string message;
  ParseErrorKind kind;
  Span span;
  std::optional<std::string> hint = std::nullopt;
};

inline void expect_error(const ParseError& e, const ErrorCase& c) {
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.kind, c.kind);
  EXPECT_EQ(e.span, c.span);
  EXPECT_EQ(e.hint, c.hint);
}

}  // namespace velkor::query::testing
