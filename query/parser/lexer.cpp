#include "query/parser/lexer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velkor::query::lexer {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_layout(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Length and code point of the valid UTF-8 sequence at `i`, or none.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
std::optional<Utf8Char> decode(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::nullopt;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (i + len > t.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = b(k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return Utf8Char{cp, len};
}

// The character at `i` as message text: the whole UTF-8 character when valid, else the byte
// written as \xNN (so messages stay valid UTF-8).
std::string char_text(std::string_view t, std::size_t i) {
  if (auto c = decode(t, i)) return std::string(t.substr(i, c->len));
  return fmt::format("\\x{:02x}", static_cast<unsigned char>(t[i]));
}

// Keyword spellings by length; compared against an upper-cased copy of the word.
struct Keyword {
  std::string_view word;
  TokenKind kind;
};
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
  if (n < 2 || n > 10 || n == 7) return std::nullopt;
  char upper[10];
  for (std::size_t i = 0; i < n; ++i) {
    char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view u(upper, n);
  for (const auto& k : kKeywords) {
    if (k.word.size() == n && k.word == u) return k.kind;
  }
  return std::nullopt;
}

// Value of a decimal float text that std::from_chars reports out of range: infinity when its
// magnitude is large, zero when it is tiny.
double out_of_range_float(std::string_view text) {
  std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  // Decimal order of the first significant digit, relative to the point.
  std::int64_t order = 0;
  bool seen_point = false, found = false;
  std::int64_t int_digits = 0, leading_frac_zeros = 0;
  for (char c : mantissa) {
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) ++leading_frac_zeros;
    } else {
      found = true;
      if (!seen_point) ++int_digits;
    }
  }
  if (!found) return 0.0;
  order = int_digits > 0 ? int_digits : -leading_frac_zeros;
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return order + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(text) { out_.reserve(text.size() / 6); }

  ParseResult<std::vector<Token>> run() {
    while (true) {
      if (auto err = skip_layout()) return std::unexpected(std::move(*err));
      if (p_ >= t_.size()) break;
      if (auto err = next()) return std::unexpected(std::move(*err));
    }
    return std::move(out_);
  }

 private:
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
  bool has(std::size_t i) const { return i < t_.size(); }

  void push(TokenKind kind, std::size_t s) { out_.push_back(Token{kind, {}, Span{s, p_}}); }

  std::optional<ParseError> skip_layout() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (is_layout(c)) {
        ++p_;
      } else if (c == '/' && at(p_ + 1) == '/') {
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
    if (auto c = decode(t_, p_)) len = c->len;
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
    if (is_digit(c)) return number(s);
    if (is_alpha(c) || c == '_') {
      while (p_ < t_.size() && is_word_char(t_[p_])) ++p_;
      std::string_view word = t_.substr(s, p_ - s);
      if (auto kw = keyword_kind(word)) {
        push(*kw, s);
      } else {
        out_.push_back(Token{TokenKind::Ident, std::string(word), Span{s, p_}});
      }
      return std::nullopt;
    }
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
      if (c != '\\') {
        copy_char(value);
        continue;
      }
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
    if (name.empty()) return parse_errors::empty_backtick_identifier(Span{s, p_});
    out_.push_back(Token{TokenKind::QuotedIdent, std::move(name), Span{s, p_}});
    return std::nullopt;
  }

  std::optional<ParseError> number(std::size_t s) {
    auto r = scan_number(t_, s);
    if (!r) return std::move(r.error());
    p_ = r->end;
    Token& tok = out_.emplace_back(Token{r->kind, {}, Span{s, p_}});
    if (r->kind == TokenKind::IntegerLiteral) {
      tok.payload.emplace<std::int64_t>(r->integer);
    } else {
      tok.payload.emplace<double>(r->floating);
    }
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<Token> out_;
};

}  // namespace

std::optional<char32_t> char_at(std::string_view text, std::size_t offset) {
  if (auto c = decode(text, offset)) return c->cp;
  return std::nullopt;
}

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
    if (p + 1 < t.size() && t[p] == '.' && is_digit(t[p + 1])) {
      ++p;
      digits();
      is_float = true;
    }
  }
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
    if (ec == std::errc::result_out_of_range) out.floating = out_of_range_float(text);
    (void)ptr;
  } else {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out.integer);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::unexpected(parse_errors::integer_overflow(text, Span{s, p}));
    }
  }
  return out;
}

ParseResult<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace velkor::query::lexer
