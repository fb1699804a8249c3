// The parser's diagnostics, one constructor per message, so the texts the user sees are worded and
// reviewed in one place and every message carries the span and kind tests match on.
#include "query/parser/errors.h"

#include <array>

#include <fmt/format.h>

#include "query/ast/limits.h"

namespace velkor::query {

// Builds the parser's error values and turns an error kind into its printed name. The constructors
// keep no state and throw nothing of their own: a caller in the parser gets a finished ParseError
// and hands it on through std::unexpected. They share one private helper, make, which puts text,
// span, kind and an optional hint together. Only while_parsing differs, as it takes an error that
// already exists and changes its hint. The name lookup goes by the numeric value of the kind, so
// it depends on the order of the enum in the header.
std::string_view parse_error_kind_name(ParseErrorKind kind) {
  // Indexed by the enum's number, so the order here must match ParseErrorKind: InvalidEscape is 8
  // and picks the ninth entry. A new kind needs its name at the same position and a larger array
  // size; a size raised without a name would print an empty string.
  static constexpr std::array<std::string_view, 12> kNames = {
      "UnexpectedToken",   "UnboundedVariableLength", "ReservedKeyword",
      "UnterminatedString", "InvalidNumber",          "UnsupportedFeature",
      "MergeMultiLabel",   "OptionalVariableLength",  "InvalidEscape",
      "UnexpectedEof",     "DuplicateAlias",          "RecursionLimit"};
  auto i = static_cast<std::size_t>(kind);
  // A number outside the table, such as a cast 12, gives "?" instead of a read past the end.
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

namespace parse_errors {

namespace {
// The arguments come in a different order from the fields of ParseError, where the hint is second.
// The braces below fill the fields by position, so reordering the struct means changing this line
// too.
ParseError make(std::string message, Span span, ParseErrorKind kind,
                std::optional<std::string> hint = std::nullopt) {
  return ParseError{std::move(message), std::move(hint), span, kind};
}
using K = ParseErrorKind;
}  // namespace

// The text is copied into the message, so the view need not outlive the call.
ParseError unexpected_character(std::string_view ch, Span span) {
  return make(fmt::format("unexpected character `{}`", ch), span, K::UnexpectedToken);
}
// Reported as running out of input, whereas an unclosed string or backtick name has the kind
// UnterminatedString.
ParseError unterminated_block_comment(Span span) {
  return make("unterminated block comment", span, K::UnexpectedEof);
}
ParseError unterminated_string(Span span) {
  return make("string literal is not closed", span, K::UnterminatedString);
}
// The format adds the backslash itself, so ch is the text after it: "q" prints as \q.
ParseError unknown_escape(std::string_view ch, Span span) {
  return make(fmt::format("unknown escape `\\{}`", ch), span, K::InvalidEscape);
}
ParseError empty_parameter_name(Span span) {
  return make("empty parameter name after `$`", span, K::UnexpectedToken);
}
ParseError empty_backtick_identifier(Span span) {
  return make("empty backtick identifier", span, K::UnexpectedToken);
}
// Shares its kind with unclosed string literals; only the message tells the two apart.
ParseError unterminated_backtick(Span span) {
  return make("backtick-quoted identifier is not closed", span, K::UnterminatedString);
}
ParseError exponent_without_digits(Span span) {
  return make("exponent has no digits", span, K::InvalidNumber);
}
ParseError integer_overflow(std::string_view literal, Span span) {
  return make(fmt::format("`{}` overflows i64 or is not an integer", literal), span,
              K::InvalidNumber);
}

// A null token means the input ended. Only then is end_span used, as there is no token to point
// at; otherwise the span is that of the token found.
ParseError expected_token(TokenKind expected, const Token* found, Span end_span) {
  if (found == nullptr) {
    return make(fmt::format("expected `{}`, found `<eof>`", describe(expected)), end_span,
                K::UnexpectedEof);
  }
  return make(fmt::format("expected `{}`, found `{}`", describe(expected), describe(found->kind)),
              found->span, K::UnexpectedToken);
}
ParseError expected_identifier_eof(Span end_span) {
  return make("expected identifier, found end of input", end_span, K::UnexpectedEof);
}
// The doubled backticks in the hint delimit a code span, so that the single pair inside shows as
// part of what the user has to type.
ParseError reserved_keyword(TokenKind keyword, Span span) {
  auto word = describe(keyword);
  return make(
      fmt::format("`{}` is a reserved Cypher keyword and cannot be used as an identifier here",
                  word),
      span, K::ReservedKeyword,
      fmt::format("quote it as `` `{}` `` to use it as a label or variable name", word));
}
ParseError expected_identifier(TokenKind found, Span span) {
  return make(fmt::format("expected identifier, found `{}`", describe(found)), span,
              K::UnexpectedToken);
}

// There is no token to point at, so the span is empty and sits at the start of the text.
ParseError query_empty() { return make("query is empty", Span{0, 0}, K::UnexpectedEof); }
ParseError query_has_no_clauses(Span span) {
  return make("query has no clauses", span, K::UnexpectedEof);
}
ParseError expected_end_of_input(TokenKind found, Span span) {
  return make(fmt::format("expected end of input, found `{}`", describe(found)), span,
              K::UnexpectedToken);
}
ParseError expected_clause_keyword(TokenKind found, Span span) {
  return make(fmt::format("expected a clause keyword, found `{}`", describe(found)), span,
              K::UnexpectedToken);
}
ParseError expected_match_after_optional(Span span) {
  return make("expected `MATCH` after `OPTIONAL`", span, K::UnexpectedToken);
}
ParseError optional_variable_length(Span span) {
  return make("OPTIONAL MATCH cannot use variable-length patterns in v0", span,
              K::OptionalVariableLength, "see RFC-004 §Drawbacks 5");
}
ParseError expected_merge_action(Span span) {
  return make("expected `MATCH` or `CREATE` after `ON`", span, K::UnexpectedToken);
}
ParseError bad_set_item(Span span) {
  return make("expected `.`, `=`, `+=`, or `:` in SET item", span, K::UnexpectedToken);
}
ParseError bad_remove_item(Span span) {
  return make("expected `.` or `:` in REMOVE item", span, K::UnexpectedToken);
}

ParseError both_arrows(Span span) {
  return make("relationship cannot be both `<-` and `->`", span, K::UnexpectedToken);
}
ParseError unbounded_variable_length(Span span) {
  return make("variable-length pattern requires explicit min..max bounds in v0", span,
              K::UnboundedVariableLength,
              "see RFC-004 §Out-of-scope: variable-length without upper bound");
}
// Same kind as unbounded_variable_length, so code that matches on the kind treats both alike; this
// hint shows the form to write.
ParseError missing_upper_bound(Span span) {
  return make("variable-length upper bound is required in v0", span, K::UnboundedVariableLength,
              "write `*N..M` with finite M");
}
// Prints the bounds as given: 5 and 2 appear as *5..2.
ParseError invalid_hop_range(std::int64_t min, std::int64_t max, Span span) {
  return make(fmt::format("invalid variable-length range *{}..{}", min, max), span,
              K::InvalidNumber);
}

// The limits in this and the next two messages are the constants of query/ast/limits.h, so the
// text follows when a limit changes. The three share one kind.
ParseError nesting_limit(Span span) {
  return make(fmt::format("expression nesting exceeds the limit of {}", kMaxExprNesting), span,
              K::RecursionLimit);
}
ParseError chain_limit(Span span) {
  return make(fmt::format("expression chains more than {} operators", kMaxExprChain), span,
              K::RecursionLimit);
}
ParseError union_limit(Span span) {
  return make(fmt::format("query joins more than {} parts by UNION", kMaxUnionParts), span,
              K::RecursionLimit);
}
ParseError expected_expression_eof(Span end_span) {
  return make("expected expression", end_span, K::UnexpectedEof);
}
ParseError expected_expression(TokenKind found, Span span) {
  return make(fmt::format("expected expression, found `{}`", describe(found)), span,
              K::UnexpectedToken);
}
ParseError case_without_when(Span span) {
  return make("CASE must have at least one WHEN branch", span, K::UnexpectedToken);
}

// Only the separator depends on the advice being present. With the construct `CALL` and no advice
// the text ends after "is not supported", without a dangling colon.
ParseError not_supported(std::string_view construct, std::string_view advice, Span span) {
  return make(fmt::format("{} is not supported{}{}", construct, advice.empty() ? "" : ": ", advice),
              span, K::UnsupportedFeature);
}
ParseError label_test_without_parentheses(Span span) {
  return make("a label test in WHERE needs parentheses: `(n:Label)`, or `'Label' IN labels(n)` under OR "
              "or after WITH", span, K::UnsupportedFeature);
}

// Works on its own copy of the error. Message, span and kind stay as they were, but a hint set
// earlier is lost, so when two constructs wrap the same error the later one wins.
ParseError while_parsing(ParseError e, std::string_view what) {
  e.hint = fmt::format("while parsing {}", what);
  return e;
}

}  // namespace parse_errors

}  // namespace velkor::query
