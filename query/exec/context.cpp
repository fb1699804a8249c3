// The context's limit checks. The value cap comes from the environment (an unusable value gives the
// default), and products of row counts saturate instead of wrapping, so a huge count is seen as
// over the cap rather than as a small number under it.
#include "query/exec/context.h"

#include "query/exec/expr/regex_cache.h"
#include "query/options.h"

namespace velkor::query {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

ExecContext::ExecContext() : ExecContext(QueryLimits{}) {}
ExecContext::ExecContext(QueryLimits limits) : ExecContext(limits, QueryOptions::from_env().value_cap) {}
ExecContext::ExecContext(QueryLimits limits, std::uint64_t value_cap)
    : limits_(limits), value_cap_(value_cap), regex_cache_(std::make_unique<RegexCache>()) {}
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

std::expected<void, ExecError> ExecContext::check_value_size(std::uint64_t n) const {
  if (n > value_cap_) return std::unexpected(ExecError::row_cap(value_cap_));
  return {};
}

}  // namespace velkor::query
