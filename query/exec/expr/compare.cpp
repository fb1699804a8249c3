// The language's ordering and equality, shared by the comparison operators, IN, CASE, ORDER BY
// and the aggregates.
#include <cmath>

#include "query/exec/expr/evaluate.h"

namespace velkor::query::expr {
namespace {

std::partial_ordering compare_doubles(double a, double b) {
  // IEEE: any NaN is unordered.
  return a <=> b;
}

}  // namespace

std::partial_ordering compare_values(const RuntimeValue& a, const RuntimeValue& b) {
  using K = RuntimeValue::Kind;
  const K ka = a.kind(), kb = b.kind();
  if (ka == K::Integer && kb == K::Integer) return *a.get_if<std::int64_t>() <=> *b.get_if<std::int64_t>();
  if ((ka == K::Integer || ka == K::Float) && (kb == K::Integer || kb == K::Float)) {
    double x = ka == K::Integer ? static_cast<double>(*a.get_if<std::int64_t>()) : *a.get_if<double>();
    double y = kb == K::Integer ? static_cast<double>(*b.get_if<std::int64_t>()) : *b.get_if<double>();
    return compare_doubles(x, y);
  }
  if (ka != kb) return std::partial_ordering::unordered;
  switch (ka) {
    case K::Bool:
      return *a.get_if<bool>() <=> *b.get_if<bool>();
    case K::String:
      // std::string compares bytes as unsigned chars; a proper prefix comes first.
      return a.get_if<std::string>()->compare(*b.get_if<std::string>()) <=> 0;
    case K::Date:
      return a.get_if<core::Date>()->days <=> b.get_if<core::Date>()->days;
    case K::DateTime:
      return a.get_if<core::DateTime>()->micros <=> b.get_if<core::DateTime>()->micros;
    default:
      return std::partial_ordering::unordered;
  }
}

bool values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  using K = RuntimeValue::Kind;
  const K ka = a.kind(), kb = b.kind();
  if (ka == K::Null || kb == K::Null) return false;
  if ((ka == K::Integer && kb == K::Float) || (ka == K::Float && kb == K::Integer)) {
    double x = ka == K::Integer ? static_cast<double>(*a.get_if<std::int64_t>()) : *a.get_if<double>();
    double y = kb == K::Integer ? static_cast<double>(*b.get_if<std::int64_t>()) : *b.get_if<double>();
    return x == y;
  }
  if (ka != kb) return false;
  switch (ka) {
    case K::Bool:
    case K::Integer:
    case K::Float:
    case K::String:
    case K::Date:
    case K::DateTime:
    case K::List:
    case K::Map:
      return a == b;  // structural equality: IEEE for floats, elementwise for lists and maps
    case K::Node:
      return a.as_node()->id == b.as_node()->id;
    case K::Rel: {
      const RelValue& x = *a.as_rel();
      const RelValue& y = *b.as_rel();
      return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
    }
    default:
      return false;  // Bytes, Vector, Path: never equal at the top level
  }
}

}  // namespace velkor::query::expr
