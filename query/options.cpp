// The query settings from the environment, read once per query (see query/options.h for which
// variables are read at every use instead).
#include "query/options.h"

#include <unistd.h>

#include "core/env.h"

namespace velkor::query {

namespace {

// The machine's memory does not change while the process runs: asked once, when the library is
// loaded, not per query, and not at a first use that a fork could catch half-way in another
// thread.
std::uint64_t quarter_of_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes)) {
    bytes = UINT64_MAX;
  }
  return bytes / 4;
}

const std::uint64_t kDefaultMemoryBudget = quarter_of_memory();

}  // namespace

std::uint64_t QueryOptions::default_memory_budget() { return kDefaultMemoryBudget; }

QueryOptions QueryOptions::from_env() {
  QueryOptions o;
  const uint64_t cap = core::env::number(kValueCapEnv, kDefaultValueCap);
  o.value_cap = cap == 0 ? kDefaultValueCap : cap;
  const uint64_t budget = core::env::number(kMemoryBudgetEnv, 0);
  o.memory_budget = budget == 0 ? default_memory_budget() : budget;
  return o;
}

}  // namespace velkor::query
