// ParseError: the one diagnostic of the query front end (lexer, statement, pattern and
// expression parsers), and the constructors of every message it reports. The front end stops at
// its first error, so a failed parse reports exactly one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "query/ast/span.h"
#include "query/parser/token.h"

namespace velkor::query {

enum class ParseErrorKind : std::uint8_t {
  UnexpectedToken = 0,
  UnboundedVariableLength = 1,
  ReservedKeyword = 2,
  UnterminatedString = 3,
  InvalidNumber = 4,
  UnsupportedFeature = 5,
  MergeMultiLabel = 6,
  OptionalVariableLength = 7,
  InvalidEscape = 8,
  UnexpectedEof = 9,
  DuplicateAlias = 10,
  RecursionLimit = 11,
};

// The kind's name as printed ("UnexpectedToken", ...).
std::string_view parse_error_kind_name(ParseErrorKind kind);

struct ParseError {
  std::string message;
  std::optional<std::string> hint;
  Span span;
  ParseErrorKind kind;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

namespace parse_errors {

// Lexer.
ParseError unexpected_character(std::string_view ch, Span span);
ParseError unterminated_block_comment(Span span);
ParseError unterminated_string(Span span);
ParseError unknown_escape(std::string_view ch, Span span);
ParseError empty_parameter_name(Span span);
ParseError empty_backtick_identifier(Span span);
ParseError unterminated_backtick(Span span);
ParseError exponent_without_digits(Span span);
ParseError integer_overflow(std::string_view literal, Span span);

// Token stream.
ParseError expected_token(TokenKind expected, const Token* found, Span end_span);
ParseError expected_identifier_eof(Span end_span);
ParseError reserved_keyword(TokenKind keyword, Span span);
ParseError expected_identifier(TokenKind found, Span span);

// Statements and clauses.
ParseError query_empty();
ParseError query_has_no_clauses(Span span);
ParseError expected_end_of_input(TokenKind found, Span span);
ParseError expected_clause_keyword(TokenKind found, Span span);
ParseError expected_match_after_optional(Span span);
ParseError optional_variable_length(Span span);
ParseError expected_merge_action(Span span);
ParseError bad_set_item(Span span);
ParseError bad_remove_item(Span span);

// Patterns.
ParseError both_arrows(Span span);
ParseError unbounded_variable_length(Span span);
ParseError missing_upper_bound(Span span);
ParseError invalid_hop_range(std::int64_t min, std::int64_t max, Span span);

// Expressions.
ParseError nesting_limit(Span span);
ParseError chain_limit(Span span);
// Statements.
ParseError union_limit(Span span);
ParseError expected_expression_eof(Span end_span);
ParseError expected_expression(TokenKind found, Span span);
ParseError case_without_when(Span span);

// Constructs of openCypher the dialect lacks, named where the parser recognises them; each
// stands in for the error the text fails with anyway. "{construct} is not supported", then
// ": {advice}" when there is advice; `construct` is quoted by the caller (`CALL`).
ParseError not_supported(std::string_view construct, std::string_view advice, Span span);
// `WHERE n:Label`: the predicate ends before the ":", which is left where a clause should start.
ParseError label_test_without_parentheses(Span span);

// Replaces the hint with "while parsing {what}" (the closing token of a construct was missing).
ParseError while_parsing(ParseError e, std::string_view what);

}  // namespace parse_errors

}  // namespace velkor::query
