// The plan the executors run for a query text: parsed, lowered and optimised without statistics.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "query/cost/planner_stats.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace velkor::query::testing {

inline LogicalPlan plan_of(std::string_view text) {
  auto q = parse_statement(text);
  EXPECT_TRUE(q.has_value()) << text;
  auto lowered = lower::lower_query(*q);
  EXPECT_TRUE(lowered.has_value()) << text;
  return optimize::optimize_plan(std::move(lowered->plan), PlannerStats{});
}

}  // namespace velkor::query::testing
