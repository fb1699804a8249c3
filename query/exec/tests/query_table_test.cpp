// Queries with hand-checked answers on the small social graph of social_graph.h, run through
// the whole pipeline (parse, lower, optimise, walk) over the in-memory test graph. The same
// answers are checked on real storage by pipeline_storage_test.cpp.
#include <gtest/gtest.h>

#include "query/exec/pipeline.h"
#include "query/exec/tests/fake_graph.h"
#include "query/exec/tests/social_cases.h"

namespace velkor::query {
namespace {

using testing::FakeGraph;
using testing::Case;

// Only the parameters and the graph are fixed here; the callback turns one query text into its
// result, and `params` goes unchanged to each query of the table.
void run_table(const std::vector<Case>& cases, const Params& params = {}) {
  testing::run_cases(cases, params, [](std::string_view q, const Params& p) {
    // Built anew on each call, so no query sees a graph that an earlier one used.
    FakeGraph g = testing::social_fake_graph();
    return run_cypher_on(storage::Manifest{}, g, q, p);
  });
}

TEST(QueryTable, ScansFiltersAndProjections) { run_table(testing::scans_filters_and_projections_cases()); }

TEST(QueryTable, ExpansionsAndPaths) { run_table(testing::expansions_and_paths_cases()); }

TEST(QueryTable, OptionalMatchAndNulls) { run_table(testing::optional_match_and_nulls_cases()); }

TEST(QueryTable, AggregationOrderingAndLimits) { run_table(testing::aggregation_ordering_and_limits_cases()); }

TEST(QueryTable, ProjectedTargets) { run_table(testing::projected_targets_cases()); }

TEST(QueryTable, SubqueriesJoinsAndUnions) { run_table(testing::subqueries_joins_and_unions_cases()); }

// Runs only the comma form of each pair: pattern_list_cases() drops the separate-MATCH text.
TEST(QueryTable, PatternLists) { run_table(testing::pattern_list_cases()); }

// One case expects no rows instead of an error: `p.nope.deeper = 1` on a missing property filters
// out each person.
TEST(QueryTable, ErrorTexts) { run_table(testing::error_texts_cases()); }

// Needs its own callback because run_table always builds the plain social graph; with the
// unlabelled node added, `MATCH (n)` counts 8 nodes, not 7.
TEST(QueryTable, UnlabelledNodesAndSelfLoops) {
  testing::run_cases(testing::unlabelled_and_loop_cases(), testing::unlabelled_and_loop_params(),
                     [](std::string_view q, const Params& p) {
                       FakeGraph g = testing::fake_graph(testing::unlabelled_and_loop_graph());
                       return run_cypher_on(storage::Manifest{}, g, q, p);
                     });
}

TEST(QueryTable, ParametersResolveSkipAndLimit) {
  // One map serves all the cases, so each query is also given parameters it does not name. `$f` is
  // 2.0, a whole number, yet LIMIT must refuse it because its kind is FLOAT. With `$n` = 2, SKIP
  // passes over Alice and Bob, and LIMIT 1 leaves Carol.
  Params params{{"n", RuntimeValue(std::int64_t{2})}, {"neg", RuntimeValue(std::int64_t{-1})},
                {"f", RuntimeValue(2.0)}, {"name", RuntimeValue("Carol")}};
  run_table(
      {
          {"MATCH (p:Person) RETURN p.name AS n LIMIT $n", "n='Alice' | n='Bob'"},
          {"MATCH (p:Person) RETURN p.name AS n SKIP $n LIMIT 1", "n='Carol'"},
          {"RETURN 1 AS x SKIP $neg",
           "Cypher execution error: runtime: SKIP parameter `$neg` must be non-negative"},
          {"RETURN 1 AS x LIMIT $f",
           "Cypher execution error: runtime: LIMIT parameter `$f` must be an integer, got FLOAT"},
          {"MATCH (p:Person) WHERE p.name = $name RETURN p.age AS a", "a=35"},
      },
      params);
}

}  // namespace
}  // namespace velkor::query
