// Conversions: tostring, tointeger, tofloat, toboolean.
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/ascii.h"
#include "platform/text/float_text.h"
#include "platform/text/white_space.h"
#include "query/exec/expr/operators.h"
#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more decimal digits, nothing else; none when the text does not
// read so or the number does not fit in 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// An optional sign, digits with an optional point (at least one digit), an optional exponent;
// or inf, infinity, nan in any case. Rounded to nearest; magnitudes beyond the double range
// read as infinity, below it as zero.
std::optional<double> parse_float(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = platform::text::ascii_lower(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no "+" and no sign at all here; the sign is applied afterwards.
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = platform::text::decimal_text_overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

EvalResult to_string(RuntimeValue& v, const Call& call) {
  if (v.is_null()) return RuntimeValue();
  if (v.kind() == RuntimeValue::Kind::String) return std::move(v);  // this call's own copy
  // The text of a list or map is known only once made; it is of the order of the value's own
  // size, which was charged when the value was made.
  std::string text = value_to_string(v);
  if (auto ok = charge_text(text.size(), call); !ok) return std::unexpected(ok.error());
  return RuntimeValue(std::move(text));
}

EvalResult to_integer(RuntimeValue& v, const Call&) {
  switch (v.kind()) {
    case RuntimeValue::Kind::Bool:
      return RuntimeValue(std::int64_t{*v.get_if<bool>() ? 1 : 0});
    case RuntimeValue::Kind::Integer:
      return std::move(v);
    case RuntimeValue::Kind::Float: {
      const double d = *v.get_if<double>();
      if (std::isnan(d)) return RuntimeValue(std::int64_t{0});
      // Converting a double outside the 64-bit range is undefined: clamp first. 2^63 is exact.
      if (d >= 9223372036854775808.0) return RuntimeValue(std::numeric_limits<std::int64_t>::max());
      if (d <= -9223372036854775808.0) return RuntimeValue(std::numeric_limits<std::int64_t>::min());
      return RuntimeValue(static_cast<std::int64_t>(d));  // truncates toward zero
    }
    case RuntimeValue::Kind::String: {
      auto i = parse_integer(platform::text::trim_white_space(*v.get_if<std::string>()));
      if (!i) return RuntimeValue();
      return RuntimeValue(*i);
    }
    default:
      return RuntimeValue();
  }
}

EvalResult to_float(RuntimeValue& v, const Call&) {
  switch (v.kind()) {
    case RuntimeValue::Kind::Float:
      return std::move(v);
    case RuntimeValue::Kind::Integer:
      return RuntimeValue(static_cast<double>(*v.get_if<std::int64_t>()));
    case RuntimeValue::Kind::String: {
      auto d = parse_float(platform::text::trim_white_space(*v.get_if<std::string>()));
      if (!d) return RuntimeValue();
      return RuntimeValue(*d);
    }
    default:
      return RuntimeValue();
  }
}

EvalResult to_boolean(RuntimeValue& v, const Call&) {
  switch (v.kind()) {
    case RuntimeValue::Kind::Bool:
      return std::move(v);
    case RuntimeValue::Kind::Integer: {
      const std::int64_t i = *v.get_if<std::int64_t>();
      if (i == 0) return RuntimeValue(false);
      if (i == 1) return RuntimeValue(true);
      return RuntimeValue();
    }
    case RuntimeValue::Kind::String: {
      const std::string word = platform::text::ascii_lower(platform::text::trim_white_space(*v.get_if<std::string>()));
      if (word == "true") return RuntimeValue(true);
      if (word == "false") return RuntimeValue(false);
      return RuntimeValue();
    }
    default:
      return RuntimeValue();
  }
}

}  // namespace velkor::query::expr::fn
