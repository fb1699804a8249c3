// ExecContext: what one query run carries down to every operator, expression and storage read.
//
// The query limits (an optional row cap and an optional deadline) travel explicitly with the
// context instead of living in thread-local cells: whatever runs for the query, on the query's
// thread or as a task on a worker pool, reads them from the context (or from a copy of its
// `QueryLimits`) it was handed. A nested run with other limits (the write executor's reads, for
// instance) gets a context of its own; the outer one is untouched.
//
// Usage:
//   ExecContext ctx(QueryLimits{.row_cap = 10});
//   if (auto ok = ctx.check_deadline(); !ok) return std::unexpected(ok.error());
//   ... build rows ...
//   if (auto ok = ctx.check_rows(rows.size()); !ok) return std::unexpected(ok.error());
//
// Besides the limits the context holds the value cap (QueryOptions::value_cap, query/options.h), which keeps a single evaluation from
// building values the process cannot hold (range(0, 9223372036854775807); see
// query/exec/expr/budget.h), and the per-query cache of compiled regular expressions. A context may be shared by reference between threads:
// its limits are read-only and the regex cache locks itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "query/exec/errors.h"

namespace velkor::query {

class RegexCache;  // query/exec/expr/regex_cache.h
struct QueryOptions;  // query/options.h

using Deadline = std::chrono::steady_clock::time_point;

// The limits of one run; an absent field means no limit. The query pipeline passes none.
struct QueryLimits {
  std::optional<std::uint64_t> row_cap;
  std::optional<Deadline> deadline;
};

// a * b, saturating at the largest 64-bit value (cross-product sizes).
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

class ExecContext {
 public:
  // No limits; the value cap from the environment (QueryOptions::from_env).
  ExecContext();
  explicit ExecContext(QueryLimits limits);
  // The value cap and memory budget from `options`.
  ExecContext(QueryLimits limits, const QueryOptions& options);
  // The memory budget from the environment.
  ExecContext(QueryLimits limits, std::uint64_t value_cap);
  ExecContext(QueryLimits limits, std::uint64_t value_cap, std::uint64_t memory_budget);
  ExecContext(ExecContext&&) noexcept;
  ExecContext& operator=(ExecContext&&) noexcept;
  ~ExecContext();

  const QueryLimits& limits() const { return limits_; }

  // True when a deadline is set and the monotonic clock is not earlier than it (a deadline equal
  // to now has passed).
  bool deadline_passed() const;
  // True when a row cap is set and n is greater than it (n equal to the cap passes).
  bool row_cap_exceeded(std::uint64_t n) const {
    return limits_.row_cap.has_value() && n > *limits_.row_cap;
  }
  // The two checks as errors: ExecError::Timeout, ExecError::RowCap carrying the cap.
  std::expected<void, ExecError> check_deadline() const;
  std::expected<void, ExecError> check_rows(std::uint64_t n) const;

  std::uint64_t value_cap() const { return value_cap_; }
  // ExecError::RowCap carrying the value cap when n is greater than it (a check for callers
  // that build lists outside an evaluation).
  std::expected<void, ExecError> check_value_size(std::uint64_t n) const;

  // The per-query memory budget, in bytes, and what is charged against it now. Operators that
  // hold rows charge what they hold as it grows and give it back when they let it go (a
  // `MemoryCharge`, query/exec/memory.h, does both). The count is shared by every thread of the
  // run.
  std::uint64_t memory_budget() const { return memory_budget_; }
  std::uint64_t memory_held() const { return memory_held_->load(std::memory_order_relaxed); }
  // Adds `bytes` to what is held; ExecError::memory_budget (nothing added) when that would pass
  // the budget.
  std::expected<void, ExecError> charge_memory(std::uint64_t bytes) const;
  // Takes back `bytes` charged earlier.
  void release_memory(std::uint64_t bytes) const;

  // Compiled "=~" patterns of this run. Never null.
  RegexCache& regex_cache() const { return *regex_cache_; }

 private:
  QueryLimits limits_;
  std::uint64_t value_cap_;
  std::uint64_t memory_budget_;
  std::unique_ptr<std::atomic<std::uint64_t>> memory_held_;
  std::unique_ptr<RegexCache> regex_cache_;
};

}  // namespace velkor::query
