// A Union holds the rows of its two inputs while it joins them, and both executors charge them to
// the query's memory budget: a UNION whose parts' rows are the most the query holds passes with a
// budget of exactly those rows and fails one byte below, whichever part is the large one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/cost/planner_stats.h"
#include "query/exec/factor/executor.h"
#include "query/exec/memory.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/tests/plan_fixture.h"
#include "query/exec/tests/social_graph.h"
#include "query/optimize/driver.h"
#include "query/options.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace velkor::query::union_budget {
namespace {

using testing::plan_of;

// "" where the plan answers under `budget`, else the error text; on the walker or the factorised
// executor.
std::string outcome(const LogicalPlan& plan, bool factorised, std::uint64_t budget) {
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx(QueryLimits{}, QueryOptions::kDefaultValueCap, budget);
  Params params;
  auto used = ops::used_variables(plan);
  if (factorised) {
    auto chunk = factor::execute_factor(plan, g, params, used, ctx);
    return chunk ? "" : chunk.error().to_string();
  }
  walker::Walker w(g, params, used, ctx);
  auto rows = w.execute(plan);
  return rows ? "" : rows.error().to_string();
}

// What the rows of `part` take, as a Union holding them weighs them.
std::uint64_t rows_bytes(const LogicalPlan& part) {
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx;
  Params params;
  std::set<std::string> used;
  walker::Walker w(g, params, used, ctx);
  auto rows = w.execute(part);
  EXPECT_TRUE(rows.has_value());
  return rows ? approx_bytes(*rows) : 0;
}

TEST(UnionBudget, BothExecutorsHoldTheRowsOfBothParts) {
  const std::string large = "UNWIND range(1, 100) AS i RETURN toString(i) + '" + std::string(90, '.') + "' AS x";
  const std::string small = "RETURN 1 AS x";
  for (const std::string& text : {small + " UNION ALL " + large, large + " UNION ALL " + small}) {
    SCOPED_TRACE(text);
    const LogicalPlan plan = plan_of(text);
    const auto* u = plan.get_if<op::Union>();
    ASSERT_NE(u, nullptr);
    const std::uint64_t held = rows_bytes(*u->left) + rows_bytes(*u->right);
    const std::string over = ExecError::memory_budget(held - 1).to_string();
    for (const bool factorised : {false, true}) {
      SCOPED_TRACE(factorised ? "factorised" : "walker");
      EXPECT_EQ(outcome(plan, factorised, held), "");
      EXPECT_EQ(outcome(plan, factorised, held - 1), over);
    }
  }
}

}  // namespace
}  // namespace velkor::query::union_budget
