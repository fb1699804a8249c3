// Three-way comparisons for pushed-down predicates. The two tests err in opposite directions on
// purpose: a row group is skipped only when its statistics prove that no row can match, and a
// value is accepted only when a comparison proves the condition. Anything that cannot be compared
// (other kinds, NaN) therefore keeps a row group and rejects a value, so a predicate can never
// hide a row it should return.
#include "storage/sst/predicates.h"

#include <cmath>
#include <string_view>

namespace velkor::storage {

namespace {

using K = StatScalar::Kind;

// Needs only operator<, tried both ways round, so two values of which neither is below the other
// count as Equal. NaN would wrongly fall into that case and has to be caught before the call.
template <typename T>
CompareOutcome three_way(const T& a, const T& b) {
  if (a < b) return CompareOutcome::Less;
  if (b < a) return CompareOutcome::Greater;
  return CompareOutcome::Equal;
}

template <typename F>
CompareOutcome three_way_float(F a, F b) {
  // Without this test both `<` checks in three_way would be false for NaN and give Equal, so `=
  // NaN` would accept every number.
  if (std::isnan(a) || std::isnan(b)) return CompareOutcome::Incomparable;
  return three_way(a, b);
}

// Bytewise over the common prefix, then the shorter first: unsigned byte order.
CompareOutcome three_way_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare orders as unsigned char
  return c < 0 ? CompareOutcome::Less : c > 0 ? CompareOutcome::Greater : CompareOutcome::Equal;
}

// Borrows the bytes without copying them; the view holds only while the vector lives unchanged.
std::string_view as_view(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

namespace predicates {

CompareOutcome compare_stat(const StatScalar& a, const StatScalar& b) {
  // Kinds must be equal, not just payload types: Int32 and Date32 both hold an int32_t, yet the
  // pair is Incomparable. After this check the kind of `a` picks the accessor for both sides.
  if (a.kind() != b.kind()) return CompareOutcome::Incomparable;
  switch (a.kind()) {
    case K::Bool: return three_way(a.as_bool(), b.as_bool());
    case K::Int32:
    case K::Date32: return three_way(a.as_i32(), b.as_i32());
    case K::Int64:
    case K::TimestampMicrosUtc: return three_way(a.as_i64(), b.as_i64());
    case K::Float32: return three_way_float(a.as_f32(), b.as_f32());
    case K::Float64: return three_way_float(a.as_f64(), b.as_f64());
    case K::Utf8:
    case K::LargeUtf8:
    case K::Binary: return three_way_bytes(a.as_bytes(), b.as_bytes());
  }
  return CompareOutcome::Incomparable;
}

CompareOutcome compare_values(const core::PropertyValue& v, const StatScalar& b) {
  using PK = core::PropertyValue::Kind;
  switch (v.kind()) {
    case PK::Bool:
      if (b.kind() == K::Bool) return three_way(*v.get_if<bool>(), b.as_bool());
      break;
    case PK::I64: {
      int64_t x = *v.get_if<int64_t>();
      switch (b.kind()) {
        // The operand is widened rather than the stored value narrowed: a stored 4294967301 cut to
        // 32 bits would become 5 and match `= 5`.
        case K::Int32:
        case K::Date32: return three_way(x, int64_t{b.as_i32()});
        case K::Int64:
        case K::TimestampMicrosUtc: return three_way(x, b.as_i64());
        default: break;
      }
      break;
    }
    case PK::F64: {
      double x = *v.get_if<double>();
      // Widening the operand is exact, so a stored 0.1 is Less than the Float32 operand 0.1, which
      // becomes about 0.1000000015, and an equality test on the two rejects.
      if (b.kind() == K::Float32) return three_way_float(x, static_cast<double>(b.as_f32()));
      if (b.kind() == K::Float64) return three_way_float(x, b.as_f64());
      break;
    }
    case PK::Str: {
      const std::string& s = *v.get_if<std::string>();
      if (b.kind() == K::Utf8 || b.kind() == K::LargeUtf8) return three_way_bytes(s, b.as_bytes());
      break;
    }
    case PK::Bytes:
      if (b.kind() == K::Binary) return three_way_bytes(as_view(*v.get_if<std::vector<uint8_t>>()), b.as_bytes());
      break;
    default:
      break;
  }
  return CompareOutcome::Incomparable;
}

// One pass moves two pointers and copies the scalars only at the end: 5, 2, 9 takes lo to 2 and hi
// to 9. A single operand becomes both bounds without being compared, so a lone NaN would be
// returned too; the Ge and Le tests built from it then keep the row group.
std::optional<std::pair<StatScalar, StatScalar>> in_list_bounds(std::span<const StatScalar> operands) {
  if (operands.empty()) return std::nullopt;
  const StatScalar* lo = &operands[0];
  const StatScalar* hi = &operands[0];
  for (const StatScalar& e : operands.subspan(1)) {
    CompareOutcome c = compare_stat(e, *lo);
    if (c == CompareOutcome::Incomparable) return std::nullopt;
    if (c == CompareOutcome::Less) lo = &e;
    c = compare_stat(e, *hi);
    if (c == CompareOutcome::Incomparable) return std::nullopt;
    if (c == CompareOutcome::Greater) hi = &e;
  }
  return std::pair{*lo, *hi};
}

}  // namespace predicates

bool PropertyPredicate::may_match_stats(const PropertyColumnStats& s) const {
  using predicates::compare_stat;
  constexpr auto kInc = CompareOutcome::Incomparable;
  if (property_ != s.name) return true;
  switch (kind_) {
    case Kind::Eq: {
      // Equality needs min <= operand <= max. For statistics 10..20 and operand 25, c1 is Less but
      // c2 is Greater, so the group is skipped.
      if (!s.min || !s.max) return true;
      CompareOutcome c1 = compare_stat(*s.min, operands_[0]);
      CompareOutcome c2 = compare_stat(operands_[0], *s.max);
      if (c1 == kInc || c2 == kInc) return true;
      return c1 != CompareOutcome::Greater && c2 != CompareOutcome::Greater;
    }
    case Kind::Lt: {
      // Only the minimum counts, since some value lies below the operand exactly when the smallest
      // does. With minimum 10, `< 10` skips the group and `<= 10` keeps it.
      if (!s.min) return true;
      CompareOutcome c = compare_stat(*s.min, operands_[0]);
      return c == CompareOutcome::Less || c == kInc;
    }
    case Kind::Le:
      // Incomparable differs from Greater and so keeps the group without a check of its own; Ge
      // relies on the same.
      return !s.min || compare_stat(*s.min, operands_[0]) != CompareOutcome::Greater;
    case Kind::Gt: {
      if (!s.max) return true;
      CompareOutcome c = compare_stat(*s.max, operands_[0]);
      return c == CompareOutcome::Greater || c == kInc;
    }
    case Kind::Ge:
      return !s.max || compare_stat(*s.max, operands_[0]) != CompareOutcome::Less;
    case Kind::IsNull:
      return s.null_count != 0;
    case Kind::IsNotNull:
      // The statistics carry a null count but no row count, so a column of nothing but nulls
      // cannot be recognised here.
      return true;
    case Kind::In: {
      if (operands_.empty()) return false;
      auto bounds = predicates::in_list_bounds(operands_);
      if (!bounds) return true;
      // Tests whether the list's range overlaps the column's, not each operand: the list 5, 50
      // against 10..20 keeps the group although neither operand lies inside.
      if (!ge(property_, std::move(bounds->first)).may_match_stats(s)) return false;
      return le(property_, std::move(bounds->second)).may_match_stats(s);
    }
    case Kind::NumberAtMost:
    case Kind::NumberAtLeast:
      return true;  // a column's statistics are of one stored kind; the bound spans two
  }
  return true;
}

bool PropertyPredicate::matches(const core::PropertyValue* x) const {
  if (kind_ == Kind::IsNull) return x == nullptr || x->is_null();
  if (kind_ == Kind::IsNotNull) return x != nullptr && !x->is_null();
  if (x == nullptr || x->is_null()) return false;
  if (kind_ == Kind::NumberAtMost || kind_ == Kind::NumberAtLeast) {
    double v = 0;
    if (const auto* i = std::get_if<int64_t>(&x->variant())) {
      // The conversion may round: 9007199254740993 becomes 9007199254740992 and so passes
      // NumberAtMost with that bound. This is why the caller has to test the number again.
      v = static_cast<double>(*i);
    } else if (const auto* d = std::get_if<double>(&x->variant())) {
      v = *d;
    } else {
      return false;
    }
    const double bound = operands_[0].as_f64();
    return kind_ == Kind::NumberAtMost ? v <= bound : v >= bound;  // false for NaN
  }
  if (kind_ == Kind::In) {
    for (const StatScalar& v : operands_) {
      if (predicates::compare_values(*x, v) == CompareOutcome::Equal) return true;
    }
    return false;
  }
  // Only Eq to Ge get this far, and their factories store one operand, so index 0 exists.
  // Incomparable equals none of the outcomes below and is rejected.
  CompareOutcome c = predicates::compare_values(*x, operands_[0]);
  switch (kind_) {
    case Kind::Eq: return c == CompareOutcome::Equal;
    case Kind::Lt: return c == CompareOutcome::Less;
    case Kind::Le: return c == CompareOutcome::Less || c == CompareOutcome::Equal;
    case Kind::Gt: return c == CompareOutcome::Greater;
    case Kind::Ge: return c == CompareOutcome::Greater || c == CompareOutcome::Equal;
    default: return false;
  }
}

}  // namespace velkor::storage
