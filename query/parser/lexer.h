// The lexer: one left-to-right pass over a query text, producing tokens with byte spans or the
// first lexical error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "query/parser/errors.h"
#include "query/parser/token.h"

namespace velkor::query::lexer {

// The tokens of `text` in text order, or the first lexical error. Layout and comments are
// skipped, so a text of only those gives an empty list.
ParseResult<std::vector<Token>> tokenize(std::string_view text);

// The code point of the UTF-8 character starting at byte `offset`; none at or past the end, at a
// continuation byte, when the text ends inside the sequence or the sequence is not valid UTF-8.
std::optional<char32_t> char_at(std::string_view text, std::size_t offset);

// A number literal: kind IntegerLiteral or FloatLiteral with its value, and the offset just past
// it.
struct ScannedNumber {
  TokenKind kind;
  std::int64_t integer = 0;
  double floating = 0;
  std::size_t end = 0;
};

// Scans the number starting at `start` (a digit, or a "." followed by a digit).
ParseResult<ScannedNumber> scan_number(std::string_view text, std::size_t start);

}  // namespace velkor::query::lexer
