// Pushed-down conditions on one property, tested against column statistics and stored values.
//
// Both tests rest on three-way comparisons that never fail: kinds that do not compare, and NaN
// on either side, give `CompareOutcome::Incomparable`. The statistics test keeps a row group
// whenever it cannot prove that no row matches; the value test accepts a value only when a
// comparison proves the condition. So `= NaN` matches no stored value, while statistics never
// rule a group out because of a NaN operand or a NaN bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "storage/manifest/stats.h"

namespace velkor::storage {

enum class CompareOutcome : int8_t { Less = -1, Equal = 0, Greater = 1, Incomparable = 2 };

namespace predicates {

// Statistic on the left, operand on the right; only equal `StatScalar` kinds compare.
CompareOutcome compare_stat(const StatScalar& stat, const StatScalar& operand);
// Stored value on the left. Bool-Bool; I64 with Int32/Date32/Int64/TimestampMicrosUtc;
// F64 with Float32/Float64; Str with Utf8/LargeUtf8; Bytes with Binary. All else is
// Incomparable (stored Date/DateTime values too).
CompareOutcome compare_values(const core::PropertyValue& value, const StatScalar& operand);
// Smallest and largest of a non-empty operand list, or none when two operands are
// incomparable.
std::optional<std::pair<StatScalar, StatScalar>> in_list_bounds(std::span<const StatScalar> operands);

}  // namespace predicates

class PropertyPredicate {
 public:
  // Kind numbers in their fixed order. NumberAtMost and NumberAtLeast hold a stored number (I64
  // or F64, an integer taken as its nearest double) at most or at least their finite Float64
  // operand: the stored numbers that may pass a range test that compares integers with floats
  // by value, which the caller then tests itself.
  enum class Kind : uint8_t { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In, NumberAtMost, NumberAtLeast };

  static PropertyPredicate eq(std::string property, StatScalar v) { return {Kind::Eq, std::move(property), {std::move(v)}}; }
  static PropertyPredicate lt(std::string property, StatScalar v) { return {Kind::Lt, std::move(property), {std::move(v)}}; }
  static PropertyPredicate le(std::string property, StatScalar v) { return {Kind::Le, std::move(property), {std::move(v)}}; }
  static PropertyPredicate gt(std::string property, StatScalar v) { return {Kind::Gt, std::move(property), {std::move(v)}}; }
  static PropertyPredicate ge(std::string property, StatScalar v) { return {Kind::Ge, std::move(property), {std::move(v)}}; }
  static PropertyPredicate is_null(std::string property) { return {Kind::IsNull, std::move(property), {}}; }
  static PropertyPredicate is_not_null(std::string property) { return {Kind::IsNotNull, std::move(property), {}}; }
  static PropertyPredicate in(std::string property, std::vector<StatScalar> list) {
    return {Kind::In, std::move(property), std::move(list)};
  }
  // `bound` must be finite: none otherwise.
  static std::optional<PropertyPredicate> number_at_most(std::string property, double bound) {
    return number_bound(Kind::NumberAtMost, std::move(property), bound);
  }
  static std::optional<PropertyPredicate> number_at_least(std::string property, double bound) {
    return number_bound(Kind::NumberAtLeast, std::move(property), bound);
  }

  Kind kind() const { return kind_; }
  const std::string& property() const { return property_; }
  // One operand for Eq..Ge and the number bounds, none for the null tests, the list for In.
  const std::vector<StatScalar>& operands() const { return operands_; }

  // False exactly when the statistics, as they are, rule out every matching row. Statistics of
  // another property never rule anything out.
  bool may_match_stats(const PropertyColumnStats& stats) const;
  // Whether a stored value satisfies the condition; null stands for a property the node lacks.
  bool matches(const core::PropertyValue* value) const;

  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;

 private:
  PropertyPredicate(Kind kind, std::string property, std::vector<StatScalar> operands)
      : kind_(kind), property_(std::move(property)), operands_(std::move(operands)) {}
  static std::optional<PropertyPredicate> number_bound(Kind kind, std::string property, double bound) {
    auto operand = StatScalar::float64(bound);
    if (!operand) return std::nullopt;
    return PropertyPredicate(kind, std::move(property), {std::move(*operand)});
  }

  Kind kind_;
  std::string property_;
  std::vector<StatScalar> operands_;
};

// The same record where one stored value is tested.
using ValuePredicate = PropertyPredicate;

}  // namespace velkor::storage
