#include "query/exec/context.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "query/exec/expr/regex_cache.h"

namespace velkor::query {

namespace {

// A positive decimal integer in the environment variable `name`, else none.
std::optional<std::uint64_t> positive_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || p != end || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::uint64_t value_cap_from_env() { return positive_from_env(kValueCapEnv).value_or(kDefaultValueCap); }

std::uint64_t memory_budget_from_env() {
  if (auto set = positive_from_env(kMemoryBudgetEnv)) return *set;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  return saturating_product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size)) / 4;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

ExecContext::ExecContext() : ExecContext(QueryLimits{}) {}
ExecContext::ExecContext(QueryLimits limits) : ExecContext(limits, value_cap_from_env()) {}
ExecContext::ExecContext(QueryLimits limits, std::uint64_t value_cap)
    : limits_(limits),
      value_cap_(value_cap),
      memory_budget_(memory_budget_from_env()),
      memory_held_(std::make_unique<std::atomic<std::uint64_t>>(0)),
      regex_cache_(std::make_unique<RegexCache>()) {}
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
    if (bytes > memory_budget_ || held > memory_budget_ - bytes) {
      return std::unexpected(ExecError::memory_budget(memory_budget_));
    }
  } while (!memory_held_->compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return {};
}

void ExecContext::release_memory(std::uint64_t bytes) const {
  memory_held_->fetch_sub(bytes, std::memory_order_relaxed);
}

std::expected<void, ExecError> ExecContext::check_value_size(std::uint64_t n) const {
  if (n > value_cap_) return std::unexpected(ExecError::row_cap(value_cap_));
  return {};
}

}  // namespace velkor::query
