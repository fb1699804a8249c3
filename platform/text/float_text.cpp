// Float texts built on the shortest round-trip digits that std::to_chars gives, so that every
// text reads back to the exact value and a 32-bit float prints its own digits, not those of its
// widening to 64 bits. The debug form and the JSON form only place those digits differently.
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

bool decimal_text_overflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  // Decimal order of the first significant digit: the number of integer digits from it on, or
  // minus the zeros between the point and it.
  int64_t int_digits = 0;
  int64_t leading_fraction_zeros = 0;
  bool seen_point = false;
  bool found = false;
  for (char c : mantissa) {
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) ++leading_fraction_zeros;
    } else {
      found = true;
      if (!seen_point) ++int_digits;
    }
  }
  if (!found) return false;  // all zeros
  int64_t order = int_digits > 0 ? int_digits : -leading_fraction_zeros;
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Far beyond any float's range already; stop growing so the sum cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

}  // namespace velkor::platform::text
