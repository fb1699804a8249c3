// ValueBudget: how much one evaluation may build, so that no expression can exhaust memory.
//
// A single expression can describe values far larger than any machine holds: range(0,
// 9223372036854775807), a list comprehension nested in another, a replacement that multiplies a
// text, a large bound list copied once per element. Each evaluation (`expr::evaluate`) starts a
// budget of the context's value cap and charges it for what it builds or copies, weighed by
// `value_weight` (a copy by `copy_weight`: lists, maps, paths, nodes and relationships share
// their payload with the copy, which then costs one); once the charges pass the cap the evaluation fails with ExecError::RowCap
// carrying the cap, before the memory is asked for. The default cap (query/exec/context.h) is far
// above what any reasonable query builds in one expression.
#pragma once

#include <cstdint>
#include <expected>

#include "query/exec/errors.h"
#include "query/exec/value.h"

namespace velkor::query::expr {

// The weight of a value: 1 per value, nested ones included, plus one per 64 bytes of text or
// byte payload and one per 16 vector elements.
std::uint64_t value_weight(const RuntimeValue& v);
// The weight of copying a value: 1 where the copy shares the payload (RuntimeValue::
// payload_shared), else its weight.
inline std::uint64_t copy_weight(const RuntimeValue& v) {
  return v.payload_shared() ? 1 : value_weight(v);
}
// The weight of a text of `bytes` bytes (1 + bytes / 64).
inline std::uint64_t text_weight(std::uint64_t bytes) { return 1 + bytes / 64; }

class ValueBudget {
 public:
  explicit ValueBudget(std::uint64_t cap) : cap_(cap), left_(cap) {}

  // Takes `weight` from the budget; ExecError::RowCap(cap) when there is not that much left.
  std::expected<void, ExecError> charge(std::uint64_t weight) {
    if (weight > left_) return std::unexpected(ExecError::row_cap(cap_));
    left_ -= weight;
    return {};
  }
  std::expected<void, ExecError> charge_copy(const RuntimeValue& v) { return charge(copy_weight(v)); }

  std::uint64_t cap() const { return cap_; }

 private:
  std::uint64_t cap_;
  std::uint64_t left_;
};

}  // namespace velkor::query::expr
