// Text forms of floating-point numbers built on their shortest round-trip digits.
//
// Every form here starts from the shortest decimal digit string d1...dn that reads back to the
// same value (ties broken towards the exact value), and the decimal exponent E of d1, so a
// 32-bit float prints its own digits (0.1f is "0.1", not the digits of its widening).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::platform::text {

struct ShortestDigits {
  std::string digits;  // d1...dn, no leading or trailing zeros ("0" for zero)
  int exponent = 0;    // decimal exponent E of d1: value = 0.d1...dn * 10^(E+1)
  bool negative = false;
};

// Only for finite values.
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// The debug form: "NaN", "inf", "-inf"; scientific ("1e16", "1.5e-5") when |x| >= 1e16 or
// 0 < |x| < 1e-4; otherwise plain decimal with at least one digit after the point ("0.0",
// "-0.0", "123456.75").
std::string float_debug_text(double value);
std::string float_debug_text(float value);

// The JSON number form written by the engine: fixed notation for -5 <= E <= 15 (64-bit) or
// -6 <= E <= 12 (32-bit), otherwise "d1.d2...dne+E" / "e-E"; zero is "0.0" ("-0.0" when the
// sign bit is set). NaN and the infinities have no JSON number form: they give "null".
std::string float_json_text(double value);
std::string float_json_text(float value);

// For a decimal number text (an optional '-', digits with an optional fraction, an optional
// exponent) that std::from_chars reports as out of range for a 64-bit float: true when its
// magnitude is too large (it has no finite value), false when it is too small (it reads as
// zero). Decided from the position of the first significant digit and the exponent, not from
// the exponent's sign alone: 1000...0e-10 with hundreds of digits is still too large.
bool decimal_text_overflows(std::string_view text);

}  // namespace velkor::platform::text
