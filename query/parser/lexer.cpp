// The lexer. It works on bytes with the one UTF-8 decoder, so spans are byte offsets into the query
// text and an invalid sequence is reported where it starts; escapes in strings and backquoted
// names are decoded here, so the parser sees plain text.
#include "query/parser/lexer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text/float_text.h"
#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace velkor::query::lexer {

namespace {

// These tests cover ASCII only and do not depend on the locale. Bytes of multi-byte characters
// fail all of them, so unquoted names are limited to ASCII letters, digits and "_".
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_layout(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The valid UTF-8 character at `i`, or none.
std::optional<platform::text::Utf8Char> decode(std::string_view t, std::size_t i) {
  // Guards `substr`, which throws when the offset is past the end of the text.
  if (i >= t.size()) return std::nullopt;
  platform::text::Utf8Char c = platform::text::decode_utf8(t.substr(i));
  if (!c.valid) return std::nullopt;
  return c;
}

// The character at `i` as message text: the whole UTF-8 character when valid, else the byte
// written as \xNN (so messages stay valid UTF-8).
std::string char_text(std::string_view t, std::size_t i) {
  if (auto c = decode(t, i)) return std::string(t.substr(i, c->length));
  // Without the cast a byte above 0x7f could be negative where `char` is signed. `i` must be
  // inside the text here, which both callers have checked.
  return fmt::format("\\x{:02x}", static_cast<unsigned char>(t[i]));
}

// Keyword spellings by length; compared against an upper-cased copy of the word.
struct Keyword {
  std::string_view word;
  TokenKind kind;
};
// ASC and ASCENDING share one kind, as do DESC and DESCENDING, so the parser cannot tell the
// spellings apart. A word added here stops being usable as an unquoted name.
constexpr std::array kKeywords = {
    Keyword{"BY", TokenKind::By},          Keyword{"AS", TokenKind::As},
    Keyword{"ON", TokenKind::On},          Keyword{"OR", TokenKind::Or},
    Keyword{"IN", TokenKind::In},          Keyword{"IS", TokenKind::Is},
    Keyword{"ASC", TokenKind::Asc},        Keyword{"SET", TokenKind::Set},
    Keyword{"ALL", TokenKind::All},        Keyword{"AND", TokenKind::And},
    Keyword{"XOR", TokenKind::Xor},        Keyword{"NOT", TokenKind::Not},
    Keyword{"END", TokenKind::End},        Keyword{"WITH", TokenKind::With},
    Keyword{"DESC", TokenKind::Desc},      Keyword{"SKIP", TokenKind::Skip},
    Keyword{"ENDS", TokenKind::Ends},      Keyword{"CASE", TokenKind::Case},
    Keyword{"WHEN", TokenKind::When},      Keyword{"THEN", TokenKind::Then},
    Keyword{"ELSE", TokenKind::Else},      Keyword{"TRUE", TokenKind::True},
    Keyword{"NULL", TokenKind::Null},      Keyword{"MATCH", TokenKind::Match},
    Keyword{"WHERE", TokenKind::Where},    Keyword{"ORDER", TokenKind::Order},
    Keyword{"LIMIT", TokenKind::Limit},    Keyword{"MERGE", TokenKind::Merge},
    Keyword{"UNION", TokenKind::Union},    Keyword{"FALSE", TokenKind::False},
    Keyword{"RETURN", TokenKind::Return},  Keyword{"UNWIND", TokenKind::Unwind},
    Keyword{"CREATE", TokenKind::Create},  Keyword{"DELETE", TokenKind::Delete},
    Keyword{"DETACH", TokenKind::Detach},  Keyword{"REMOVE", TokenKind::Remove},
    Keyword{"STARTS", TokenKind::Starts},  Keyword{"OPTIONAL", TokenKind::Optional},
    Keyword{"DISTINCT", TokenKind::Distinct}, Keyword{"CONTAINS", TokenKind::Contains},
    Keyword{"ASCENDING", TokenKind::Asc},  Keyword{"DESCENDING", TokenKind::Desc},
};

std::optional<TokenKind> keyword_kind(std::string_view word) {
  std::size_t n = word.size();
  // Rejects words by length before any copying. No keyword has 7 letters and the longest,
  // DESCENDING, has 10, which is also the size of `upper`. A new keyword of 7 or more than 10
  // letters needs this line changed, and the buffer too in the second case.
  if (n < 2 || n > 10 || n == 7) return std::nullopt;
  char upper[10];
  for (std::size_t i = 0; i < n; ++i) {
    upper[i] = platform::text::ascii_upper(word[i]);
  }
  std::string_view u(upper, n);
  for (const auto& k : kKeywords) {
    if (k.word.size() == n && k.word == u) return k.kind;
  }
  return std::nullopt;
}

// Scans the text once, left to right. `p_` is the next unread byte; each token routine is given
// the token's start `s`, moves `p_` past the token and appends to `out_`. A returned error ends
// the scan, and an empty optional means success.
class Lexer {
 public:
  // Guesses one token per six bytes to save reallocations; the vector still grows when there are
  // more.
  explicit Lexer(std::string_view text) : t_(text) { out_.reserve(text.size() / 6); }

  ParseResult<std::vector<Token>> run() {
    while (true) {
      // Layout is skipped before the end test, so trailing spaces or comments do not lead to a
      // call of next() with nothing left to read.
      if (auto err = skip_layout()) return std::unexpected(std::move(*err));
      if (p_ >= t_.size()) break;
      if (auto err = next()) return std::unexpected(std::move(*err));
    }
    // `out_` is a member, so without the move it would be copied. The move leaves the lexer spent,
    // and run() is meant for one call per object.
    return std::move(out_);
  }

 private:
  // Lookahead past the end yields NUL, which matches none of the characters callers compare with,
  // so they need no bounds check of their own.
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
  bool has(std::size_t i) const { return i < t_.size(); }

  // The span ends at `p_`, so `p_` must already be past the token when this is called.
  void push(TokenKind kind, std::size_t s) { out_.push_back(Token{kind, {}, Span{s, p_}}); }

  std::optional<ParseError> skip_layout() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (is_layout(c)) {
        ++p_;
      } else if (c == '/' && at(p_ + 1) == '/') {
        // Only a line feed ends a line comment; without one the comment runs to the end of the
        // text and is no error.
        auto nl = t_.find('\n', p_ + 2);
        p_ = nl == std::string_view::npos ? t_.size() : nl + 1;
      } else if (c == '/' && at(p_ + 1) == '*') {
        auto close = t_.find("*/", p_ + 2);
        if (close == std::string_view::npos) {
          return parse_errors::unterminated_block_comment(Span{p_, t_.size()});
        }
        p_ = close + 2;
      } else {
        break;
      }
    }
    return std::nullopt;
  }

  // Copies the (possibly multi-byte) character at p_ into `out` and advances past it. A byte
  // that starts no valid UTF-8 sequence is copied as it stands.
  void copy_char(std::string& out) {
    std::size_t len = 1;
    if (auto c = decode(t_, p_)) len = c->length;
    out.append(t_.substr(p_, len));
    p_ += len;
  }

  std::optional<ParseError> next() {
    std::size_t s = p_;
    char c = t_[p_];
    switch (c) {
      case '"':
      case '\'': return string_literal(s, c);
      case '$': return parameter(s);
      case '`': return quoted_ident(s);
      // ".." is tested before the digit case, and a dot followed by a digit starts a number: `.5`
      // is one float, while `n.x` gives a separate Dot.
      case '.':
        if (at(s + 1) == '.') {
          p_ += 2;
          push(TokenKind::DotDot, s);
          return std::nullopt;
        }
        if (is_digit(at(s + 1))) return number(s);
        ++p_;
        push(TokenKind::Dot, s);
        return std::nullopt;
      // A sign is not part of a number, so `-5` is Minus followed by an integer. `-->` becomes
      // Minus and Arrow, leaving the parser to put relationship arrows together.
      case '-': return punct2(s, TokenKind::Minus, '>', TokenKind::Arrow);
      case '<': {
        char n = at(s + 1);
        if (n == '-') return emit(s, 2, TokenKind::LeftArrow);
        if (n == '=') return emit(s, 2, TokenKind::Le);
        if (n == '>') return emit(s, 2, TokenKind::NotEq);
        return emit(s, 1, TokenKind::Lt);
      }
      case '=': return punct2(s, TokenKind::Eq, '~', TokenKind::RegexMatch);
      case '>': return punct2(s, TokenKind::Gt, '=', TokenKind::Ge);
      case ':': return punct2(s, TokenKind::Colon, ':', TokenKind::DoubleColon);
      case '+': return emit(s, 1, TokenKind::Plus);
      case '*': return emit(s, 1, TokenKind::Star);
      case '/': return emit(s, 1, TokenKind::Slash);
      case '%': return emit(s, 1, TokenKind::Percent);
      case '^': return emit(s, 1, TokenKind::Caret);
      case ',': return emit(s, 1, TokenKind::Comma);
      case ';': return emit(s, 1, TokenKind::Semicolon);
      case '|': return emit(s, 1, TokenKind::Pipe);
      case '(': return emit(s, 1, TokenKind::LParen);
      case ')': return emit(s, 1, TokenKind::RParen);
      case '[': return emit(s, 1, TokenKind::LBracket);
      case ']': return emit(s, 1, TokenKind::RBracket);
      case '{': return emit(s, 1, TokenKind::LBrace);
      case '}': return emit(s, 1, TokenKind::RBrace);
      default: break;
    }
    // Numbers stop at the first character that cannot continue them, with no separator required:
    // `12abc` is the integer 12 followed by the identifier `abc`.
    if (is_digit(c)) return number(s);
    if (is_alpha(c) || c == '_') {
      while (p_ < t_.size() && is_word_char(t_[p_])) ++p_;
      std::string_view word = t_.substr(s, p_ - s);
      if (auto kw = keyword_kind(word)) {
        // Keyword tokens have no text payload; plain identifiers below keep the spelling as
        // written, case included.
        push(*kw, s);
      } else {
        out_.push_back(Token{TokenKind::Ident, std::string(word), Span{s, p_}});
      }
      return std::nullopt;
    }
    // The message shows the whole character but the span covers only its first byte: for a
    // two-byte letter at 4 it is 4 to 5.
    return parse_errors::unexpected_character(char_text(t_, s), Span{s, s + 1});
  }

  std::optional<ParseError> emit(std::size_t s, std::size_t len, TokenKind kind) {
    p_ = s + len;
    push(kind, s);
    return std::nullopt;
  }

  std::optional<ParseError> punct2(std::size_t s, TokenKind single, char second,
                                   TokenKind pair) {
    if (at(s + 1) == second) return emit(s, 2, pair);
    return emit(s, 1, single);
  }

  std::optional<ParseError> string_literal(std::size_t s, char quote) {
    std::string value;
    p_ = s + 1;
    while (true) {
      if (p_ >= t_.size()) return parse_errors::unterminated_string(Span{s, t_.size()});
      char c = t_[p_];
      if (c == quote) {
        ++p_;
        break;
      }
      // Line breaks are ordinary characters here, so a string may run over several lines. Copying
      // whole characters cannot skip a quote, since UTF-8 continuation bytes are never ASCII.
      if (c != '\\') {
        copy_char(value);
        continue;
      }
      // A backslash as the last byte has nothing to escape and counts as an unterminated string.
      // The check also makes reading `p_ + 1` valid.
      if (p_ + 1 >= t_.size()) return parse_errors::unterminated_string(Span{s, t_.size()});
      char e = t_[p_ + 1];
      switch (e) {
        case '"': value += '"'; break;
        case '\'': value += '\''; break;
        case '\\': value += '\\'; break;
        case '`': value += '`'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        // Appends a real NUL byte, so the value can contain zeros and must be handled by its
        // length.
        case '0': value += '\0'; break;
        default:
          return parse_errors::unknown_escape(char_text(t_, p_ + 1), Span{p_, p_ + 2});
      }
      p_ += 2;
    }
    out_.push_back(Token{TokenKind::StringLiteral, std::move(value), Span{s, p_}});
    return std::nullopt;
  }

  std::optional<ParseError> parameter(std::size_t s) {
    // The name may start with a digit and is not checked against the keywords, so `$1` and
    // `$match` are both parameters. The payload leaves out the "$", while the span includes it.
    p_ = s + 1;
    while (p_ < t_.size() && is_word_char(t_[p_])) ++p_;
    if (p_ == s + 1) return parse_errors::empty_parameter_name(Span{s, s + 1});
    out_.push_back(
        Token{TokenKind::Parameter, std::string(t_.substr(s + 1, p_ - s - 1)), Span{s, p_}});
    return std::nullopt;
  }

  std::optional<ParseError> quoted_ident(std::size_t s) {
    std::string name;
    p_ = s + 1;
    while (true) {
      if (p_ >= t_.size()) return parse_errors::unterminated_backtick(Span{s, t_.size()});
      if (t_[p_] == '`') {
        // A doubled backtick stands for one in the name, so `a``b` between backticks has the
        // payload a`b. A backslash has no special meaning here, unlike in strings.
        if (at(p_ + 1) == '`') {
          name += '`';
          p_ += 2;
          continue;
        }
        ++p_;
        break;
      }
      copy_char(name);
    }
    // Two backticks alone are an empty name and are refused, but four in a row are a valid name
    // made of one backtick.
    if (name.empty()) return parse_errors::empty_backtick_identifier(Span{s, p_});
    out_.push_back(Token{TokenKind::QuotedIdent, std::move(name), Span{s, p_}});
    return std::nullopt;
  }

  std::optional<ParseError> number(std::size_t s) {
    auto r = scan_number(t_, s);
    if (!r) return std::move(r.error());
    p_ = r->end;
    // Added with an empty payload first, then filled with the type that matches the kind, so that
    // the two always agree.
    Token& tok = out_.emplace_back(Token{r->kind, {}, Span{s, p_}});
    if (r->kind == TokenKind::IntegerLiteral) {
      tok.payload.emplace<std::int64_t>(r->integer);
    } else {
      tok.payload.emplace<double>(r->floating);
    }
    return std::nullopt;
  }

  // A view, so the text must outlive the scan. Names and strings are copied into the tokens, and
  // spans are plain offsets.
  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<Token> out_;
};

}  // namespace

std::optional<char32_t> char_at(std::string_view text, std::size_t offset) {
  if (auto c = decode(text, offset)) return c->code_point;
  return std::nullopt;
}

// `s` must be inside the text, on a digit or on a dot followed by a digit, as next() ensures;
// neither is checked again here. Reads the longest number from `s` and returns its kind, value and
// end offset.
ParseResult<ScannedNumber> scan_number(std::string_view t, std::size_t s) {
  std::size_t p = s;
  bool is_float = false;
  auto digits = [&] {
    while (p < t.size() && is_digit(t[p])) ++p;
  };
  if (t[p] == '.') {
    ++p;
    is_float = true;
    digits();
  } else {
    digits();
    // The dot is taken only when a digit follows, so `1..3` gives the integer 1, DotDot and the
    // integer 3.
    if (p + 1 < t.size() && t[p] == '.' && is_digit(t[p + 1])) {
      ++p;
      digits();
      is_float = true;
    }
  }
  // An "e" right after the digits always means an exponent. `2em` is therefore an error and not
  // the integer 2 followed by a name, while `1e5` is a float even without a dot.
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    std::size_t before = p;
    digits();
    if (p == before) return std::unexpected(parse_errors::exponent_without_digits(Span{s, p}));
    is_float = true;
  }
  std::string_view text = t.substr(s, p - s);
  ScannedNumber out{is_float ? TokenKind::FloatLiteral : TokenKind::IntegerLiteral};
  out.end = p;
  if (is_float) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out.floating);
    // from_chars leaves its target unchanged when the value is out of range and uses the same code
    // for both directions, so the text itself has to tell them apart: `1e999` becomes infinity and
    // `1e-999` becomes 0.
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero: this conversion never fails.
      out.floating = platform::text::decimal_text_overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    (void)ptr;
  } else {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out.integer);
    // Integers that do not fit are refused, not rounded or turned into floats:
    // `99999999999999999999` is an error. Leading zeros do not change the base, so `010` is ten.
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::unexpected(parse_errors::integer_overflow(text, Span{s, p}));
    }
  }
  return out;
}

ParseResult<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace velkor::query::lexer
