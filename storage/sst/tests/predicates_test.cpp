/*
 * Checks how a condition on one property is decided, first against column statistics and then
 * against a stored value. Both rest on a comparison that can also answer Incomparable, and the two
 * levels treat that answer in opposite ways: statistics keep the table, while a stored value does
 * not match. Statistics may thus say yes without a match, but matching a value is exact. The tests
 * are independent tables of named rows, built with the small scalar makers at the top, and "x" is
 * the property that the statistics describe.
 */
#include "storage/sst/predicates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor::storage {
namespace {

using P = PropertyPredicate;
using core::PropertyValue;

// The width is part of the kind: int64 1 and int32 1 are incomparable as statistics, so the choice
// of maker matters in each row.
StatScalar i64(int64_t v) { return StatScalar::int64(v); }
StatScalar i32(int32_t v) { return StatScalar::int32(v); }
// The result is dereferenced without a check, so pass only numbers for which float64 yields a
// scalar.
StatScalar f64(double v) { return *StatScalar::float64(v); }
StatScalar utf8(std::string v) { return StatScalar::utf8(std::move(v)); }
StatScalar large(std::string v) { return StatScalar::large_utf8(std::move(v)); }
// Used only as a stored value and as a refused number bound, never through f64.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty bound means that the limit is unknown, not that the column has no values, so it cannot
// exclude anything by itself.
PropertyColumnStats stats(std::optional<StatScalar> min, std::optional<StatScalar> max, uint64_t nulls = 0) {
  return PropertyColumnStats{"x", nulls, std::move(min), std::move(max), std::nullopt};
}

// Two statistics compare only when their kinds are equal. A stored value is looser within its
// family: an int64 compares with int32 and date32, and a double with float32, but integers and
// floats never mix.
TEST(Predicates, CompareStatAndValues) {
  struct Row {
    const char* name;
    // Computed while the table is being built; the loop below only compares results. The outcome
    // describes the left operand relative to the right.
    CompareOutcome got;
    CompareOutcome want;
  };
  using C = CompareOutcome;
  // Byte 0xff counts as 255 and so exceeds "a" (97); as a signed char it would be -1 and sort
  // first. Likewise date32 -3 must widen to -3, not 4294967293, to equal the stored integer. For
  // bytes the first difference decides, so {2} is greater than the longer {1, 9}.
  Row rows[] = {
      {"int64 less", predicates::compare_stat(i64(1), i64(2)), C::Less},
      {"kinds differ", predicates::compare_stat(i64(1), i32(1)), C::Incomparable},
      {"utf8 vs large", predicates::compare_stat(utf8("a"), large("a")), C::Incomparable},
      {"prefix is less", predicates::compare_stat(utf8("ab"), utf8("abc")), C::Less},
      {"bytes unsigned", predicates::compare_stat(utf8("\xff"), utf8("a")), C::Greater},
      {"negative zero", predicates::compare_stat(f64(-0.0), f64(0.0)), C::Equal},
      {"float32", predicates::compare_stat(*StatScalar::float32(2.5f), *StatScalar::float32(2.5f)), C::Equal},
      {"bool", predicates::compare_stat(StatScalar::boolean(false), StatScalar::boolean(true)), C::Less},
      {"date32 vs int32", predicates::compare_stat(StatScalar::date32(1), i32(1)), C::Incomparable},
      {"I64 vs Date32 sign-extended", predicates::compare_values(PropertyValue(int64_t{-3}), StatScalar::date32(-3)), C::Equal},
      {"I64 vs Int32", predicates::compare_values(PropertyValue(int64_t{3}), i32(2)), C::Greater},
      {"I64 vs Float64", predicates::compare_values(PropertyValue(int64_t{3}), f64(3.0)), C::Incomparable},
      {"F64 vs Float32 widened", predicates::compare_values(PropertyValue(0.5), *StatScalar::float32(0.5f)), C::Equal},
      {"F64 vs Int64", predicates::compare_values(PropertyValue(3.0), i64(3)), C::Incomparable},
      {"F64 NaN stored", predicates::compare_values(PropertyValue(kNaN), f64(1.0)), C::Incomparable},
      {"Str prefix of LargeUtf8", predicates::compare_values(PropertyValue("ab"), large("abc")), C::Less},
      {"Bytes vs Binary", predicates::compare_values(PropertyValue(std::vector<uint8_t>{2}), StatScalar::binary({1, 9})), C::Greater},
      {"Date never", predicates::compare_values(PropertyValue(core::Date{3}), StatScalar::date32(3)), C::Incomparable},
      {"DateTime never", predicates::compare_values(PropertyValue(core::DateTime{3}), StatScalar::timestamp_micros_utc(3)), C::Incomparable},
      {"Null never", predicates::compare_values(PropertyValue(), i64(0)), C::Incomparable},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }
}

// The bounds are the smallest and largest members whatever their order: 20, 10, 30 gives 10 and
// 30.
TEST(Predicates, InListBounds) {
  std::vector<StatScalar> ordered = {i64(20), i64(10), i64(30)};
  auto b = predicates::in_list_bounds(ordered);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->first, i64(10));
  EXPECT_EQ(b->second, i64(30));
  // An int64 and an int32 have no order between them, so the list has no bounds and cannot be used
  // to exclude a table.
  std::vector<StatScalar> mixed = {i64(7), i32(2)};
  EXPECT_FALSE(predicates::in_list_bounds(mixed).has_value());
  std::vector<StatScalar> one = {utf8("k")};
  EXPECT_EQ(predicates::in_list_bounds(one)->second, utf8("k"));
}

// False is a promise that no row can match. Another property, a missing bound that the test needs,
// or an incomparable kind must all give true.
TEST(Predicates, MayMatchStats) {
  struct Row {
    const char* name;
    P pred;
    PropertyColumnStats s;
    bool want;
  };
  // With values from 1 to 3, "less than 1" is excluded but "at most 1" is not. An IN list is
  // judged by its ends: 10, 20, 30 against 21 to 25 stays true although no member lies in that
  // range. Null tests use the null count instead of the bounds.
  Row rows[] = {
      {"eq outside range", P::eq("x", i64(5)), stats(i64(1), i64(3)), false},
      {"eq incomparable kind", P::eq("x", i32(5)), stats(i64(1), i64(3)), true},
      {"eq inside", P::eq("x", i64(3)), stats(i64(1), i64(3)), true},
      {"eq missing max", P::eq("x", i64(9)), stats(i64(1), std::nullopt), true},
      {"other property", P::eq("y", i64(5)), stats(i64(1), i64(3)), true},
      {"lt at min", P::lt("x", i64(1)), stats(i64(1), i64(3)), false},
      {"le at min", P::le("x", i64(1)), stats(i64(1), i64(3)), true},
      {"gt at max", P::gt("x", i64(3)), stats(i64(1), i64(3)), false},
      {"gt without max", P::gt("x", i64(3)), stats(i64(1), std::nullopt), true},
      {"ge at max", P::ge("x", i64(3)), stats(i64(1), i64(3)), true},
      {"is null without nulls", P::is_null("x"), stats(std::nullopt, std::nullopt, 0), false},
      {"is null with nulls", P::is_null("x"), stats(i64(1), i64(3), 2), true},
      {"is not null", P::is_not_null("x"), stats(std::nullopt, std::nullopt), true},
      {"in empty", P::in("x", {}), stats(i64(1), i64(3)), false},
      {"in bounds enclose", P::in("x", {i64(10), i64(20), i64(30)}), stats(i64(21), i64(25)), true},
      {"in all below", P::in("x", {i64(1), i64(2)}), stats(i64(21), i64(25)), false},
      {"in all above", P::in("x", {i64(40), i64(30)}), stats(i64(21), i64(25)), false},
      {"in incomparable pair", P::in("x", {i64(7), i32(2)}), stats(i64(21), i64(25)), true},
      {"float range", P::gt("x", f64(2.0)), stats(f64(1.0), f64(2.0)), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.pred.may_match_stats(r.s), r.want);
  }
}

// A number bound is a finite float.
TEST(Predicates, NumberBoundsAreFinite) {
  // A refused bound comes back empty instead of as a predicate. The number rows in the next test
  // dereference the result directly, which is valid because their bounds are finite.
  EXPECT_FALSE(P::number_at_most("x", kNaN));
  EXPECT_FALSE(P::number_at_least("x", std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(P::number_at_least("x", -2.0));
}

// An absent property and a stored null behave alike: both satisfy is_null and fail the
// comparisons, the IN list and the number bounds tried here.
TEST(Predicates, MatchesStoredValues) {
  PropertyValue three(int64_t{3});
  PropertyValue null;
  PropertyValue date(core::Date{3});
  PropertyValue nan(kNaN);
  PropertyValue half(0.5);
  PropertyValue ab("ab");
  struct Row {
    const char* name;
    P pred;
    // Points at one of the locals above, which must outlive the table; nullptr stands for an
    // absent property.
    const PropertyValue* value;
    bool want;
  };
  // Stored integer 3 does not equal float 3.0 through eq, yet number_at_most with 3.0 accepts it,
  // because number bounds cross the integer and float divide. NaN fails "less than" and "at least"
  // alike, so neither may be computed as the negation of the other. A date matches no comparison,
  // even with an equal date32, but still counts as not null.
  Row rows[] = {
      {"eq int32", P::eq("x", i32(3)), &three, true},
      {"eq date32", P::eq("x", StatScalar::date32(3)), &three, true},
      {"eq float never", P::eq("x", f64(3.0)), &three, false},
      {"lt", P::lt("x", i64(4)), &three, true},
      {"le equal", P::le("x", i64(3)), &three, true},
      {"gt equal", P::gt("x", i64(3)), &three, false},
      {"ge equal", P::ge("x", i64(3)), &three, true},
      {"in second", P::in("x", {i64(1), i64(3)}), &three, true},
      {"in empty", P::in("x", {}), &three, false},
      {"absent is null", P::is_null("x"), nullptr, true},
      {"null is null", P::is_null("x"), &null, true},
      {"absent not is-not-null", P::is_not_null("x"), nullptr, false},
      {"absent eq", P::eq("x", i64(3)), nullptr, false},
      {"absent in", P::in("x", {i64(3)}), nullptr, false},
      {"null eq", P::eq("x", i64(3)), &null, false},
      {"date eq", P::eq("x", StatScalar::date32(3)), &date, false},
      {"date lt", P::lt("x", StatScalar::date32(9)), &date, false},
      {"date in", P::in("x", {StatScalar::date32(3)}), &date, false},
      {"date is not null", P::is_not_null("x"), &date, true},
      {"half eq", P::eq("x", f64(0.5)), &half, true},
      // A stored NaN compares as incomparable: it satisfies no comparison.
      {"nan value eq", P::eq("x", f64(0.5)), &nan, false},
      {"nan value lt", P::lt("x", f64(0.5)), &nan, false},
      {"nan value ge", P::ge("x", f64(0.5)), &nan, false},
      {"nan value in", P::in("x", {f64(0.5), f64(1.0)}), &nan, false},
      {"nan value is not null", P::is_not_null("x"), &nan, true},
      {"str lt longer", P::lt("x", large("abc")), &ab, true},
      // The number bounds take integers and floats alike, nothing else.
      {"int at most equal", *P::number_at_most("x", 3.0), &three, true},
      {"int at most below", *P::number_at_most("x", 2.5), &three, false},
      {"int at least", *P::number_at_least("x", 2.5), &three, true},
      {"float at most", *P::number_at_most("x", 0.5), &half, true},
      {"float at least above", *P::number_at_least("x", 0.75), &half, false},
      {"nan at most", *P::number_at_most("x", 1.0), &nan, false},
      {"nan at least", *P::number_at_least("x", -1.0), &nan, false},
      {"date at least", *P::number_at_least("x", 0.0), &date, false},
      {"text at least", *P::number_at_least("x", 0.0), &ab, false},
      {"null at most", *P::number_at_most("x", 1.0), &null, false},
      {"absent at most", *P::number_at_most("x", 1.0), nullptr, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.pred.matches(r.value), r.want);
  }
}

}  // namespace
}  // namespace velkor::storage
