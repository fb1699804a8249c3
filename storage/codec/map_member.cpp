// The member scan: a byte walk over one JSON object that keeps no values. Every rule below is a
// subset of the JSON reader's: whatever the walk cannot vouch for ends it with `Unsure`, never
// with an answer of its own.
#include "storage/codec/map_member.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/reader.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"
#include "storage/codec/tagged_value.h"

namespace velkor::storage::property_json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a string byte needs no look: printable ASCII other than the quote and the backslash.
bool is_plain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// The first byte at or after `p` inside a string that is not plain (a quote, a backslash, a
// control byte or a byte of a multi-byte character), or `end`. Most of a property map is such
// runs, so they are passed over sixteen bytes at a time where the processor allows it.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes from 0x80 up are negative, so "below the space" takes them too.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && is_plain(*p)) ++p;
  return p;
}

class Walk {
 public:
  explicit Walk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* at() const { return p_; }
  bool done() const { return p_ == end_; }
  bool next_is(char c) const { return p_ != end_ && *p_ == c; }
  void step() { ++p_; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // A string starting at its opening quote; `escaped` (when given) learns whether it held an
  // escape. Refuses what the reader refuses, and escapes of surrogates (their pairing rules are
  // left to the reader).
  bool string(bool* escaped) {
    ++p_;
    while (true) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const platform::text::Utf8Char ch = platform::text::decode_utf8(std::string_view(p_, end_ - p_));
        if (!ch.valid) return false;
        p_ += ch.length;
        continue;
      }
      ++p_;
      if (c != '\\') continue;
      if (escaped) *escaped = true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = platform::text::hex_digit_value(*p_++);
            if (d < 0) return false;
            cp = cp << 4 | static_cast<uint32_t>(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // A number in JSON syntax whose value the reader takes: an integer literal always (as an
  // integer, or beyond 64 bits as a float), any other literal when it reads as a finite double
  // without underflow.
  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return false;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integer && p_ - start <= 20) return true;
    double d = 0;
    const auto [q, ec] = std::from_chars(start, p_, d);
    return ec == std::errc() && q == p_ && std::isfinite(d);
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // One value; `depth` counts the containers open around it.
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(nullptr);
      case '{': return container(depth + 1, '}');
      case '[': return container(depth + 1, ']');
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return (*p_ == '-' || is_digit(*p_)) && number();
    }
  }

  // An array or object starting at its opening bracket, itself at nesting `depth`.
  bool container(int depth, char close) {
    if (depth > kMaxScanDepth) return false;
    ++p_;
    skip_ws();
    if (next_is(close)) {
      ++p_;
      return true;
    }
    while (true) {
      if (close == '}') {
        if (!next_is('"') || !string(nullptr)) return false;
        skip_ws();
        if (!next_is(':')) return false;
        ++p_;
        skip_ws();
      }
      if (!value(depth)) return false;
      skip_ws();
      if (next_is(',')) {
        ++p_;
        skip_ws();
        continue;
      }
      if (!next_is(close)) return false;
      ++p_;
      return true;
    }
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

MapMember find_map_member(std::string_view text, std::string_view name) {
  constexpr MapMember unsure{MapMember::Kind::Unsure, {}};
  Walk w(text);
  w.skip_ws();
  if (!w.next_is('{')) return unsure;
  w.step();
  w.skip_ws();
  MapMember out{MapMember::Kind::Absent, {}};
  if (w.next_is('}')) {
    w.step();
  } else {
    while (true) {
      if (!w.next_is('"')) return unsure;
      const char* key = w.at() + 1;
      bool escaped = false;
      if (!w.string(&escaped) || escaped) return unsure;
      const std::string_view member(key, static_cast<size_t>(w.at() - 1 - key));
      w.skip_ws();
      if (!w.next_is(':')) return unsure;
      w.step();
      w.skip_ws();
      const char* value = w.at();
      if (!w.value(1)) return unsure;
      if (member == name) {
        // The reader decodes every member of the name, not only the last kept one: a repeated
        // name is left to it.
        if (out.kind == MapMember::Kind::Found) return unsure;
        out = MapMember{MapMember::Kind::Found, std::string_view(value, static_cast<size_t>(w.at() - value))};
      }
      w.skip_ws();
      if (w.next_is(',')) {
        w.step();
        w.skip_ws();
        continue;
      }
      if (!w.next_is('}')) return unsure;
      w.step();
      break;
    }
  }
  w.skip_ws();
  if (!w.done()) return unsure;
  return out;
}

std::optional<core::PropertyValue> found_number(const MapMember& member) {
  if (member.kind != MapMember::Kind::Found || member.value.empty()) return std::nullopt;
  // A found value is well-formed and in the reader's range, so a number is one whole literal.
  if (member.value.front() != '-' && !is_digit(member.value.front())) return std::nullopt;
  const std::optional<platform::json::Number> n = platform::json::number_from_literal(member.value);
  if (!n) return std::nullopt;
  return number_value(*n);
}

}  // namespace velkor::storage::property_json
