// Every read query of the walker's end-to-end tables, run three ways: on the walker, on the
// factorised executor, and on the factorised executor with the multiway-join rewrite. The
// factorised executor must give the walker's rows in the walker's order. Where the rewrite
// turned a cyclic pattern into a MultiwayJoin the join's own order (head scan order, then
// ascending ids) replaces the expansion order, so those answers are compared as multisets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "query/cost/planner_stats.h"
#include "query/exec/pipeline.h"
#include "query/exec/tests/fake_graph.h"
#include "query/exec/tests/social_cases.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace velkor::query {
namespace {

using testing::Case;
using testing::FakeGraph;

enum class Path { Walker, Factorised, Multiway };

void set_path(Path p) {
  auto set = [](const char* name, bool on) {
    if (on) {
      setenv(name, "1", 1);
    } else {
      unsetenv(name);
    }
  };
  set("VELKOR_FACTORIZE", p != Path::Walker);
  set("VELKOR_WCOJ", p == Path::Multiway);
}

struct Answer {
  std::string text;
  std::vector<std::string> rows;  // one text per row, for multiset comparison
};

Answer run(Path p, std::string_view q, const Params& params) {
  set_path(p);
  FakeGraph g = testing::social_fake_graph();
  auto out = run_cypher_on(storage::Manifest{}, g, q, params);
  set_path(Path::Walker);
  if (!out) return {out.error().message, {out.error().message}};
  Answer a{testing::rows_text(*out), {}};
  for (const Row& r : out->rows) {
    QueryOutput one{out->columns, {r}};
    a.rows.push_back(testing::rows_text(one));
  }
  std::ranges::sort(a.rows);
  return a;
}

bool holds_multiway(const LogicalPlan& p) {
  if (p.get_if<op::MultiwayJoin>()) return true;
  for (const LogicalPlan* c : p.children()) {
    if (holds_multiway(*c)) return true;
  }
  return false;
}

bool rewritten_to_multiway(std::string_view q) {
  set_path(Path::Multiway);
  auto parsed = parse_statement(q);
  bool out = false;
  if (parsed) {
    auto lowered = lower::lower_query(*parsed);
    if (lowered) {
      PlannerStats stats = PlannerStats::from_snapshot(storage::Manifest{});
      out = holds_multiway(optimize::optimize_plan(std::move(lowered->plan), stats));
    }
  }
  set_path(Path::Walker);
  return out;
}

void differential(const std::vector<Case>& cases, const Params& params = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer walker = run(Path::Walker, c.query, params);
    EXPECT_EQ(walker.text, c.expected);
    EXPECT_EQ(run(Path::Factorised, c.query, params).text, walker.text);
    const Answer multiway = run(Path::Multiway, c.query, params);
    if (rewritten_to_multiway(c.query)) {
      EXPECT_EQ(multiway.rows, walker.rows);
    } else {
      EXPECT_EQ(multiway.text, walker.text);
    }
  }
}

TEST(Differential, ScansFiltersAndProjections) { differential(testing::scans_filters_and_projections_cases()); }
TEST(Differential, ExpansionsAndPaths) { differential(testing::expansions_and_paths_cases()); }
TEST(Differential, OptionalMatchAndNulls) { differential(testing::optional_match_and_nulls_cases()); }
TEST(Differential, AggregationOrderingAndLimits) { differential(testing::aggregation_ordering_and_limits_cases()); }
TEST(Differential, SubqueriesJoinsAndUnions) { differential(testing::subqueries_joins_and_unions_cases()); }
TEST(Differential, ErrorTexts) { differential(testing::error_texts_cases()); }

// Cyclic patterns the rewrite turns into a MultiwayJoin, and queries around them.
TEST(Differential, CyclicPatterns) {
  const std::vector<Case> cases = {
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
       "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
       "a='Alice', b='Bob', c='Carol' | a='Bob', b='Carol', c='Dave'"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
       "RETURN count(*) AS n",
       "n=2"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
       "WHERE a.age > 26 RETURN b.name AS b",
       "b='Bob'"},
  };
  differential(cases);
  EXPECT_TRUE(rewritten_to_multiway(cases[1].query));
}

// A write query whose read part is a cyclic pattern keeps its expansions: the rewrite is not
// applied to write plans, which run their read parts on the walker.
TEST(Differential, WritePlansKeepTheirExpansions) {
  EXPECT_FALSE(rewritten_to_multiway(
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
      "SET a.in_triangle = true"));
}

// The TopN keys read `f` only inside a list comprehension; the reduced rows keep it.
TEST(Differential, TopNKeysReadInsideComprehensions) {
  differential({
      {"MATCH (p:Person)-[:KNOWS]->(f:Person) "
       "RETURN p.name AS p ORDER BY size([x IN [f.age, p.age] WHERE x > 30]) DESC, p LIMIT 3",
       "p='Carol' | p='Alice' | p='Bob'"},
  });
}

}  // namespace
}  // namespace velkor::query
