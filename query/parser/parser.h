// Parser: the token stream of one statement with the recursive-descent parsers of clauses,
// patterns and expressions, and `parse_statement`, the front end's entry point.
//
// The parser stops at the first error and reports it; nothing parsed so far is kept. Recursion
// is bounded: an expression parse may start only while fewer than `kMaxExprNesting` are active,
// and at most `kMaxExprChain` operators may be chained to the left across the active parses, so
// the depth of every tree it returns is bounded too.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "query/ast/expr.h"
#include "query/ast/limits.h"
#include "query/ast/statement.h"
#include "query/parser/errors.h"
#include "query/parser/token.h"

namespace velkor::query {

// Lexes and parses one statement text: the optional EXPLAIN [RAW] [VERBOSE] prefix, the first
// branch, UNION [ALL] branches, and a check that no token is left. On failure the list holds
// exactly one error.
std::expected<Query, std::vector<ParseError>> parse_statement(std::string_view text);

class Parser {
 public:
  // `source` must outlive the parser; it is only used for the end-of-input position.
  Parser(std::vector<Token> tokens, std::string_view source);

  std::vector<Token> tokens;
  std::string_view source;
  std::size_t cursor = 0;  // index of the next unconsumed token
  std::size_t depth = 0;   // active expression parses

  // --- Token stream. ---
  // Kind of the token at the cursor (+ offset) without consuming it; none past the end.
  std::optional<TokenKind> peek_kind() const { return peek_kind_at(0); }
  std::optional<TokenKind> peek_kind_at(std::size_t offset) const;
  bool at(TokenKind k) const { return peek_kind() == k; }
  // The token at the cursor, or null at the end.
  const Token* peek() const { return cursor < tokens.size() ? &tokens[cursor] : nullptr; }
  // A copy of the token at the cursor, advancing past it; none (the end marker) at the end,
  // leaving the cursor unchanged.
  std::optional<Token> next_token();
  // The empty span at the end of the source text; errors at end of input carry it.
  Span end_span() const { return Span{source.size(), source.size()}; }
  // Span of the token at the cursor, or the end span.
  Span current_span() const;
  // Consumes and returns the token at the cursor when it has kind `k`; otherwise fails with
  // "expected `k`, found `...`" and consumes nothing.
  ParseResult<Token> expect(TokenKind k);
  // Reads one name (plain or backtick identifier); refuses keywords. Consumes the token even
  // when it fails.
  ParseResult<Identifier> parse_identifier();

  // --- Statement and clauses. ---
  // One UNION branch from the cursor, with the ";" that follow it.
  ParseResult<SingleQuery> parse_single_query();
  // With `optional`, the OPTIONAL keyword was consumed already; the span starts at MATCH.
  ParseResult<Clause> parse_match_clause(bool optional);
  ParseResult<Clause> parse_return_clause();
  ParseResult<Clause> parse_with_clause();
  ParseResult<Clause> parse_unwind_clause();
  ParseResult<Clause> parse_create_clause();
  ParseResult<Clause> parse_merge_clause();
  ParseResult<Clause> parse_set_clause();
  ParseResult<Clause> parse_delete_clause();
  ParseResult<Clause> parse_remove_clause();
  ParseResult<std::vector<ProjectionItem>> parse_projection_items();
  struct OrderSkipLimit {
    std::vector<OrderByItem> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
    // End of the last part present, or `fallback` when none was written.
    std::size_t end_or(std::size_t fallback) const {
      if (limit) return limit->span.end;
      if (skip) return skip->span.end;
      if (!order_by.empty()) return order_by.back().span.end;
      return fallback;
    }
  };
  ParseResult<OrderSkipLimit> parse_order_skip_limit();
  ParseResult<std::vector<SetItem>> parse_set_items();
  ParseResult<SetItem> parse_set_item();
  ParseResult<RemoveItem> parse_remove_item();

  // --- Patterns. ---
  ParseResult<PatternPart> parse_pattern_part();
  ParseResult<PatternChain> parse_pattern_elements();
  ParseResult<NodePattern> parse_node_pattern();
  ParseResult<std::optional<PatternProperties>> parse_pattern_properties();
  // Consumes an integer-literal token and returns its value and span; none otherwise.
  std::optional<std::pair<std::int64_t, Span>> take_integer_literal();

  // --- Expressions. ---
  // The nesting guard followed by `parse_expression(0)`. Every expression read on behalf of a
  // clause, a pattern, an item or a nested part of an atom goes through it.
  ParseResult<Expr> parse_nested_expression();
  // When the token at the cursor is `introducer` (WHERE, "|", ...), consumes it and reads the
  // expression after it; otherwise reads nothing.
  ParseResult<std::optional<Expr>> parse_optional_expression(TokenKind introducer);
  // Precedence climbing with minimum binding power `min`.
  ParseResult<Expr> parse_expression(unsigned min);
  // One primary expression with its postfix property, index and slice forms.
  ParseResult<Expr> parse_atom();
  ParseResult<MapLiteral> parse_map_literal();
  ParseResult<OrderByItem> parse_sort_item();
  ParseResult<ProjectionItem> parse_projection_item();

 private:
  // Runs `f` one nesting level deeper; fails with the nesting error (span `err_span`) when the
  // limit would be passed.
  template <class F>
  auto nested(Span err_span, F&& f) -> decltype(f());
  ParseResult<Expr> parse_nested_at(Span err_span) {
    return nested(err_span, [&] { return parse_expression(0); });
  }
  // One or more items read by `parse_one`, separated by "," (no trailing comma).
  template <class F>
  auto comma_separated(F&& parse_one)
      -> ParseResult<std::vector<typename decltype(parse_one())::value_type>>;
  // Counts one more left-chained operator; fails when `kMaxExprChain` would be passed.
  std::optional<ParseError> step_chain(Span at);
  ParseResult<Expr> parse_postfix(Expr base);
  ParseResult<Expr> parse_name_atom();
  ParseResult<Expr> parse_paren_atom();
  ParseResult<Expr> parse_bracket_atom();
  ParseResult<Expr> parse_case();
  ParseResult<std::vector<Identifier>> parse_label_list();
  ParseResult<RelPattern> parse_rel_pattern();
  ParseResult<VarLength> parse_var_length(Span star);

  // The DISTINCT flag, items and ORDER BY / SKIP / LIMIT shared by RETURN and WITH, read after
  // the keyword; `end` is where the last of them ends.
  struct Projection {
    bool distinct = false;
    std::vector<ProjectionItem> items;
    OrderSkipLimit osl;
    std::size_t end = 0;
  };
  ParseResult<Projection> parse_projection_body();

  std::size_t chain_ = 0;  // left-chained operators across the active expression parses
};

namespace grammar {
// One UNION branch: clauses until ";", UNION or the end, then every ";" that follows.
inline ParseResult<SingleQuery> parse(Parser& p) { return p.parse_single_query(); }
}  // namespace grammar

template <class F>
auto Parser::nested(Span err_span, F&& f) -> decltype(f()) {
  if (depth + 1 > kMaxExprNesting) return std::unexpected(parse_errors::nesting_limit(err_span));
  ++depth;
  auto r = f();
  --depth;
  return r;
}

template <class F>
auto Parser::comma_separated(F&& parse_one)
    -> ParseResult<std::vector<typename decltype(parse_one())::value_type>> {
  std::vector<typename decltype(parse_one())::value_type> items;
  while (true) {
    auto item = parse_one();
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
    if (!at(TokenKind::Comma)) return items;
    ++cursor;
  }
}

}  // namespace velkor::query
