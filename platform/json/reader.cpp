// The JSON pull reader. It tracks line and column as it advances, so that every error names its
// position; nesting is counted against a budget, so that a deeply nested hostile text fails
// instead of exhausting the stack of a recursive caller; strings are checked for valid UTF-8 and
// escapes decoded strictly (paired surrogates only), so that every string it returns is
// well-formed text.
#include "platform/json/reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/text/debug_text.h"
#include "platform/text/float_text.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace velkor::platform::json {

namespace {

// Hands out a JSON text piece by piece: a caller asks `peek` what comes next, then calls the
// matching `read_` method, or `begin_array` or `begin_object` followed by `next_element` or
// `next_key` until these report the end. The methods share one cursor, moved by `advance`, and one
// `first_` flag that tells whether the current container still awaits its first entry. After each
// key or announced element the caller must read or skip exactly one value, and `finish` closes the
// run by refusing leftover text. Failures come back as a `JsonError` inside `Result`.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Compares directly because `std::isdigit` is undefined for negative `char` values, which bytes
// from 0x80 up can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads the member that `kind` selects. The wording is made to fit into `invalid_type`, as in
// "invalid type: integer `12`, expected a string".
std::string Number::describe() const {
  switch (kind) {
    case Kind::PosInt: return fmt::format("integer `{}`", u);
    case Kind::NegInt: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", text::float_debug_text(f));
  }
  return {};
}

// Must not be called at the end of the text, as it reads the current byte unchecked. `column_`
// counts the bytes consumed since the last newline, not characters, so a two-byte UTF-8 character
// moves it by 2.
void Reader::advance() {
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

void Reader::skip_whitespace() {
  while (!at_end() && is_ws(cur())) advance();
}

// Places the error at the last consumed byte, since `column_` has already counted it.
JsonError Reader::error(std::string message) const { return JsonError{std::move(message), line_, column_}; }

// Places the error at the next, unread byte: with `column_` at 3, the offending byte is in column
// 4. At the end of the text or of a line there is no such byte to point at, so the last consumed
// position is kept.
JsonError Reader::peek_error(std::string message) const {
  if (at_end() || cur() == '\n') return error(std::move(message));
  return JsonError{std::move(message), line_, column_ + 1};
}

// For a value that was read without error but is refused for its content. Call it straight after
// reading, while the cursor still stands at the value's end.
JsonError Reader::invalid_value(std::string_view found, std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", found, expected));
}

// Consumes a scalar in order to quote it, so the error points at its end; if the scalar is itself
// malformed, that fault is returned instead. The `read_` methods call this and it calls them back,
// which ends because `peek` picks a method by the very first byte that method accepts. Keep the
// two choices in step, or the calls recurse without end.
JsonError Reader::invalid_type(std::string_view expected) {
  std::string found;
  auto kind = peek();
  if (!kind) return kind.error();
  switch (*kind) {
    case ValueKind::Null: {
      if (auto r = read_null(); !r) return r.error();
      found = "null";
      break;
    }
    case ValueKind::Bool: {
      auto b = read_bool();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case ValueKind::Number: {
      auto n = read_number();
      if (!n) return n.error();
      found = n->describe();
      break;
    }
    case ValueKind::String: {
      auto s = read_string();
      if (!s) return s.error();
      found = "string " + text::quoted_debug_text(*s);
      break;
    }
    // Containers are named but not entered, so the cursor stays before the bracket.
    case ValueKind::Array: found = "sequence"; break;
    case ValueKind::Object: found = "map"; break;
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Judges by the first byte alone and consumes nothing but whitespace, so it may be repeated. The
// rest is left to the matching `read_` method: `tru` still counts as a boolean here.
Result<ValueKind> Reader::peek() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  switch (cur()) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default:
      if (cur() == '-' || is_digit(cur())) return ValueKind::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

// Runs after the opening bracket has been consumed. With a budget of 3, two nested containers open
// and the third fails.
Result<void> Reader::enter() {
  // A budget of n admits n - 1 open containers; a budget of 0 admits none (it must not wrap).
  if (remaining_depth_ <= 1) return std::unexpected(error("recursion limit exceeded"));
  --remaining_depth_;
  first_ = true;
  return {};
}

Result<void> Reader::begin_object() {
  skip_whitespace();
  // At the end of the text this yields the EOF error, because `invalid_type` starts with `peek`.
  if (at_end() || cur() != '{') return std::unexpected(invalid_type("a map"));
  advance();
  return enter();
}

// Returns the key with its colon consumed, or `nullopt` once the closing brace is consumed.
// Duplicate keys are returned as they come; noticing them is up to the caller.
Result<std::optional<std::string>> Reader::next_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  if (cur() == '}') {
    advance();
    // Gives back the level that `enter` took.
    ++remaining_depth_;
    // One flag serves all levels because a container that has just closed was itself an entry of
    // its parent. In `[{},2]` the flag is false after `}`, so the comma before 2 is demanded.
    first_ = false;
    return std::nullopt;
  }
  if (!first_) {
    if (cur() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    advance();
    skip_whitespace();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (cur() == '}') return std::unexpected(peek_error("trailing comma"));
  }
  first_ = false;
  // Checked before `read_string`, which would otherwise report a wrong type and not a bad key.
  if (cur() != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  skip_whitespace();
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  if (cur() != ':') return std::unexpected(peek_error("expected `:`"));
  advance();
  return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::begin_array() {
  skip_whitespace();
  if (at_end() || cur() != '[') return std::unexpected(invalid_type("a sequence"));
  advance();
  return enter();
}

// Returns true with the cursor before the element and any separating comma consumed. It does not
// look at the element: for `[,` it returns true, and the following read fails with "expected
// value".
Result<bool> Reader::next_element() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error("EOF while parsing a list"));
  if (cur() == ']') {
    advance();
    ++remaining_depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (cur() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    advance();
    skip_whitespace();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (cur() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  first_ = false;
  return true;
}

// Stops at the last letter without looking further. In `nullx` the `x` is caught by the next call
// that expects a comma, a bracket or the end.
Result<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (cur() != c) return std::unexpected(peek_error("expected ident"));
    advance();
  }
  return {};
}

Result<void> Reader::read_null() {
  skip_whitespace();
  if (at_end() || cur() != 'n') return std::unexpected(invalid_type("null"));
  return expect_literal("null");
}

Result<bool> Reader::read_bool() {
  skip_whitespace();
  if (!at_end() && cur() == 't') {
    if (auto r = expect_literal("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (!at_end() && cur() == 'f') {
    if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

Result<uint32_t> Reader::read_hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    char c = cur();
    const int d = text::hex_digit_value(c);
    if (d < 0) return std::unexpected(peek_error("invalid escape"));
    v = v << 4 | static_cast<uint32_t>(d);
    advance();
  }
  return v;
}

Result<std::string> Reader::read_string() {
  skip_whitespace();
  if (at_end() || cur() != '"') return std::unexpected(invalid_type("a string"));
  advance();
  std::string out;
  for (;;) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    char c = cur();
    auto byte = static_cast<uint8_t>(c);
    if (c == '"') {
      advance();
      return out;
    }
    // A raw newline is refused here too, so a string cannot run over a line end.
    if (byte < 0x20) return std::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (byte >= 0x80) {
      text::Utf8Char ch = text::decode_utf8(text_.substr(pos_));
      if (!ch.valid) return std::unexpected(peek_error("invalid unicode code point"));
      size_t n = ch.length;
      out.append(text_.substr(pos_, n));
      // Steps byte by byte so that `column_` stays a byte count.
      for (size_t i = 0; i < n; ++i) advance();
      continue;
    }
    if (c != '\\') {
      out += c;
      advance();
      continue;
    }
    advance();
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    char e = cur();
    // The letter is consumed before it is judged, so "invalid escape" points at the letter itself.
    advance();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = read_hex4();
        if (!hi) return std::unexpected(hi.error());
        uint32_t cp = *hi;
        // A low surrogate has no meaning without a high one before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end() || cur() != '\\') return std::unexpected(error("unexpected end of hex escape"));
          advance();
          if (at_end() || cur() != 'u') return std::unexpected(error("unexpected end of hex escape"));
          advance();
          auto lo = read_hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// The spelling picks the kind, not the value: `1` is an integer, `1.0` and `1e0` are floats. The
// end pointer of `from_chars` is not compared with the literal's end, so the caller must pass a
// complete JSON number, as `read_number` does.
std::optional<Number> number_from_literal(std::string_view lit) {
  const bool negative = !lit.empty() && lit.front() == '-';
  const bool is_float = lit.find_first_of(".eE") != std::string_view::npos;
  Number n;
  if (!is_float) {
    if (!negative) {
      // 18446744073709551615 still fits; one more is out of range and falls through to the float
      // conversion.
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n.u);
      if (ec == std::errc()) {
        n.kind = Number::Kind::PosInt;
        return n;
      }
    } else {
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n.i);
      if (ec == std::errc()) {
        n.kind = Number::Kind::NegInt;
        return n;
      }
    }
  }
  // A float literal, or an integer literal beyond the 64-bit ranges.
  n.kind = Number::Kind::Float;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n.f);
  // `from_chars` reports overflow and underflow with the same code and leaves `n.f` unset, so the
  // text has to tell them apart: `1e400` is refused, `-1e-400` becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero of the literal's sign; overflow has no value.
    if (text::decimal_text_overflows(lit)) return std::nullopt;
    n.f = negative ? -0.0 : 0.0;
    return n;
  }
  if (ec != std::errc() || std::isinf(n.f)) return std::nullopt;
  return n;
}

// Walks the JSON grammar before converting, because `from_chars` alone would accept spellings JSON
// forbids, such as `01` or `1.`.
Result<Number> Reader::read_number() {
  skip_whitespace();
  if (at_end() || !(cur() == '-' || is_digit(cur()))) return std::unexpected(invalid_type("a number"));
  // Taken before the sign, so that the slice converted below includes it.
  size_t start = pos_;
  if (cur() == '-') advance();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (!is_digit(cur())) return std::unexpected(peek_error("invalid number"));
  // After a leading zero just a fraction, an exponent or the end of the number may follow.
  if (cur() == '0') {
    advance();
    if (!at_end() && is_digit(cur())) return std::unexpected(peek_error("invalid number"));
  } else {
    while (!at_end() && is_digit(cur())) advance();
  }
  if (!at_end() && cur() == '.') {
    advance();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(cur())) return std::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(cur())) advance();
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    advance();
    if (!at_end() && (cur() == '+' || cur() == '-')) advance();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(cur())) return std::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(cur())) advance();
  }
  std::optional<Number> n = number_from_literal(text_.substr(start, pos_ - start));
  if (!n) return std::unexpected(error("number out of range"));
  return *n;
}

// Runs the ordinary readers and drops their results, so a skipped value is checked as strictly as
// one that is read. The recursion is bounded by the depth budget in `enter`.
Result<void> Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null: return read_null();
    case ValueKind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case ValueKind::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case ValueKind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case ValueKind::Array: {
      if (auto r = begin_array(); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case ValueKind::Object: {
      if (auto r = begin_object(); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

// Call this after the top-level value; without it the `x` in `{} x` would go unnoticed.
Result<void> Reader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace velkor::platform::json
