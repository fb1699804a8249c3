// The scan predicates split between storage and the walker give the evaluator's `=` and IN for
// every stored kind and operand: what storage keeps and the walker then accepts is exactly what
// the evaluator finds equal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/scan_predicates.h"

namespace velkor::query {
namespace {

constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;  // rounds to 2^53 as a double
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether a node holding `stored` (none: the property is missing) passes the split predicates.
bool passes(const walker::ScanPredicates& split, const std::optional<core::PropertyValue>& stored) {
  for (const auto& p : split.storage) {
    if (!p.matches(stored ? &*stored : nullptr)) return false;
  }
  NodeValue node;
  if (stored) node.properties.emplace("v", RuntimeValue::from_property(*stored));
  return split.matches_rest(node);
}

TEST(ScanPredicates, NumericEqualityAgreesWithTheEvaluator) {
  const std::optional<core::PropertyValue> stored[] = {
      core::PropertyValue(std::int64_t{5}), core::PropertyValue(5.0), core::PropertyValue(5.5),
      core::PropertyValue(-0.0), core::PropertyValue(std::int64_t{0}), core::PropertyValue(kNaN),
      core::PropertyValue(kBig), core::PropertyValue(kBig - 1), core::PropertyValue(9007199254740992.0), core::PropertyValue(std::int64_t{-3}),
      core::PropertyValue(std::string("5")), core::PropertyValue(true), core::PropertyValue(), std::nullopt,
  };
  const PlanScalar operands[] = {
      std::int64_t{5}, 5.0, 5.5, 0.0, -0.0, std::int64_t{0}, kNaN, std::numeric_limits<double>::infinity(),
      kBig, 9007199254740992.0, -3.0, std::string("5"), true,
  };
  for (const PlanScalar& op : operands) {
    const RuntimeValue operand = std::visit([](const auto& x) { return RuntimeValue(x); }, op);
    const PropertyPredicate eq{"v", PredicateOp::Eq, {op}};
    const PropertyPredicate in{"v", PredicateOp::In, {std::string("x"), op}};
    for (const auto& s : stored) {
      const bool expected = s && expr::values_equal(RuntimeValue::from_property(*s), operand);
      const RuntimeValue value = s ? RuntimeValue::from_property(*s) : RuntimeValue();
      SCOPED_TRACE(optional_debug_text(&operand) + " against " + (s ? optional_debug_text(&value) : "missing"));
      EXPECT_EQ(passes(walker::split_scan_predicates({eq}), s), expected);
      EXPECT_EQ(passes(walker::split_scan_predicates({in}), s), expected);
    }
  }
}

TEST(ScanPredicates, NumericEqualityNarrowsTheStorageScan) {
  struct C {
    PlanScalar operand;
    size_t storage_operands;  // 0: not pushed down
  };
  const C cases[] = {
      {std::int64_t{5}, 2},                // 5 and 5.0
      {5.0, 2},                            // 5.0 and 5
      {5.5, 1},                            // no integer equals it
      {9007199254740992.0, 0},             // 2^53: several integers round to it
      {kNaN, 0},
      {std::string("a"), 1},
  };
  for (const C& c : cases) {
    auto split = walker::split_scan_predicates({PropertyPredicate{"v", PredicateOp::Eq, {c.operand}}});
    if (c.storage_operands == 0) {
      EXPECT_TRUE(split.storage.empty());
      continue;
    }
    ASSERT_EQ(split.storage.size(), 1u);
    EXPECT_EQ(split.storage[0].operands().size(), c.storage_operands);
  }
  // Numeric ranges stay with the walker: storage would not compare 4 with 4.5.
  auto range = walker::split_scan_predicates({PropertyPredicate{"v", PredicateOp::Lt, {4.5}}});
  EXPECT_TRUE(range.storage.empty());
  EXPECT_EQ(range.rest.size(), 1u);
}

}  // namespace
}  // namespace velkor::query
