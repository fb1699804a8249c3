// Feeds arbitrary bytes through the parser, the lowering and the optimiser (with a small fixed
// statistics set), then renders, copies, compares and estimates the plan. Checks that a lowering
// error points inside the text and that optimising the result again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/cost/cardinality.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "query/plan/plan_text.h"

namespace {

using namespace velkor::query;

void check(bool ok) {
  if (!ok) std::abort();
}

PlannerStats stats() {
  PlannerStats s;
  s.labels["A"].node_count = 10;
  s.labels["A"].properties["k"].unique = true;
  s.labels["B"].properties["k"].indexed = true;
  s.edge_types["R"].edge_count = 50;
  s.edge_types["R"].avg_out_degree = 5.0;
  s.total_nodes = 20;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = parse_statement(text);
  if (!q) return 0;
  auto lowered = lower::lower_query(*q);
  if (!lowered) {
    check(lowered.error().span.end <= text.size());
    check(!lowered.error().to_string().empty());
    return 0;
  }
  static const PlannerStats s = stats();
  LogicalPlan plan = optimize::optimize_plan(lowered->plan, s);
  LogicalPlan copy = plan;
  check(copy == plan);
  check(!plan_text(plan).empty());
  (void)cardinality::estimate(plan, s);
  check(optimize::optimize_plan(plan, s) == plan);
  return 0;
}
