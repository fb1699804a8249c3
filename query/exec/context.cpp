// The context's limit checks. The value cap comes from the environment (an unusable value gives the
// default), and products of row counts saturate instead of wrapping, so a huge count is seen as
// over the cap rather than as a small number under it.
#include "query/exec/context.h"

#include "query/exec/expr/regex_cache.h"
#include "query/options.h"

namespace velkor::query {

// For example, 2^40 times 2^40 gives UINT64_MAX, where plain multiplication would wrap to 0.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

ExecContext::ExecContext() : ExecContext(QueryLimits{}) {}
ExecContext::ExecContext(QueryLimits limits) : ExecContext(limits, QueryOptions::from_env()) {}
ExecContext::ExecContext(QueryLimits limits, const QueryOptions& options)
    : ExecContext(limits, options.value_cap, options.memory_budget) {}
ExecContext::ExecContext(QueryLimits limits, std::uint64_t value_cap)
    : ExecContext(limits, value_cap, QueryOptions::from_env().memory_budget) {}
// The counter lives on the heap because an atomic cannot be moved while the context can; the
// pointer also lets const methods update it.
ExecContext::ExecContext(QueryLimits limits, std::uint64_t value_cap, std::uint64_t memory_budget)
    : limits_(limits),
      value_cap_(value_cap),
      memory_budget_(memory_budget),
      memory_held_(std::make_unique<std::atomic<std::uint64_t>>(0)),
      regex_cache_(std::make_unique<RegexCache>()) {}
// The moves and the destructor are defined here because the header only declares RegexCache, and
// unique_ptr needs the complete type to delete it. A moved-from context has null pointers, so its
// memory count and regex cache must not be used.
ExecContext::ExecContext(ExecContext&&) noexcept = default;
ExecContext& ExecContext::operator=(ExecContext&&) noexcept = default;
ExecContext::~ExecContext() = default;

bool ExecContext::deadline_passed() const {
  return limits_.deadline.has_value() && std::chrono::steady_clock::now() >= *limits_.deadline;
}

std::expected<void, ExecError> ExecContext::check_deadline() const {
  if (deadline_passed()) return std::unexpected(ExecError::timeout());
  return {};
}

std::expected<void, ExecError> ExecContext::check_rows(std::uint64_t n) const {
  if (row_cap_exceeded(n)) return std::unexpected(ExecError::row_cap(*limits_.row_cap));
  return {};
}

std::expected<void, ExecError> ExecContext::charge_memory(std::uint64_t bytes) const {
  std::uint64_t held = memory_held_->load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that held + bytes cannot overflow; the first test keeps the
    // subtraction from going below zero. With a budget of 100 and 90 held, a charge of 20 is
    // refused because 90 > 80.
    if (bytes > memory_budget_ || held > memory_budget_ - bytes) {
      return std::unexpected(ExecError::memory_budget(memory_budget_));
    }
  } while (!memory_held_->compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return {};
}

void ExecContext::release_memory(std::uint64_t bytes) const {
  // Release no more than was charged, or the unsigned count wraps and later charges are refused.
  memory_held_->fetch_sub(bytes, std::memory_order_relaxed);
}

std::expected<void, ExecError> ExecContext::check_value_size(std::uint64_t n) const {
  if (n > value_cap_) return std::unexpected(ExecError::row_cap(value_cap_));
  return {};
}

}  // namespace velkor::query
