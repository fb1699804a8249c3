#include "platform/text/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velkor::platform::text {

namespace {

// Parses the output of std::to_chars(..., scientific) without precision, which is the shortest
// round-trip representation: "-d.ddde+XX".
template <typename F>
ShortestDigits shortest_digits_of(F value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  if (value == 0) {
    out.digits = "0";
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), out.exponent);
  return out;
}

// Plain decimal from digits: an integral value gets ".0", a value below 1 "0.000ddd".
std::string fixed_text(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  int e = d.exponent;
  if (e >= n - 1) {
    out += d.digits;
    out.append(static_cast<size_t>(e - n + 1), '0');
    out += ".0";
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += d.digits;
  } else {
    out += d.digits.substr(0, static_cast<size_t>(e + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(e + 1));
  }
  return out;
}

std::string scientific_text(const ShortestDigits& d, bool plus_sign) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(std::abs(d.exponent));
  return out;
}

template <typename F>
std::string debug_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  ShortestDigits d = shortest_digits_of(value);
  F mag = std::fabs(value);
  bool sci = mag >= static_cast<F>(1e16) || (mag != 0 && mag < static_cast<F>(1e-4));
  return sci ? scientific_text(d, false) : fixed_text(d);
}

template <typename F>
std::string json_text(F value, int min_fixed, int max_fixed) {
  if (!std::isfinite(value)) return "null";
  ShortestDigits d = shortest_digits_of(value);
  if (value == 0 || (d.exponent >= min_fixed && d.exponent <= max_fixed)) return fixed_text(d);
  return scientific_text(d, true);
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }

std::string float_debug_text(double value) { return debug_text(value); }
std::string float_debug_text(float value) { return debug_text(value); }

std::string float_json_text(double value) { return json_text(value, -5, 15); }
std::string float_json_text(float value) { return json_text(value, -6, 12); }

}  // namespace velkor::platform::text
