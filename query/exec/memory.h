// What a query holds, weighed in bytes against its memory budget (ExecContext::memory_budget).
//
// `approx_bytes` is an estimate, not an account of the allocator: the inline size of a value
// plus what it owns alone. A list, map or path shared with another holder costs only its inline
// size, since copying it into a row copies a pointer; nodes and relationships are always shared
// that way. A `MemoryCharge` is one holder's part of the budget: it grows as the holder keeps
// more and is given back when the charge is dropped.
//
// Usage:
//   MemoryCharge held(ctx);
//   for (...) {
//     if (auto ok = held.add(approx_bytes(row)); !ok) return std::unexpected(ok.error());
//     out.push_back(std::move(row));
//   }
#pragma once

#include <cstdint>
#include <expected>

#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/row.h"
#include "query/exec/value.h"

namespace velkor::query {

std::uint64_t approx_bytes(const RuntimeValue& v);
std::uint64_t approx_bytes(const Row& row);
// A list of rows with its spare room: what an operator holds while it works on its input rows.
std::uint64_t approx_bytes(const Rows& rows);
// The payload of a node or relationship with what it owns: what a holder that made it alone
// (a write that staged this version) keeps beyond the pointer a row copies.
std::uint64_t approx_bytes(const NodeValue& node);
std::uint64_t approx_bytes(const RelValue& rel);

class MemoryCharge {
 public:
  explicit MemoryCharge(const ExecContext& ctx) : ctx_(&ctx) {}
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { ctx_->release_memory(held_); }

  // Charges `bytes` more; ExecError::memory_budget when the query would pass its budget.
  std::expected<void, ExecError> add(std::uint64_t bytes) {
    if (auto ok = ctx_->charge_memory(bytes); !ok) return ok;
    held_ += bytes;
    return {};
  }
  // Gives back up to `bytes` of this charge.
  void drop(std::uint64_t bytes) {
    if (bytes > held_) bytes = held_;
    ctx_->release_memory(bytes);
    held_ -= bytes;
  }
  std::uint64_t held() const { return held_; }

 private:
  const ExecContext* ctx_;
  std::uint64_t held_ = 0;
};

}  // namespace velkor::query
