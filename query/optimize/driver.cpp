// The optimiser's driver and the executor switches. The rules run in rounds until the plan stops
// changing, with a round limit so that two rules undoing each other cannot loop forever. The
// switches are read from the environment at every use, not cached, so a process can change them
// between queries.
#include "query/optimize/driver.h"

#include "core/env.h"
#include "query/optimize/rules.h"

namespace velkor::query::optimize {

bool factorize_enabled() { return core::env::word_switch("VELKOR_FACTORIZE"); }
bool wcoj_enabled() { return core::env::word_switch("VELKOR_WCOJ"); }

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStats& stats) {
  // Write plans run their read parts on the walker, which cannot run a MultiwayJoin.
  const bool writes = plan.any_of(&LogicalPlan::is_write);
  plan = count_rows_of_bound_nodes(std::move(plan));
  // The rule serves the walker; the factorised executor would answer EdgeTypeCount only through
  // its row fallback.
  if (!factorize_enabled()) plan = rewrite_edge_type_count(std::move(plan));
  return run_rounds(std::move(plan), [&](LogicalPlan next) {
    next = select_indexes(std::move(next), stats);
    next = push_down_predicates(std::move(next), {});
    next = normalize::normalize(std::move(next));
    next = convert_equi_joins(std::move(next), stats);
    next = decorrelation::decorrelate(std::move(next));
    next = choose_build_side(std::move(next), stats);
    // The switches are read in every round, VELKOR_FACTORIZE only when VELKOR_WCOJ is on.
    if (!writes && wcoj_enabled() && factorize_enabled()) next = multiway_join::rewrite(std::move(next));
    return push_down_projections(std::move(next));
  });
}

}  // namespace velkor::query::optimize
