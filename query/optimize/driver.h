// The optimiser pass: the edge-type-count rule once, then rounds of the rewrite rules until a
// round leaves the plan unchanged, at most `kMaxRounds` rounds.
#pragma once

#include <optional>
#include <string_view>

#include "query/cost/planner_stats.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::optimize {

inline constexpr int kMaxRounds = 8;

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStats& stats);

// Runs `round` (plan -> plan) on a copy of the current plan until a round's result equals its
// input, or `kMaxRounds` rounds have run; returns the last result.
template <class Round>
LogicalPlan run_rounds(LogicalPlan plan, Round&& round) {
  for (int n = 0; n < kMaxRounds; ++n) {
    LogicalPlan next = round(LogicalPlan(plan));
    if (next == plan) return next;
    plan = std::move(next);
  }
  return plan;
}

// `VELKOR_FACTORIZE`: the factorised executor is selected. Read at every call.
bool factorize_enabled();
// `VELKOR_WCOJ`: the multiway-join rewrite is wanted (it also needs `VELKOR_FACTORIZE`).
bool wcoj_enabled();
// The switch rule: unset or not valid UTF-8 is off; Unicode white space is trimmed at both ends,
// ASCII letters lower-cased, and "1", "on", "yes" and "true" are on.
bool switch_value_on(std::optional<std::string_view> value);

}  // namespace velkor::query::optimize
