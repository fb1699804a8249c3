// Minimum and maximum of a chunk's values in the column's sort order. Values are compared in their
// plain encoding, NaN is left out (it has no place in the order), and zeros are written with the
// signs the format asks for, so readers of any writer can use the bounds to skip row groups.
#include "platform/parquet/statistics.h"

#include <cmath>

#include "platform/text/string_bounds.h"

namespace velkor::platform::parquet {

namespace {

template <typename T>
T load(std::string_view s) {
  T v;
  std::memcpy(&v, s.data(), sizeof(T));
  return v;
}

template <typename T>
bool is_nan(std::string_view s) {
  return std::isnan(load<T>(s));
}

}  // namespace

bool stat_less(PhysicalType type, bool is_unsigned, std::string_view a, std::string_view b) {
  switch (type) {
    case PhysicalType::Boolean: return a[0] == 0 && b[0] != 0;
    case PhysicalType::Int32:
      return is_unsigned ? load<uint32_t>(a) < load<uint32_t>(b) : load<int32_t>(a) < load<int32_t>(b);
    case PhysicalType::Int64:
      return is_unsigned ? load<uint64_t>(a) < load<uint64_t>(b) : load<int64_t>(a) < load<int64_t>(b);
    case PhysicalType::Float: return load<float>(a) < load<float>(b);
    case PhysicalType::Double: return load<double>(a) < load<double>(b);
    default: {
      size_t n = std::min(a.size(), b.size());
      int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
      return c < 0 || (c == 0 && a.size() < b.size());
    }
  }
}

MinMax compute_min_max(const Values& values, bool is_unsigned, size_t bound_bytes, bool text) {
  MinMax out;
  std::optional<size_t> lo, hi;
  for (size_t i = 0; i < values.count; ++i) {
    std::string_view v = values.at(i);
    if (values.type == PhysicalType::Float && is_nan<float>(v)) continue;
    if (values.type == PhysicalType::Double && is_nan<double>(v)) continue;
    if (!lo || stat_less(values.type, is_unsigned, v, values.at(*lo))) lo = i;
    if (!hi || stat_less(values.type, is_unsigned, values.at(*hi), v)) hi = i;
  }
  if (!lo) return out;
  if (values.is_byte_array()) {
    // Only the bounds are copied, never a long value whole.
    const text::BoundForm form = text ? text::BoundForm::Utf8 : text::BoundForm::Bytes;
    std::string_view low = values.at(*lo), high = values.at(*hi);
    out.min = std::string(text::lower_bound_prefix(low, bound_bytes, form));
    out.max = text::upper_bound_prefix(high, bound_bytes, form);
    out.min_exact = low.size() <= bound_bytes;
    out.max_exact = high.size() <= bound_bytes;
    return out;
  }
  out.min = std::string(values.at(*lo));
  out.max = std::string(values.at(*hi));
  auto fix_zero = [&](std::string& s, bool negative) {
    if (values.type == PhysicalType::Float && load<float>(s) == 0.0f) {
      float z = negative ? -0.0f : 0.0f;
      std::memcpy(s.data(), &z, 4);
    } else if (values.type == PhysicalType::Double && load<double>(s) == 0.0) {
      double z = negative ? -0.0 : 0.0;
      std::memcpy(s.data(), &z, 8);
    }
  };
  fix_zero(*out.min, true);
  fix_zero(*out.max, false);
  return out;
}

}  // namespace velkor::platform::parquet
