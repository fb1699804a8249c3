// Token kind names as messages print them: the keyword or punctuation as a user writes it, and a
// description for the other kinds, from one table indexed by the kind.
#include "query/parser/token.h"

#include <array>

namespace velkor::query {

namespace {

constexpr std::array<std::string_view, kTokenKindCount> kNames = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL", "identifier",
    "identifier", "parameter",
    // keywords
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP", "LIMIT",
    "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH", "REMOVE",
    "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS", "CONTAINS", "CASE",
    "WHEN", "THEN", "ELSE", "END",
    // punctuation
    "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":", "::",
    "|", "(", ")", "[", "]", "{", "}", "->", "<-", ".."};

}  // namespace

std::string_view describe(TokenKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

}  // namespace velkor::query
