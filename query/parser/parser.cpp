// The token stream: cursor operations and identifiers.
#include "query/parser/parser.h"

namespace velkor::query {

Parser::Parser(std::vector<Token> toks, std::string_view src)
    : tokens(std::move(toks)), source(src) {}

// End of input, or an offset beyond it, yields no kind, so callers may compare the result with a
// kind directly: looking one token past the last one simply fails to match.
std::optional<TokenKind> Parser::peek_kind_at(std::size_t offset) const {
  std::size_t i = cursor + offset;
  if (i >= tokens.size()) return std::nullopt;
  return tokens[i].kind;
}

std::optional<Token> Parser::next_token() {
  if (cursor >= tokens.size()) return std::nullopt;
  return tokens[cursor++];
}

Span Parser::current_span() const {
  const Token* t = peek();
  return t ? t->span : end_span();
}

ParseResult<Token> Parser::expect(TokenKind k) {
  const Token* t = peek();
  if (t == nullptr || t->kind != k) {
    return std::unexpected(parse_errors::expected_token(k, t, end_span()));
  }
  return tokens[cursor++];
}

ParseResult<Identifier> Parser::parse_identifier() {
  if (cursor >= tokens.size()) {
    return std::unexpected(parse_errors::expected_identifier_eof(end_span()));
  }
  Token& t = tokens[cursor++];
  if (is_identifier(t.kind)) {
    return Identifier{t.text(), t.span, t.kind == TokenKind::QuotedIdent};
  }
  // Reserved words are told apart from other wrong tokens so that the message can say the word
  // itself is the problem.
  if (is_reserved_word(t.kind)) return std::unexpected(parse_errors::reserved_keyword(t.kind, t.span));
  return std::unexpected(parse_errors::expected_identifier(t.kind, t.span));
}

std::optional<ParseError> Parser::step_chain(Span at) {
  // Tested before counting, so a refused operator leaves `chain_` unchanged: operator number
  // `kMaxExprChain` still passes and the one after it fails.
  if (chain_ + 1 > kMaxExprChain) return parse_errors::chain_limit(at);
  ++chain_;
  return std::nullopt;
}

}  // namespace velkor::query
