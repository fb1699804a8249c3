// Tokens of the query language: kinds with their display names, payloads and spans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "query/ast/span.h"

namespace velkor::query {

// The 74 token kinds. Numbers are fixed; messages quote `describe`. End of input is not a kind:
// the token stream reports it as an absent token.
enum class TokenKind : std::uint8_t {
  IntegerLiteral = 0,  // payload: int64
  FloatLiteral = 1,    // payload: double
  StringLiteral = 2,   // payload: decoded text
  True = 3,
  False = 4,
  Null = 5,
  Ident = 6,        // payload: the word as written
  QuotedIdent = 7,  // payload: the text between backticks, doubled backticks reduced
  Parameter = 8,    // payload: the name without "$"
  // Keywords (display name: the upper-case word).
  Match = 9,
  Optional = 10,
  Where = 11,
  Return = 12,
  With = 13,
  Order = 14,
  By = 15,
  Asc = 16,
  Desc = 17,
  Skip = 18,
  Limit = 19,
  Distinct = 20,
  As = 21,
  Unwind = 22,
  Create = 23,
  Merge = 24,
  On = 25,
  Set = 26,
  Delete = 27,
  Detach = 28,
  Remove = 29,
  Union = 30,
  All = 31,
  And = 32,
  Or = 33,
  Xor = 34,
  Not = 35,
  In = 36,
  Is = 37,
  Starts = 38,
  Ends = 39,
  Contains = 40,
  Case = 41,
  When = 42,
  Then = 43,
  Else = 44,
  End = 45,
  // Punctuation (display name: the symbol).
  Plus = 46,
  Minus = 47,
  Star = 48,
  Slash = 49,
  Percent = 50,
  Caret = 51,
  Eq = 52,
  NotEq = 53,  // <>
  Lt = 54,
  Gt = 55,
  Le = 56,
  Ge = 57,
  RegexMatch = 58,  // =~
  Dot = 59,
  Comma = 60,
  Semicolon = 61,
  Colon = 62,
  DoubleColon = 63,
  Pipe = 64,
  LParen = 65,
  RParen = 66,
  LBracket = 67,
  RBracket = 68,
  LBrace = 69,
  RBrace = 70,
  Arrow = 71,      // ->
  LeftArrow = 72,  // <-
  DotDot = 73,
};

inline constexpr int kTokenKindCount = 74;

// Display name of a kind: "integer literal", "identifier", "MATCH", "<>", ...
std::string_view describe(TokenKind kind);

// Keywords proper (MATCH .. END); TRUE, FALSE and NULL are reserved as well but are literals.
inline bool is_keyword(TokenKind k) {
  return k >= TokenKind::Match && k <= TokenKind::End;
}
// Words that can never serve as unquoted names: the keywords and TRUE, FALSE, NULL.
inline bool is_reserved_word(TokenKind k) {
  return is_keyword(k) || k == TokenKind::True || k == TokenKind::False || k == TokenKind::Null;
}
inline bool is_identifier(TokenKind k) {
  return k == TokenKind::Ident || k == TokenKind::QuotedIdent;
}

struct Token {
  TokenKind kind;
  // int64 for integer literals, double for float literals, text for string literals,
  // identifiers and parameters; nothing otherwise.
  std::variant<std::monostate, std::int64_t, double, std::string> payload;
  Span span;  // including quotes, backticks and the dollar sign

  const std::string& text() const { return std::get<std::string>(payload); }
  std::int64_t integer() const { return std::get<std::int64_t>(payload); }
  double floating() const { return std::get<double>(payload); }
};

}  // namespace velkor::query
