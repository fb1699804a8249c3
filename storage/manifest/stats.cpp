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

#include "platform/text/string_bounds.h"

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

// A statistic of a text or byte string kind holding `bytes`.
StatScalar of_kind(StatScalar::Kind kind, std::string_view bytes) {
  switch (kind) {
    case StatScalar::Kind::Utf8: return StatScalar::utf8(std::string(bytes));
    case StatScalar::Kind::LargeUtf8: return StatScalar::large_utf8(std::string(bytes));
    default: return StatScalar::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
}

platform::text::BoundForm bound_form(StatScalar::Kind kind) {
  return kind == StatScalar::Kind::Binary ? platform::text::BoundForm::Bytes : platform::text::BoundForm::Utf8;
}

bool has_bytes(StatScalar::Kind kind) {
  return kind == StatScalar::Kind::Utf8 || kind == StatScalar::Kind::LargeUtf8 || kind == StatScalar::Kind::Binary;
}

}  // namespace

StatScalar StatScalar::lower_bound(Kind kind, std::string_view bytes) {
  return of_kind(kind, platform::text::lower_bound_prefix(bytes, kMaxBoundBytes, bound_form(kind)));
}

std::optional<StatScalar> StatScalar::upper_bound(Kind kind, std::string_view bytes) {
  auto raised = platform::text::upper_bound_prefix(bytes, kMaxBoundBytes, bound_form(kind));
  if (!raised) return std::nullopt;
  return of_kind(kind, *raised);
}

StatScalar StatScalar::lower_bound(StatScalar v) {
  if (!has_bytes(v.kind()) || v.as_bytes().size() <= kMaxBoundBytes) return v;
  return lower_bound(v.kind(), v.as_bytes());
}

std::optional<StatScalar> StatScalar::upper_bound(StatScalar v) {
  if (!has_bytes(v.kind()) || v.as_bytes().size() <= kMaxBoundBytes) return v;
  return upper_bound(v.kind(), v.as_bytes());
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
