// Vector functions: vector, dot_product, cosine_similarity, euclidean_distance. Elements are
// 32-bit floats; the arithmetic runs in 64-bit floats, sums starting from -0.0.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "query/exec/functions/families.h"

namespace velkor::query::expr {
namespace {

// The nearest 32-bit float, with IEEE rounding at the ends of the range (a plain conversion of
// a double beyond the float range is undefined).
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp: rounds to inf
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  const float inf = std::numeric_limits<float>::infinity();
  if (std::fabs(d) >= kOverflow) return d < 0 ? -inf : inf;
  return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
}

// The list's numbers as the nearest 32-bit floats, or the index and kind of the first element
// that is not a number.
std::expected<FloatVector, std::pair<std::size_t, std::string_view>> numbers_of(const ValueList& l) {
  FloatVector out;
  out.reserve(l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (const auto* n = l[i].get_if<std::int64_t>()) {
      out.push_back(static_cast<float>(*n));  // nearest, always in range
    } else if (const auto* d = l[i].get_if<double>()) {
      out.push_back(to_f32(*d));
    } else {
      return std::unexpected(std::pair{i, l[i].type_name()});
    }
  }
  return out;
}

}  // namespace

std::expected<std::optional<FloatVector>, ExecError> vector_arg(const RuntimeValue& v, std::string_view name,
                                                                Span span) {
  if (v.is_null()) return std::nullopt;
  if (const FloatVector* vec = v.get_if<FloatVector>()) return *vec;
  if (const ValueList* l = v.get_if<ValueList>()) {
    auto nums = numbers_of(*l);
    if (!nums) {
      return std::unexpected(ExecError::eval(
          fmt::format("{}: vector elements must be numeric; got {} at index {}", name, nums.error().second,
                      nums.error().first),
          span));
    }
    return std::move(*nums);
  }
  return std::unexpected(ExecError::eval(fmt::format("{} requires vectors; got {}", name, v.type_name()), span));
}

namespace fn {
namespace {

enum class Measure { Dot, Cosine, Euclidean };

EvalResult measure(Args& args, const Call& call, Measure m) {
  if (args.size() != 2) return std::unexpected(call.error(fmt::format("`{}` expects exactly 2 vectors", call.name)));
  auto a = vector_arg(args[0], call.name, call.span);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!*a) return RuntimeValue();
  auto b = vector_arg(args[1], call.name, call.span);
  if (!b) return std::unexpected(std::move(b.error()));
  if (!*b) return RuntimeValue();
  const FloatVector& x = **a;
  const FloatVector& y = **b;
  if (x.size() != y.size()) {
    return std::unexpected(call.error(
        fmt::format("{}: vectors must have the same dimension ({} vs {})", call.name, x.size(), y.size())));
  }
  double dot = -0.0, xx = -0.0, yy = -0.0, dist = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double p = x[i], q = y[i];
    dot += p * q;
    xx += p * p;
    yy += q * q;
    dist += (p - q) * (p - q);
  }
  switch (m) {
    case Measure::Dot:
      return RuntimeValue(dot);
    case Measure::Euclidean:
      return RuntimeValue(std::sqrt(dist));
    case Measure::Cosine:
      if (xx == 0 || yy == 0) return RuntimeValue();
      return RuntimeValue(dot / (std::sqrt(xx) * std::sqrt(yy)));
  }
  return RuntimeValue();
}

}  // namespace

EvalResult vector(RuntimeValue& v, const Call& call) {
  if (v.is_null()) return RuntimeValue();
  if (v.kind() == RuntimeValue::Kind::Vector) return std::move(v);
  const ValueList* l = v.get_if<ValueList>();
  if (l == nullptr) {
    return std::unexpected(call.error(fmt::format("vector() requires a list of numbers; got {}", v.type_name())));
  }
  auto nums = numbers_of(*l);
  if (!nums) {
    return std::unexpected(call.error(fmt::format("vector() requires numeric elements; got {} at index {}",
                                                  nums.error().second, nums.error().first)));
  }
  return RuntimeValue(std::move(*nums));
}

EvalResult dot_product(Args& args, const Call& call) { return measure(args, call, Measure::Dot); }
EvalResult cosine_similarity(Args& args, const Call& call) { return measure(args, call, Measure::Cosine); }
EvalResult euclidean_distance(Args& args, const Call& call) { return measure(args, call, Measure::Euclidean); }

}  // namespace fn
}  // namespace velkor::query::expr
