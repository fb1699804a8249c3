// Splitting pushed-down predicates between storage and the walker. A predicate is handed to
// storage only in a form whose storage answer equals the language's (exact kinds, or the list of
// stored numbers that can equal a numeric operand); everything else is kept for the walker, and
// a storage test may keep extra rows but never drop one, so pushing a predicate down never
// changes the answer.
#include "query/exec/ops/scan_predicates.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>

#include "query/exec/expr/evaluate.h"

namespace velkor::query::ops {

namespace {

// Made at load, not at a first use that a fork could catch half-way in another thread.
const RuntimeValue kNull;

// The stored-value operand of a scalar whose storage test agrees with the language's.
std::optional<storage::StatScalar> exact_operand(const PlanScalar& s) {
  if (const bool* b = std::get_if<bool>(&s)) return storage::StatScalar::boolean(*b);
  if (const auto* t = std::get_if<std::string>(&s)) return storage::StatScalar::utf8(*t);
  return std::nullopt;
}

// Every stored number the language's `=` can find equal to a numeric scalar, as storage operands:
// storage compares a stored integer only with integer operands and a stored float only with
// float operands (IEEE, so -0.0 equals 0.0 and NaN nothing). The language compares an integer
// with a float as doubles, so an integer `i` can equal the stored float `double(i)`, and an
// integral float `f` the stored integer `f` alone while |f| < 2^53; above that many integers
// round to `f` and the candidates are not listed (none). A NaN or infinite operand is left to
// the executor too.
std::optional<std::vector<storage::StatScalar>> numeric_candidates(const PlanScalar& s) {
  if (const auto* i = std::get_if<std::int64_t>(&s)) {
    return std::vector{storage::StatScalar::int64(*i), *storage::StatScalar::float64(static_cast<double>(*i))};
  }
  const auto* f = std::get_if<double>(&s);
  if (f == nullptr || !std::isfinite(*f)) return std::nullopt;
  std::vector<storage::StatScalar> out{*storage::StatScalar::float64(*f)};
  if (std::trunc(*f) == *f) {
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (std::fabs(*f) >= kExactIntegers) return std::nullopt;
    out.push_back(storage::StatScalar::int64(static_cast<std::int64_t>(*f)));
  }
  return out;
}

// A predicate as storage applies it; `exact` when storage's test is the language's, otherwise
// storage only narrows the scan to candidates and the executor tests them again.
struct StoragePredicate {
  storage::ValuePredicate predicate;
  bool exact = true;
};

// A numeric range: storage keeps the stored numbers on the operand's side of it, an integer
// (stored or operand) taken as its nearest double. Rounding to the nearest double keeps the
// order, so every number the language finds below (above) the operand is kept, and a few
// beside it that the executor then drops; nothing but a number passes a range with a number.
std::optional<StoragePredicate> to_storage_range(const PropertyPredicate& p) {
  if (p.operands.size() != 1) return std::nullopt;
  double bound = 0;
  if (const auto* i = std::get_if<std::int64_t>(&p.operands[0])) {
    bound = static_cast<double>(*i);
  } else if (const auto* d = std::get_if<double>(&p.operands[0])) {
    bound = *d;
  } else {
    return std::nullopt;
  }
  const bool below = p.op == PredicateOp::Lt || p.op == PredicateOp::Le;
  auto predicate = below ? storage::ValuePredicate::number_at_most(p.property, bound)
                         : storage::ValuePredicate::number_at_least(p.property, bound);
  if (!predicate) return std::nullopt;  // a NaN or infinite operand is left to the executor
  return StoragePredicate{std::move(*predicate), false};
}

// Numeric equality and IN: storage keeps the nodes whose value is one of the candidates.
// Numeric ranges: to_storage_range.
std::optional<StoragePredicate> to_storage_numeric(const PropertyPredicate& p) {
  switch (p.op) {
    case PredicateOp::Lt:
    case PredicateOp::Le:
    case PredicateOp::Gt:
    case PredicateOp::Ge: return to_storage_range(p);
    default: break;
  }
  if (p.op != PredicateOp::Eq && p.op != PredicateOp::In) return std::nullopt;
  std::vector<storage::StatScalar> ops;
  for (const PlanScalar& s : p.operands) {
    if (auto o = exact_operand(s)) {
      ops.push_back(std::move(*o));
      continue;
    }
    auto c = numeric_candidates(s);
    if (!c) return std::nullopt;
    std::move(c->begin(), c->end(), std::back_inserter(ops));
  }
  return StoragePredicate{storage::ValuePredicate::in(p.property, std::move(ops)), false};
}

std::optional<StoragePredicate> to_storage(const PropertyPredicate& p) {
  using SP = storage::ValuePredicate;
  if (p.op == PredicateOp::IsNull) return StoragePredicate{SP::is_null(p.property)};
  if (p.op == PredicateOp::IsNotNull) return StoragePredicate{SP::is_not_null(p.property)};
  std::vector<storage::StatScalar> ops;
  for (const PlanScalar& s : p.operands) {
    auto o = exact_operand(s);
    if (!o) return to_storage_numeric(p);
    ops.push_back(std::move(*o));
  }
  if (p.op == PredicateOp::In) return StoragePredicate{SP::in(p.property, std::move(ops))};
  if (ops.size() != 1) return std::nullopt;
  switch (p.op) {
    case PredicateOp::Eq: return StoragePredicate{SP::eq(p.property, std::move(ops[0]))};
    case PredicateOp::Lt: return StoragePredicate{SP::lt(p.property, std::move(ops[0]))};
    case PredicateOp::Le: return StoragePredicate{SP::le(p.property, std::move(ops[0]))};
    case PredicateOp::Gt: return StoragePredicate{SP::gt(p.property, std::move(ops[0]))};
    case PredicateOp::Ge: return StoragePredicate{SP::ge(p.property, std::move(ops[0]))};
    default: return std::nullopt;
  }
}

RuntimeValue to_value(const PlanScalar& s) {
  return std::visit([](const auto& x) { return RuntimeValue(x); }, s);
}

// The value as a scalar storage can hold, when it is one.
std::optional<PlanScalar> to_scalar(const RuntimeValue& v) {
  if (const bool* b = v.get_if<bool>()) return PlanScalar{*b};
  if (const auto* i = v.get_if<std::int64_t>()) return PlanScalar{*i};
  if (const double* d = v.get_if<double>()) return PlanScalar{*d};
  if (const auto* t = v.get_if<std::string>()) return PlanScalar{*t};
  return std::nullopt;
}

// The predicate a resolved test gives storage, when storage can state its operands: a NULL
// element of an In list is left out (it never makes the test true), a NULL or any other
// non-scalar operand keeps the test with the executor alone.
std::optional<StoragePredicate> test_to_storage(const ScanTest& t) {
  PropertyPredicate p{t.property, t.op, {}};
  for (const RuntimeValue& v : t.operands) {
    if (t.op == PredicateOp::In && v.is_null()) continue;
    auto s = to_scalar(v);
    if (!s) return std::nullopt;
    p.operands.push_back(std::move(*s));
  }
  return to_storage(p);
}

// The test's operands: the literals, or the parameter's value. A parameter the query was not
// given fails with the evaluator's error, as the filter would. The value is read in place, as the
// filter reads it: evaluating the parameter alone would charge its copy to the value cap.
std::expected<ScanTest, ExecError> resolve(const PropertyPredicate& p, const Params& params,
                                           const ExecContext& ctx) {
  ScanTest t{p.property, p.op, {}};
  if (!p.parameter) {
    for (const PlanScalar& s : p.operands) t.operands.push_back(to_value(s));
    return t;
  }
  const auto* name = p.parameter->get_if<ParameterExpr>();
  assert(name != nullptr);  // pushdown takes parameters only
  auto it = params.find(name->name);
  if (it == params.end()) {
    auto missing = expr::evaluate(*p.parameter, Row{}, params, ctx);
    assert(!missing);
    return std::unexpected(std::move(missing.error()));
  }
  const RuntimeValue& v = it->second;
  if (p.op != PredicateOp::In) {
    t.operands.push_back(v);
  } else if (const auto* list = v.get_if<ValueList>()) {
    t.operands = *list;
  }
  return t;
}

// The language's comparison of the property value `v` with the test's operands, true exactly
// where the filter it stands for keeps the node.
bool test(const ScanTest& t, const RuntimeValue& v) {
  if (t.op == PredicateOp::IsNull) return v.is_null();
  if (t.op == PredicateOp::IsNotNull) return !v.is_null();
  if (v.is_null()) return false;
  if (t.op == PredicateOp::In) {
    return std::any_of(t.operands.begin(), t.operands.end(),
                       [&](const RuntimeValue& o) { return expr::values_equal(v, o); });
  }
  if (t.operands.size() != 1) return false;
  if (t.op == PredicateOp::Eq) return expr::values_equal(v, t.operands[0]);
  std::partial_ordering c = expr::compare_values(v, t.operands[0]);
  if (c == std::partial_ordering::unordered) return false;
  switch (t.op) {
    case PredicateOp::Lt: return c < 0;
    case PredicateOp::Le: return c <= 0;
    case PredicateOp::Gt: return c > 0;
    case PredicateOp::Ge: return c >= 0;
    default: return false;
  }
}

std::expected<bool, ExecError> matches(const ScanPredicates& preds, const NodeValue& node, bool all) {
  if (preds.unresolved) return std::unexpected(*preds.unresolved);
  for (const ScanTest& t : preds.tests) {
    if (t.exact_in_storage && !all) continue;
    auto it = node.properties.find(t.property);
    if (!test(t, it == node.properties.end() ? kNull : it->second)) return false;
  }
  return true;
}

}  // namespace

ScanPredicates split_scan_predicates(const std::vector<PropertyPredicate>& predicates,
                                     const Params& params, const ExecContext& ctx) {
  ScanPredicates out;
  for (const PropertyPredicate& p : predicates) {
    auto t = resolve(p, params, ctx);
    if (!t) {
      if (!out.unresolved) out.unresolved = std::move(t.error());
      continue;
    }
    if (auto s = test_to_storage(*t)) {
      out.storage.push_back(std::move(s->predicate));
      t->exact_in_storage = s->exact;
    }
    out.tests.push_back(std::move(*t));
  }
  const std::vector<std::string> names = out.properties();
  for (ScanTest& t : out.tests) {
    t.column = static_cast<std::size_t>(std::ranges::lower_bound(names, t.property) - names.begin());
  }
  return out;
}

std::expected<bool, ExecError> ScanPredicates::matches_rest(const NodeValue& node) const {
  return matches(*this, node, false);
}

std::expected<bool, ExecError> ScanPredicates::matches_all(const NodeValue& node) const {
  return matches(*this, node, true);
}

std::expected<bool, ExecError> ScanPredicates::matches_rest(std::span<const core::PropertyValue* const> values) const {
  if (unresolved) return std::unexpected(*unresolved);
  for (const ScanTest& t : tests) {
    if (t.exact_in_storage) continue;
    const core::PropertyValue* v = values[t.column];
    if (!test(t, v ? RuntimeValue::from_property(*v) : RuntimeValue())) return false;
  }
  return true;
}

std::vector<std::string> ScanPredicates::properties() const {
  std::vector<std::string> out;
  for (const ScanTest& t : tests) out.push_back(t.property);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velkor::query::ops
