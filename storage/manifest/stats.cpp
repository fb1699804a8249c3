// Statistic values and their short bounds. A statistic must never exclude a value the table
// holds, so a long text or byte string is cut to a prefix for the minimum (a prefix is never
// greater) and raised past every string with that prefix for the maximum; when no such short
// upper bound exists the maximum is left unknown. Floats that are not finite are refused as
// statistics, since they would make every comparison against them meaningless.
#include "storage/manifest/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/text/utf8.h"

namespace velkor::storage {

StatScalar StatScalar::boolean(bool v) { return StatScalar(Tagged<Kind::Bool, bool>{v}); }
StatScalar StatScalar::int32(int32_t v) { return StatScalar(Tagged<Kind::Int32, int32_t>{v}); }
StatScalar StatScalar::int64(int64_t v) { return StatScalar(Tagged<Kind::Int64, int64_t>{v}); }
std::optional<StatScalar> StatScalar::float32(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  return StatScalar(Tagged<Kind::Float32, float>{v});
}
std::optional<StatScalar> StatScalar::float64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return StatScalar(Tagged<Kind::Float64, double>{v});
}
StatScalar StatScalar::utf8(std::string v) { return StatScalar(Tagged<Kind::Utf8, std::string>{std::move(v)}); }
StatScalar StatScalar::large_utf8(std::string v) {
  return StatScalar(Tagged<Kind::LargeUtf8, std::string>{std::move(v)});
}
StatScalar StatScalar::binary(std::vector<uint8_t> v) {
  return StatScalar(Tagged<Kind::Binary, std::vector<uint8_t>>{std::move(v)});
}
StatScalar StatScalar::date32(int32_t days) { return StatScalar(Tagged<Kind::Date32, int32_t>{days}); }
StatScalar StatScalar::timestamp_micros_utc(int64_t micros) {
  return StatScalar(Tagged<Kind::TimestampMicrosUtc, int64_t>{micros});
}

bool StatScalar::as_bool() const { return std::get<0>(v_).value; }

int32_t StatScalar::as_i32() const {
  if (kind() == Kind::Date32) return std::get<static_cast<size_t>(Kind::Date32)>(v_).value;
  return std::get<static_cast<size_t>(Kind::Int32)>(v_).value;
}

int64_t StatScalar::as_i64() const {
  if (kind() == Kind::TimestampMicrosUtc) return std::get<static_cast<size_t>(Kind::TimestampMicrosUtc)>(v_).value;
  return std::get<static_cast<size_t>(Kind::Int64)>(v_).value;
}

float StatScalar::as_f32() const { return std::get<static_cast<size_t>(Kind::Float32)>(v_).value; }
double StatScalar::as_f64() const { return std::get<static_cast<size_t>(Kind::Float64)>(v_).value; }

std::string_view StatScalar::as_bytes() const {
  switch (kind()) {
    case Kind::Utf8: return std::get<static_cast<size_t>(Kind::Utf8)>(v_).value;
    case Kind::LargeUtf8: return std::get<static_cast<size_t>(Kind::LargeUtf8)>(v_).value;
    default: {
      const auto& b = std::get<static_cast<size_t>(Kind::Binary)>(v_).value;
      return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
  }
}

bool StatScalar::less_than(const StatScalar& a, const StatScalar& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Bool: return !a.as_bool() && b.as_bool();
    case Kind::Int32:
    case Kind::Date32: return a.as_i32() < b.as_i32();
    case Kind::Int64:
    case Kind::TimestampMicrosUtc: return a.as_i64() < b.as_i64();
    // IEEE comparison: false whenever either side is NaN, and -0.0 == 0.0.
    case Kind::Float32: return a.as_f32() < b.as_f32();
    case Kind::Float64: return a.as_f64() < b.as_f64();
    case Kind::Utf8:
    case Kind::LargeUtf8:
    case Kind::Binary: {
      std::string_view x = a.as_bytes(), y = b.as_bytes();
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<uint8_t>(p) < static_cast<uint8_t>(q);
      });
    }
  }
  return false;
}

namespace {

// The byte length of the longest prefix of `text` that ends at a character boundary, holds
// only well-formed characters and is at most `limit` bytes long.
size_t text_prefix_length(std::string_view text, size_t limit) {
  size_t at = 0;
  while (at < text.size()) {
    platform::text::Utf8Char c = platform::text::decode_utf8(text.substr(at));
    if (!c.valid || at + c.length > limit) break;
    at += c.length;
  }
  return at;
}

// The shortest text after every text that starts with `prefix`: the last character below
// U+10FFFF raised by one (past the surrogates), the rest dropped; none if there is no such one.
std::optional<std::string> raise_text(std::string_view prefix) {
  std::vector<std::pair<size_t, char32_t>> chars;  // start, code point
  for (size_t at = 0; at < prefix.size();) {
    platform::text::Utf8Char c = platform::text::decode_utf8(prefix.substr(at));
    chars.emplace_back(at, c.code_point);
    at += c.length;
  }
  for (size_t i = chars.size(); i-- > 0;) {
    char32_t c = chars[i].second;
    if (c >= 0x10FFFF) continue;
    c = c == 0xD7FF ? 0xE000 : c + 1;
    std::string out(prefix.substr(0, chars[i].first));
    platform::text::append_utf8(out, c);
    return out;
  }
  return std::nullopt;
}

// The same for byte strings: the last byte below 0xFF raised by one.
std::optional<std::vector<uint8_t>> raise_bytes(std::string_view prefix) {
  for (size_t i = prefix.size(); i-- > 0;) {
    auto b = static_cast<uint8_t>(prefix[i]);
    if (b == 0xFF) continue;
    std::vector<uint8_t> out(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(static_cast<uint8_t>(b + 1));
    return out;
  }
  return std::nullopt;
}

StatScalar same_kind_text(StatScalar::Kind kind, std::string text) {
  return kind == StatScalar::Kind::Utf8 ? StatScalar::utf8(std::move(text)) : StatScalar::large_utf8(std::move(text));
}

}  // namespace

StatScalar StatScalar::lower_bound(StatScalar v) {
  switch (v.kind()) {
    case Kind::Utf8:
    case Kind::LargeUtf8: {
      std::string_view text = v.as_bytes();
      if (text.size() <= kMaxBoundBytes) return v;
      return same_kind_text(v.kind(), std::string(text.substr(0, text_prefix_length(text, kMaxBoundBytes))));
    }
    case Kind::Binary: {
      std::string_view bytes = v.as_bytes();
      if (bytes.size() <= kMaxBoundBytes) return v;
      return binary(std::vector<uint8_t>(bytes.begin(), bytes.begin() + kMaxBoundBytes));
    }
    default: return v;
  }
}

std::optional<StatScalar> StatScalar::upper_bound(StatScalar v) {
  switch (v.kind()) {
    case Kind::Utf8:
    case Kind::LargeUtf8: {
      std::string_view text = v.as_bytes();
      if (text.size() <= kMaxBoundBytes) return v;
      // Three bytes of room: the raised character may need more bytes than the one it replaces.
      auto raised = raise_text(text.substr(0, text_prefix_length(text, kMaxBoundBytes - 3)));
      if (!raised) return std::nullopt;
      return same_kind_text(v.kind(), std::move(*raised));
    }
    case Kind::Binary: {
      std::string_view bytes = v.as_bytes();
      if (bytes.size() <= kMaxBoundBytes) return v;
      auto raised = raise_bytes(bytes.substr(0, kMaxBoundBytes));
      if (!raised) return std::nullopt;
      return binary(std::move(*raised));
    }
    default: return v;
  }
}

void DegreeHistogram::add_key(uint64_t degree) {
  if (degree == 0) return;  // every key has at least one partner
  size_t bucket = static_cast<size_t>(std::bit_width(degree) - 1);
  if (counts[bucket] != std::numeric_limits<uint32_t>::max()) ++counts[bucket];
  max_degree = std::max(max_degree, degree);
  sum_degree = sum_degree > std::numeric_limits<uint64_t>::max() - degree ? std::numeric_limits<uint64_t>::max()
                                                                         : sum_degree + degree;
}

}  // namespace velkor::storage
