// The arithmetic operators, concatenation and the regular-expression match.
//
// Each takes two evaluated, non-NULL operands (the caller answers NULL for a NULL operand first)
// and the span of the binary expression, which every error carries. Integers are signed 64-bit
// and wrap around on overflow of "+", "-" and "*" (no error, no promotion to float); an integer
// meeting a float is converted to the nearest double first.
//
//   "+"  integers: wrapping sum; numbers: float sum; a string with any other value, in either
//        order: the texts joined (the other side through `value_to_string`); two lists: their
//        concatenation (both charged to the evaluation's budget).
//   "-", "*"  integers: wrapping; numbers: float.
//   "/"  integer 0 on the right: "integer division by zero", whatever the left; integers:
//        truncated quotient (the least integer / -1 wraps to itself); numbers: IEEE quotient.
//   "%"  integers: the remainder in [0, |b|) ("integer division by zero" for 0; any divisor,
//        the least integer included, is exact); numbers: fmod (sign of the left operand).
//   "^"  numbers: the float power.
//   "=~" two strings: whether the whole left string matches the pattern, else NULL; a pattern
//        that does not compile: "invalid regular expression `{}`: {}".
// Every other pair: "cannot apply `{}` between {} and {}" (operator, left kind, right kind).
#pragma once

#include <string>

#include "query/exec/expr/evaluate.h"

namespace velkor::query::expr {

EvalResult add(const RuntimeValue& l, const RuntimeValue& r, Span span, ValueBudget& budget);
EvalResult subtract(const RuntimeValue& l, const RuntimeValue& r, Span span);
EvalResult multiply(const RuntimeValue& l, const RuntimeValue& r, Span span);
EvalResult divide(const RuntimeValue& l, const RuntimeValue& r, Span span);
EvalResult remainder(const RuntimeValue& l, const RuntimeValue& r, Span span);
EvalResult power(const RuntimeValue& l, const RuntimeValue& r, Span span);
EvalResult regex_match(const RuntimeValue& l, const RuntimeValue& r, Span span,
                       const ExecContext& ctx);

// The text of a value inside a concatenation and of `tostring`: booleans and integers as
// written, floats in positional notation from their shortest digits ("1", "0.5", "-0", "NaN",
// "inf"), strings themselves, every other kind its debug text.
std::string value_to_string(const RuntimeValue& v);

// Integer arithmetic on the two's-complement wrap-around (computed unsigned, never undefined).
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace velkor::query::expr
