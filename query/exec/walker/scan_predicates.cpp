/*
 * Divides property predicates between the storage scan and a test made here on the nodes that scan
 * returns. `split_scan_predicates` puts each predicate in one list only: in `storage` when
 * `to_storage` can translate it whole, otherwise in `rest`. A node qualifies only by passing both,
 * so a caller hands `storage` to the scan and then calls `matches_rest` on each node.
 */
#include "query/exec/walker/scan_predicates.h"

#include <algorithm>

#include "query/exec/expr/evaluate.h"

namespace velkor::query::walker {

namespace {

// The stored-value operand of a scalar whose storage test agrees with the language's.
std::optional<storage::StatScalar> exact_operand(const PlanScalar& s) {
  if (const bool* b = std::get_if<bool>(&s)) return storage::StatScalar::boolean(*b);
  if (const auto* t = std::get_if<std::string>(&s)) return storage::StatScalar::utf8(*t);
  return std::nullopt;
}

std::optional<storage::ValuePredicate> to_storage(const PropertyPredicate& p) {
  using SP = storage::ValuePredicate;
  if (p.op == PredicateOp::IsNull) return SP::is_null(p.property);
  if (p.op == PredicateOp::IsNotNull) return SP::is_not_null(p.property);
  std::vector<storage::StatScalar> ops;
  for (const PlanScalar& s : p.operands) {
    auto o = exact_operand(s);
    // One operand without a storage form keeps the whole predicate here: for IN ['a', 1], a scan
    // given only 'a' would lose the nodes that match 1.
    if (!o) return std::nullopt;
    ops.push_back(std::move(*o));
  }
  if (p.op == PredicateOp::In) return SP::in(p.property, std::move(ops));
  // The comparisons below take `ops[0]`, so any other operand count is declined and left to
  // `test`, which answers false for it.
  if (ops.size() != 1) return std::nullopt;
  switch (p.op) {
    case PredicateOp::Eq: return SP::eq(p.property, std::move(ops[0]));
    case PredicateOp::Lt: return SP::lt(p.property, std::move(ops[0]));
    case PredicateOp::Le: return SP::le(p.property, std::move(ops[0]));
    case PredicateOp::Gt: return SP::gt(p.property, std::move(ops[0]));
    case PredicateOp::Ge: return SP::ge(p.property, std::move(ops[0]));
    default: return std::nullopt;
  }
}

RuntimeValue to_value(const PlanScalar& s) {
  return std::visit([](const auto& x) { return RuntimeValue(x); }, s);
}

bool test(const PropertyPredicate& p, const RuntimeValue& v) {
  if (p.op == PredicateOp::IsNull) return v.is_null();
  if (p.op == PredicateOp::IsNotNull) return !v.is_null();
  // Must follow the null tests: from here on a NULL value satisfies no operator, IN included.
  if (v.is_null()) return false;
  if (p.op == PredicateOp::In) {
    return std::any_of(p.operands.begin(), p.operands.end(),
                       [&](const PlanScalar& s) { return expr::values_equal(v, to_value(s)); });
  }
  if (p.operands.size() != 1) return false;
  RuntimeValue operand = to_value(p.operands[0]);
  if (p.op == PredicateOp::Eq) return expr::values_equal(v, operand);
  std::partial_ordering c = expr::compare_values(v, operand);
  // Values that cannot be ordered against each other pass none of the four range tests.
  if (c == std::partial_ordering::unordered) return false;
  switch (p.op) {
    case PredicateOp::Lt: return c < 0;
    case PredicateOp::Le: return c <= 0;
    case PredicateOp::Gt: return c > 0;
    case PredicateOp::Ge: return c >= 0;
    default: return false;
  }
}

}  // namespace

ScanPredicates split_scan_predicates(const std::vector<PropertyPredicate>& predicates) {
  ScanPredicates out;
  for (const PropertyPredicate& p : predicates) {
    if (auto s = to_storage(p)) {
      out.storage.push_back(std::move(*s));
    } else {
      out.rest.push_back(p);
    }
  }
  return out;
}

bool ScanPredicates::matches_rest(const NodeValue& node) const {
  static const RuntimeValue kNull;
  for (const PropertyPredicate& p : rest) {
    // A property the node does not carry is tested as NULL, so `age > 5` fails on a node without
    // `age`.
    auto it = node.properties.find(p.property);
    if (!test(p, it == node.properties.end() ? kNull : it->second)) return false;
  }
  return true;
}

}  // namespace velkor::query::walker
