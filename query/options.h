// The query engine's settings: what a query run may build, and which executor runs it.
//
// Filled from the environment by `QueryOptions::from_env` when a query starts, with the number
// grammar of core/env.h. Each field says its default and what moving it costs.
//
// Two settings are deliberately not fields: the executor switches, which are read at every use
// (not once per query), each through one function of query/optimize/driver.h:
//
//   VELKOR_FACTORIZE   optimize::factorize_enabled  off. On: read queries run on the factorised
//                      executor, which carries an expansion's partners per source instead of one
//                      row per pair; it pays off on wide fan-outs and gains nothing on point
//                      lookups. Read by the optimiser and again when the executor is chosen.
//   VELKOR_WCOJ        optimize::wcoj_enabled       off. On together with VELKOR_FACTORIZE:
//                      cyclic patterns run as one multiway join instead of pairwise joins whose
//                      intermediate results can be far larger than the answer (a 4-cycle over
//                      100,000 edges). Read in every optimiser round.
//
// Both use the word grammar of core/env.h ("1", "on", "yes", "true", trimmed, any case).
#pragma once

#include <cstdint>

namespace velkor::query {

// The variables of the memory budget and of the row cap, which their errors name.
inline constexpr const char* kMemoryBudgetEnv = "VELKOR_MAX_QUERY_MEMORY";
inline constexpr const char* kValueCapEnv = "VELKOR_MAX_LIST_ELEMENTS";

struct QueryOptions {
  // VELKOR_MAX_LIST_ELEMENTS. How much one evaluation of an expression may build or copy,
  // counted in values (list elements, map entries, nested values) plus one per 64 bytes of text
  // (query/exec/expr/budget.h), and the row cap of every intermediate result of a query. Past it
  // the query fails with the row-cap error carrying this number. The default, ten million, is far
  // above any reasonable single expression and well below the memory of a small machine; raise
  // it for queries that really build larger lists, lower it to fail runaway queries sooner. A
  // value of 0 keeps the default (a cap of zero would refuse every query).
  std::uint64_t value_cap = kDefaultValueCap;

  static constexpr std::uint64_t kDefaultValueCap = 10'000'000;

  // VELKOR_MAX_QUERY_MEMORY. The per-query memory budget, in bytes: what the rows, groups,
  // collected lists, expansion walks, products and staged writes one query holds at once may
  // take, as weighed by `approx_bytes` (query/exec/memory.h). Past it the query fails with the
  // memory-budget error and the client stays usable. The default, a quarter of the machine's
  // physical memory (1 GiB where that cannot be read), leaves room for the caches and the
  // caller's own data; the weighing is an estimate, so a query may pass the budget by a little
  // before it fails. A value of 0 keeps the default.
  std::uint64_t memory_budget = default_memory_budget();

  // A quarter of physical memory, or 1 GiB where that cannot be read.
  static std::uint64_t default_memory_budget();

  // Every field from its variable; a variable that is unset or not a number keeps the default.
  static QueryOptions from_env();
};

}  // namespace velkor::query
