// What a read query opens ahead: every side of an edge type its run looks edges up by is among
// the sides it asked to open ahead, on every executor.
#include <gtest/gtest.h>

#include "core/testing/env_var.h"
#include "query/exec/tests/social_graph.h"

namespace velkor::query {
namespace {

using core::test_env::EnvVar;

TEST(EdgeSides, EveryExecutorReadsOnlySidesItOpenedAhead) {
  const char* queries[] = {
      "MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b) RETURN b.name AS n",
      "MATCH (a:Person {name: 'Dave'})<-[:KNOWS]-(b) RETURN b.name AS n",
      "MATCH (a:Person {name: 'Dave'})-[:KNOWS]-(b)-[:LIVES_IN]->(c) RETURN count(*) AS n",
      "MATCH (c:City)<-[:LIVES_IN]-(p)-[:KNOWS]->(q) RETURN count(q) AS n",
      "MATCH (a:Person {name: 'Alice'})-[:KNOWS*1..3]->(b) RETURN count(b) AS n",
      "MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*1..5]->(b:Person {name: 'Eve'})) RETURN length(p) AS n",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) RETURN count(*) AS n",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person)-[:KNOWS]->(a) RETURN count(*) AS n",
      "MATCH (a:Person) WHERE (a)-[:LIVES_IN]->() RETURN count(a) AS n",
      "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b) RETURN count(b) AS n",
  };
  struct Path {
    const char* factorize;
    const char* wcoj;
  };
  for (const Path& path : {Path{"0", "0"}, Path{"1", "0"}, Path{"1", "1"}}) {
    EnvVar factorize("VELKOR_FACTORIZE", path.factorize);
    EnvVar wcoj("VELKOR_WCOJ", path.wcoj);
    for (const char* q : queries) {
      SCOPED_TRACE(std::string(q) + " factorize=" + path.factorize + " wcoj=" + path.wcoj);
      testing::FakeGraph g = testing::social_fake_graph();
      auto out = run_cypher_on(storage::Manifest{}, g, q, {});
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_FALSE(g.sides_read.empty());
      for (const EdgeSide& side : g.sides_read) {
        EXPECT_NE(std::ranges::find(g.opened_ahead, side), g.opened_ahead.end())
            << side.type << " " << (side.direction == EdgeDirection::Outgoing ? "out" : "in");
      }
    }
  }
}

// A hop of any type would open every type's tables: it asks for none.
TEST(EdgeSides, HopOfAnyTypeOpensNothingAhead) {
  testing::FakeGraph g = testing::social_fake_graph();
  auto out = run_cypher_on(storage::Manifest{}, g, "MATCH (a:Person {name: 'Alice'})-->(b) RETURN count(b) AS n", {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(testing::rows_text(*out), "n=3");
  EXPECT_TRUE(g.opened_ahead.empty());
}

}  // namespace
}  // namespace velkor::query
