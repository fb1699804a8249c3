// The scan predicates split between storage and the walker give the evaluator's `=`, IN and
// ranges for every stored kind and operand: what storage keeps and the walker then accepts is
// exactly what the evaluator's comparison holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/exec/expr/evaluate.h"
#include "query/exec/ops/scan_predicates.h"

namespace velkor::query {
namespace {

constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;  // rounds to 2^53 as a double
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ops::ScanPredicates split(const std::vector<PropertyPredicate>& predicates, const Params& params = {}) {
  static const ExecContext ctx;
  return ops::split_scan_predicates(predicates, params, ctx);
}

// Whether a node holding `stored` (none: the property is missing) passes the split predicates.
bool passes(const ops::ScanPredicates& split, const std::optional<core::PropertyValue>& stored) {
  for (const auto& p : split.storage) {
    if (!p.matches(stored ? &*stored : nullptr)) return false;
  }
  NodeValue node;
  if (stored) node.properties.emplace("v", RuntimeValue::from_property(*stored));
  auto rest = split.matches_rest(node);
  EXPECT_TRUE(rest.has_value());
  EXPECT_EQ(split.matches_all(node).value_or(false), rest.value_or(false));
  return rest.value_or(false);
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
  // Ranges too: storage keeps the stored numbers on the operand's side, integers near 2^53
  // rounding alike, and the walker decides.
  const std::pair<PredicateOp, BinaryOp> ranges[] = {{PredicateOp::Lt, BinaryOp::Less},
                                                     {PredicateOp::Le, BinaryOp::LessEqual},
                                                     {PredicateOp::Gt, BinaryOp::Greater},
                                                     {PredicateOp::Ge, BinaryOp::GreaterEqual}};
  for (const PlanScalar& op : operands) {
    const RuntimeValue operand = std::visit([](const auto& x) { return RuntimeValue(x); }, op);
    const PropertyPredicate eq{"v", PredicateOp::Eq, {op}};
    const PropertyPredicate in{"v", PredicateOp::In, {std::string("x"), op}};
    for (const auto& s : stored) {
      const bool expected = s && expr::values_equal(RuntimeValue::from_property(*s), operand);
      const RuntimeValue value = s ? RuntimeValue::from_property(*s) : RuntimeValue();
      SCOPED_TRACE(optional_debug_text(&operand) + " against " + (s ? optional_debug_text(&value) : "missing"));
      EXPECT_EQ(passes(split({eq}), s), expected);
      EXPECT_EQ(passes(split({in}), s), expected);
      for (const auto& [range, binary] : ranges) {
        SCOPED_TRACE(static_cast<int>(range));
        const RuntimeValue held = *expr::eval_binary(binary, value, operand, Span{}, ExecContext());
        EXPECT_EQ(passes(split({PropertyPredicate{"v", range, {op}}}), s), expr::is_true(held));
      }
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
    auto s = split({PropertyPredicate{"v", PredicateOp::Eq, {c.operand}}});
    if (c.storage_operands == 0) {
      EXPECT_TRUE(s.storage.empty());
      continue;
    }
    ASSERT_EQ(s.storage.size(), 1u);
    EXPECT_EQ(s.storage[0].operands().size(), c.storage_operands);
  }
  // A numeric range goes to storage as a bound on the stored numbers, and is tested again by the
  // walker; a NaN or infinite operand stays with the walker.
  auto range = split({PropertyPredicate{"v", PredicateOp::Lt, {4.5}}});
  ASSERT_EQ(range.storage.size(), 1u);
  EXPECT_EQ(range.storage[0].kind(), storage::ValuePredicate::Kind::NumberAtMost);
  ASSERT_EQ(range.tests.size(), 1u);
  EXPECT_FALSE(range.tests[0].exact_in_storage);
  EXPECT_TRUE(split({PropertyPredicate{"v", PredicateOp::Ge, {kNaN}}}).storage.empty());
  EXPECT_TRUE(split({PropertyPredicate{"v", PredicateOp::Lt, {std::numeric_limits<double>::infinity()}}}).storage.empty());
}

// A parameter operand is read when the scan starts, and the split predicates keep exactly the
// nodes for which the comparison the filter held is true, whatever the parameter's value.
TEST(ScanPredicates, ParameterOperandsAgreeWithTheEvaluator) {
  const std::optional<core::PropertyValue> stored[] = {
      core::PropertyValue(std::int64_t{5}), core::PropertyValue(5.0), core::PropertyValue(7.5),
      core::PropertyValue(std::string("5")), core::PropertyValue(std::string("b")),
      core::PropertyValue(true), core::PropertyValue(), std::nullopt,
  };
  const RuntimeValue values[] = {
      RuntimeValue(std::int64_t{5}), RuntimeValue(5.0), RuntimeValue(6.0), RuntimeValue(std::string("b")),
      RuntimeValue(true), RuntimeValue(), RuntimeValue(kNaN),
      RuntimeValue(ValueList{RuntimeValue(std::int64_t{5})}),
      RuntimeValue(ValueList{RuntimeValue(), RuntimeValue(7.5), RuntimeValue(std::string("b"))}),
      RuntimeValue(ValueList{RuntimeValue(ValueList{}), RuntimeValue(std::int64_t{5})}),
      RuntimeValue(ValueMap{{"k", RuntimeValue(std::int64_t{5})}}),
  };
  const std::pair<PredicateOp, BinaryOp> ops[] = {
      {PredicateOp::Eq, BinaryOp::Equal}, {PredicateOp::Lt, BinaryOp::Less}, {PredicateOp::Ge, BinaryOp::GreaterEqual},
      {PredicateOp::In, BinaryOp::Equal},  // stands for IN
  };
  const Expr param = Expr::parameter("p", Span{});
  for (const RuntimeValue& value : values) {
    const Params params{{"p", value}};
    for (const auto& [op, binary] : ops) {
      const auto s = split({PropertyPredicate{"v", op, {}, param}}, params);
      for (const auto& st : stored) {
        const RuntimeValue v = st ? RuntimeValue::from_property(*st) : RuntimeValue();
        const RuntimeValue expected = op == PredicateOp::In
                                          ? expr::eval_in(v, value)
                                          : *expr::eval_binary(binary, v, value, Span{}, ExecContext());
        SCOPED_TRACE(optional_debug_text(&value) + " against " + optional_debug_text(&v) + " op " +
                     std::to_string(static_cast<int>(op)));
        EXPECT_EQ(passes(s, st), expr::is_true(expected));
      }
    }
  }
  // Scalars narrow the storage scan as literals do.
  EXPECT_EQ(split({PropertyPredicate{"v", PredicateOp::Eq, {}, param}}, {{"p", RuntimeValue(std::int64_t{5})}})
                .storage.size(),
            1u);
  EXPECT_EQ(split({PropertyPredicate{"v", PredicateOp::In, {}, param}}, {{"p", values[8]}}).storage.size(), 1u);
  EXPECT_TRUE(split({PropertyPredicate{"v", PredicateOp::Eq, {}, param}}, {{"p", values[10]}}).storage.empty());
}

// The parameter is read where it is, as the filter reads it: a list above the value cap passes.
TEST(ScanPredicates, ParameterListsAreNotChargedToTheValueCap) {
  const ExecContext capped(QueryLimits{}, 2);
  const Params params{{"p", RuntimeValue(ValueList{RuntimeValue("a"), RuntimeValue("b"), RuntimeValue("c")})}};
  // A copy of the list shares it, so reading it costs one either way.
  ASSERT_TRUE(expr::evaluate(Expr::parameter("p", Span{}), Row{}, params, capped).has_value());
  const auto s = ops::split_scan_predicates(
      {PropertyPredicate{"v", PredicateOp::In, {}, Expr::parameter("p", Span{})}}, params, capped);
  EXPECT_FALSE(s.unresolved.has_value());
  EXPECT_TRUE(passes(s, core::PropertyValue(std::string("c"))));
}

// A parameter the query was not given fails the scan with the filter's error once a node reaches
// the test, and not before.
TEST(ScanPredicates, MissingParameterFailsAtTheFirstNode) {
  const auto s = split({PropertyPredicate{"v", PredicateOp::Eq, {}, Expr::parameter("q", Span{5, 7})}});
  auto r = s.matches_rest(NodeValue{});
  ASSERT_FALSE(r.has_value());
  const EvalError* e = r.error().get_if<EvalError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "parameter `$q` not provided");
  EXPECT_EQ(e->span, (Span{5, 7}));
}

}  // namespace
}  // namespace velkor::query
