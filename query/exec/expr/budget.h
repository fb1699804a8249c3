// ValueBudget: how much one evaluation may build, so that no expression can exhaust memory.
//
// A single expression can describe values far larger than any machine holds: range(0,
// 9223372036854775807), a list comprehension nested in another, a replacement that multiplies a
// text, a large bound list copied once per element. Each evaluation (`expr::evaluate`) keeps one
// ValueBudget, which weighs what it builds or copies twice, before the memory is asked for:
//
//  - against the context's value cap, by `value_weight` (a copy by `copy_weight`: lists, maps,
//    paths, nodes and relationships share their payload with the copy, which then costs one);
//    past the cap the evaluation fails with ExecError::RowCap carrying the cap. The default cap
//    (query/options.h) is far above what any reasonable query builds in one expression.
//  - against the query's memory budget, in bytes as `approx_bytes` weighs them
//    (query/exec/memory.h), through a `MemoryCharge`; past the budget the evaluation fails with
//    ExecError::memory_budget. The charge is an upper bound of what the evaluation holds at once
//    (what it built and already let go stays charged), and it is given back when the evaluation
//    ends: a value that outlives it is charged again by the operator that keeps it.
//
// A function whose result size can be known first (replace, split, case mapping, range) computes
// it, charges it, then builds the result once, so a refused result costs no allocation.
#pragma once

#include <cstdint>
#include <expected>

#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/memory.h"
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

// The bytes of a text value of `bytes` bytes, as approx_bytes weighs it (a short text lives
// inside the value).
inline std::uint64_t text_bytes(std::uint64_t bytes) {
  return sizeof(RuntimeValue) + (bytes > 15 ? bytes + 1 : 0);
}
// The bytes of a list value of `n` elements: the value, the shared block and the element slots;
// what the elements own beyond their slots is charged where they are made.
inline std::uint64_t list_bytes(std::uint64_t n) {
  return sizeof(RuntimeValue) + 16 + sizeof(ValueList) + saturating_product(n, sizeof(RuntimeValue));
}
// The bytes of copying a value: its inline size where the copy shares the payload, else what
// it owns.
inline std::uint64_t copy_bytes(const RuntimeValue& v) {
  return v.payload_shared() ? sizeof(RuntimeValue) : approx_bytes(v);
}

class ValueBudget {
 public:
  // The value cap and the memory budget of `ctx`, which must outlive the budget.
  explicit ValueBudget(const ExecContext& ctx) : cap_(ctx.value_cap()), left_(cap_), memory_(ctx) {}

  // Takes `weight` from the value cap and `bytes` from the query's memory budget:
  // ExecError::RowCap(cap) when less than `weight` is left, else ExecError::memory_budget when
  // the query would pass its budget. A failed charge takes nothing.
  std::expected<void, ExecError> charge(std::uint64_t weight, std::uint64_t bytes) {
    if (weight > left_) return std::unexpected(ExecError::row_cap(cap_));
    if (auto ok = memory_.add(bytes); !ok) return ok;
    left_ -= weight;
    return {};
  }
  std::expected<void, ExecError> charge_copy(const RuntimeValue& v) { return charge(copy_weight(v), copy_bytes(v)); }

  std::uint64_t cap() const { return cap_; }

 private:
  std::uint64_t cap_;
  std::uint64_t left_;
  MemoryCharge memory_;  // given back when the evaluation ends
};

}  // namespace velkor::query::expr
