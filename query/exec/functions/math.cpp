// Numeric functions: abs, sign, ceil, floor, round, sqrt.
#include <cmath>

#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {

// Keeps the argument's kind, integer or float; other kinds give NULL. The integer is negated as
// unsigned because negating the least one as signed would be undefined.
EvalResult abs(RuntimeValue& v, const Call&) {
  if (const auto* i = v.get_if<std::int64_t>()) {
    // Wrapping: the least integer stays itself.
    std::uint64_t u = *i < 0 ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    return RuntimeValue(static_cast<std::int64_t>(u));
  }
  if (const auto* d = v.get_if<double>()) return RuntimeValue(std::fabs(*d));
  return RuntimeValue();
}

// The result is an integer for floats too: sign(-2.5) is the integer -1.
EvalResult sign(RuntimeValue& v, const Call&) {
  if (const auto* i = v.get_if<std::int64_t>()) {
    return RuntimeValue(std::int64_t{*i > 0 ? 1 : *i < 0 ? -1 : 0});
  }
  if (const auto* d = v.get_if<double>()) {
    return RuntimeValue(std::int64_t{*d > 0 ? 1 : *d < 0 ? -1 : 0});  // zeros and NaN give 0
  }
  return RuntimeValue();
}

namespace {

// Shared by ceil, floor and round. An integer skips the rounding but still comes back as a float,
// so 3 gives 3.0 and magnitudes above 2^53 may lose their low digits. Other kinds give NULL.
template <class Round>
EvalResult rounding(const RuntimeValue& v, Round round) {
  if (const auto* i = v.get_if<std::int64_t>()) return RuntimeValue(static_cast<double>(*i));
  if (const auto* d = v.get_if<double>()) return RuntimeValue(round(*d));
  return RuntimeValue();
}

}  // namespace

// The lambda is needed because std::ceil is overloaded and its bare name could not be deduced as
// Round.
EvalResult ceil(RuntimeValue& v, const Call&) {
  return rounding(v, [](double d) { return std::ceil(d); });
}
EvalResult floor(RuntimeValue& v, const Call&) {
  return rounding(v, [](double d) { return std::floor(d); });
}
// 2.5 gives 3.0 and -2.5 gives -3.0.
EvalResult round(RuntimeValue& v, const Call&) {
  return rounding(v, [](double d) { return std::round(d); });  // halves away from zero
}

// A negative number gives NaN, neither an error nor NULL; an integer is converted first, so 9
// gives 3.0.
EvalResult sqrt(RuntimeValue& v, const Call&) {
  if (const auto* i = v.get_if<std::int64_t>()) return RuntimeValue(std::sqrt(static_cast<double>(*i)));
  if (const auto* d = v.get_if<double>()) return RuntimeValue(std::sqrt(*d));
  return RuntimeValue();
}

}  // namespace velkor::query::expr::fn
