// The optimiser pass: the edge-type-count rule once, then rounds of the rewrite rules until a
// round leaves the plan unchanged, at most `kMaxRounds` rounds.
#pragma once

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

// The executor switches (query/options.h). Each is read from the environment at every call,
// through this one function, and never cached, so flipping a switch takes effect at the next
// query without reopening anything (tests and benchmarks run both executors in one process).
//
// One query reads VELKOR_FACTORIZE more than once: the optimiser reads it (edge-type-count rule,
// multiway-join rewrite, once per round), and the pipeline reads it again to choose the
// executor. When another thread changes the variable in between, the reads differ. That is
// intended and safe: every plan the optimiser makes runs correctly on either executor (a plan
// holding a MultiwayJoin always runs factorised, whatever the switch says then, and the
// factorised executor runs the walker's EdgeTypeCount), so a differing read changes how fast a
// query runs, never its answer. Pinning one value per query would mean carrying it from the
// optimiser to the executor for no gain in correctness.
//
// `VELKOR_FACTORIZE`: the factorised executor is selected.
bool factorize_enabled();
// `VELKOR_WCOJ`: the multiway-join rewrite is wanted (it also needs `VELKOR_FACTORIZE`).
bool wcoj_enabled();

}  // namespace velkor::query::optimize
