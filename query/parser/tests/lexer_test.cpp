/*
 * Checks lexer::tokenize and lexer::char_at against hand-written expectations. Source text goes
 * in, and the tokens that come out are compared by kind, by payload turned into text and by span;
 * failing inputs are compared by message, kind, span and the absence of a hint. Another test feeds
 * the spellings returned by describe back into the lexer, which ties those texts to the order of
 * TokenKind. Spans are half-open byte ranges, so a two-byte letter widens a span by two.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parser/lexer.h"

namespace velkor::query {
namespace {

using K = TokenKind;

// A token as the tests spell it: kind, payload as text ("" when none), span.
struct Tok {
  K kind;
  std::string payload;
  Span span;
};

// Text alone cannot tell the integer 7 from the double 7.0, since fmt prints both as `7`, so
// callers must compare the kind as well. Doubles come out in shortest form: 2.5E+3 gives `2500`,
// and 1e400, which overflows, gives `inf`.
std::string payload_text(const Token& t) {
  if (auto* s = std::get_if<std::string>(&t.payload)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&t.payload)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&t.payload)) return fmt::format("{}", *d);
  return "";
}

TEST(Lexer, TokenStreams) {
  struct Case {
    std::string text;
    std::vector<Tok> tokens;
  };
  // A dot joins a number when a digit follows it, so `1..3` splits into 1, `..`, 3 and `1.e5` into
  // 1, `.`, e5. A 1 with 400 zeros and `e-10` is 1e390, still too large for a double, hence inf. A
  // doubled backtick stands for one backtick, while doubled single quotes end one string and begin
  // the next.
  const std::vector<Case> cases = {
      {"match (n) RETURN n",
       {{K::Match, "", {0, 5}},
        {K::LParen, "", {6, 7}},
        {K::Ident, "n", {7, 8}},
        {K::RParen, "", {8, 9}},
        {K::Return, "", {10, 16}},
        {K::Ident, "n", {17, 18}}}},
      {"`MATCH`", {{K::QuotedIdent, "MATCH", {0, 7}}}},
      {"`a``b`", {{K::QuotedIdent, "a`b", {0, 6}}}},
      {"`ä\nb`", {{K::QuotedIdent, "ä\nb", {0, 6}}}},
      {"'it''s'", {{K::StringLiteral, "it", {0, 4}}, {K::StringLiteral, "s", {4, 7}}}},
      {R"('it\'s')", {{K::StringLiteral, "it's", {0, 7}}}},
      {R"("it's")", {{K::StringLiteral, "it's", {0, 6}}}},
      {R"('\"\'\\\`\n\r\t\0é')",
       {{K::StringLiteral, std::string("\"'\\`\n\r\t") + '\0' + "é", {0, 20}}}},
      {".5", {{K::FloatLiteral, "0.5", {0, 2}}}},
      {"1e400", {{K::FloatLiteral, "inf", {0, 5}}}},
      {"1e-400", {{K::FloatLiteral, "0", {0, 6}}}},
      {"1" + std::string(400, '0') + "e-10", {{K::FloatLiteral, "inf", {0, 405}}}},
      {"0." + std::string(400, '0') + "1", {{K::FloatLiteral, "0", {0, 403}}}},
      {"2.5E+3", {{K::FloatLiteral, "2500", {0, 6}}}},
      {"1..3", {{K::IntegerLiteral, "1", {0, 1}}, {K::DotDot, "", {1, 3}}, {K::IntegerLiteral, "3", {3, 4}}}},
      {"1.e5", {{K::IntegerLiteral, "1", {0, 1}}, {K::Dot, "", {1, 2}}, {K::Ident, "e5", {2, 4}}}},
      {"0x10", {{K::IntegerLiteral, "0", {0, 1}}, {K::Ident, "x10", {1, 4}}}},
      {"123abc", {{K::IntegerLiteral, "123", {0, 3}}, {K::Ident, "abc", {3, 6}}}},
      {"007", {{K::IntegerLiteral, "7", {0, 3}}}},
      {"9223372036854775807", {{K::IntegerLiteral, "9223372036854775807", {0, 19}}}},
      {"x<-1", {{K::Ident, "x", {0, 1}}, {K::LeftArrow, "", {1, 3}}, {K::IntegerLiteral, "1", {3, 4}}}},
      {"$0x $_a", {{K::Parameter, "0x", {0, 3}}, {K::Parameter, "_a", {4, 7}}}},
      {"MATCH (n) // trailing", {{K::Match, "", {0, 5}}, {K::LParen, "", {6, 7}}, {K::Ident, "n", {7, 8}}, {K::RParen, "", {8, 9}}}},
      {"/* a */ b // c\n d", {{K::Ident, "b", {8, 9}}, {K::Ident, "d", {16, 17}}}},
      {"ascending DESCENDING true Null", {{K::Asc, "", {0, 9}}, {K::Desc, "", {10, 20}}, {K::True, "", {21, 25}}, {K::Null, "", {26, 30}}}},
      {"exists shortestPath count", {{K::Ident, "exists", {0, 6}}, {K::Ident, "shortestPath", {7, 19}}, {K::Ident, "count", {20, 25}}}},
      {"", {}},
      {" \t\r\n\f// only a comment", {}},
      {"/* x */", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = lexer::tokenize(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Must be fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(r->size(), c.tokens.size());
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*r)[i].kind, c.tokens[i].kind);
      EXPECT_EQ(payload_text((*r)[i]), c.tokens[i].payload);
      EXPECT_EQ((*r)[i].span, c.tokens[i].span);
    }
  }
}

TEST(Lexer, EveryKeywordAndPunctuationHasItsKind) {
  std::string text;
  // Relies on the enumerators from Match to DotDot being contiguous and on describe returning
  // their source spelling. The blank after each one keeps neighbours such as `<` and `-` from
  // fusing into another token.
  for (int k = static_cast<int>(K::Match); k <= static_cast<int>(K::DotDot); ++k) {
    text += describe(static_cast<K>(k));
    text += ' ';
  }
  auto r = lexer::tokenize(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Both ends of the range count, hence the + 1. A kind inserted in the range whose description
  // does not lex back to one token breaks this count.
  ASSERT_EQ(r->size(), static_cast<std::size_t>(K::DotDot) - static_cast<std::size_t>(K::Match) + 1);
  for (std::size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ(static_cast<int>((*r)[i].kind), static_cast<int>(K::Match) + static_cast<int>(i));
  }
  // These kinds are described by category instead of by spelling, so they have to stay outside the
  // range walked above.
  EXPECT_EQ(describe(K::IntegerLiteral), "integer literal");
  EXPECT_EQ(describe(K::QuotedIdent), "identifier");
  EXPECT_EQ(describe(K::Parameter), "parameter");
}

TEST(Lexer, Errors) {
  struct Case {
    std::string text;
    std::string message;
    ParseErrorKind kind;
    Span span;
  };
  using E = ParseErrorKind;
  // An unclosed string, identifier or comment is reported from its opening mark to the end of the
  // input: `x 'abc` gives {2, 6}. A bad character is marked by one byte even when it is longer, as
  // with the two-byte `é` at {7, 8}. The number in the last row is 2^63, one more than an int64_t
  // holds.
  const std::vector<Case> cases = {
      {"a!=b", "unexpected character `!`", E::UnexpectedToken, {1, 2}},
      {"MATCH (é)", "unexpected character `é`", E::UnexpectedToken, {7, 8}},
      {"a # b", "unexpected character `#`", E::UnexpectedToken, {2, 3}},
      {"\x0b", "unexpected character `\x0b`", E::UnexpectedToken, {0, 1}},
      {"\xff", "unexpected character `\\xff`", E::UnexpectedToken, {0, 1}},
      {"a /* b", "unterminated block comment", E::UnexpectedEof, {2, 6}},
      {"x 'abc", "string literal is not closed", E::UnterminatedString, {2, 6}},
      {"'abc\\", "string literal is not closed", E::UnterminatedString, {0, 5}},
      {"'a\\u0041'", "unknown escape `\\u`", E::InvalidEscape, {2, 4}},
      {"'a\\é'", "unknown escape `\\é`", E::InvalidEscape, {2, 4}},
      {"RETURN $", "empty parameter name after `$`", E::UnexpectedToken, {7, 8}},
      {"$ x", "empty parameter name after `$`", E::UnexpectedToken, {0, 1}},
      {"a `` b", "empty backtick identifier", E::UnexpectedToken, {2, 4}},
      {"`abc", "backtick-quoted identifier is not closed", E::UnterminatedString, {0, 4}},
      {"1e", "exponent has no digits", E::InvalidNumber, {0, 2}},
      {"x 1.5e+", "exponent has no digits", E::InvalidNumber, {2, 7}},
      {"9223372036854775808", "`9223372036854775808` overflows i64 or is not an integer",
       E::InvalidNumber, {0, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = lexer::tokenize(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().span, c.span);
    EXPECT_FALSE(r.error().hint.has_value());
  }
}

TEST(Lexer, CharAt) {
  // The characters take 1, 2, 3 and 4 bytes and so start at offsets 0, 1, 3 and 6; the size is 10,
  // which is already past the last one.
  std::string t = "aé€😀";
  EXPECT_EQ(lexer::char_at(t, 0), U'a');
  EXPECT_EQ(lexer::char_at(t, 1), U'é');
  EXPECT_EQ(lexer::char_at(t, 2), std::nullopt);  // continuation byte
  EXPECT_EQ(lexer::char_at(t, 3), U'€');
  EXPECT_EQ(lexer::char_at(t, 6), U'😀');
  EXPECT_EQ(lexer::char_at(t, t.size()), std::nullopt);
  // These are the first two of the three bytes of `€`.
  EXPECT_EQ(lexer::char_at("\xe2\x82", 0), std::nullopt);      // truncated
  EXPECT_EQ(lexer::char_at("\xed\xa0\x80", 0), std::nullopt);  // surrogate
  EXPECT_EQ(lexer::char_at("\xc0\x80", 0), std::nullopt);      // overlong
}

}  // namespace
}  // namespace velkor::query
