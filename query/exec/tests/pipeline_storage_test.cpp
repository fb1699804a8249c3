// The query pipeline end to end on real namespaces: the social graph is committed through a
// writer session on memory:// and file:// stores, and the query tables run through
// `run_cypher` before and after a flush, with the adjacency cache on and off. Also: what a read query sees of staged
// writes, and that it reads the committed state only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>

#include "query/cost/planner_stats.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/tests/schema_fixture.h"
#include "query/exec/tests/social_cases.h"
#include "query/exec/tests/store_fixture.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace velkor::query {
namespace {

using testing::Executor;
using testing::kExecutors;
using testing::open_session;
using testing::ScopedEnv;
using testing::stage_graph;
using testing::stored;

struct Namespace {
  const char* label;
  std::string uri;
};

class PipelineStorageTables : public ::testing::TestWithParam<bool> {};

TEST_P(PipelineStorageTables, QueryTablesOnCommittedGraphs) {
  ScopedEnv adjacency("VELKOR_ADJACENCY", GetParam() ? "1" : "0");
  auto dir = std::filesystem::temp_directory_path() /
             ("velkor_pipeline_" + std::to_string(::getpid()) + (GetParam() ? "_a" : "_b"));
  std::filesystem::remove_all(dir);
  const Namespace spaces[] = {
      {"memory", GetParam() ? "memory://social-a" : "memory://social-b"},
      {"file", "file://" + dir.string() + "?ns=social"},
  };
  for (const Namespace& ns : spaces) {
    SCOPED_TRACE(ns.label);
    storage::GraphStore session = open_session(ns.uri);
    stage_graph(session, testing::social_graph());
    auto committed = session.commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    auto run = [&](std::string_view q, const Params& p) { return run_cypher(session, q, p); };
    // The same answers from the memtable, then from the tables a flush wrote.
    for (const char* stage : {"before flush", "after flush"}) {
      SCOPED_TRACE(stage);
      if (std::string_view(stage) == "after flush") {
        auto flushed = session.flush();
        ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
        ASSERT_GT(flushed->sst_count, 0u);
      }
      for (const auto& table : {testing::scans_filters_and_projections_cases(), testing::expansions_and_paths_cases(),
                                testing::optional_match_and_nulls_cases(),
                                testing::aggregation_ordering_and_limits_cases(), testing::projected_targets_cases(),
                                testing::subqueries_joins_and_unions_cases(), testing::pattern_list_cases(),
                                testing::error_texts_cases()}) {
        testing::run_cases(table, {}, run);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(AdjacencyOnOff, PipelineStorageTables, ::testing::Bool());

// Nodes without labels and self-loops, and `_id` compared in WHERE, on a committed graph: from the
// memtable and from flushed tables, on every executor.
TEST(PipelineStorage, UnlabelledNodesAndSelfLoops) {
  storage::GraphStore session = open_session("memory://unlabelled-loops");
  stage_graph(session, testing::unlabelled_and_loop_graph());
  ASSERT_TRUE(session.commit().has_value());
  auto run = [&](std::string_view q, const Params& p) { return run_cypher(session, q, p); };
  for (const char* stage : {"memtable", "flushed"}) {
    SCOPED_TRACE(stage);
    if (std::string_view(stage) == "flushed") {
      ASSERT_TRUE(session.flush().has_value());
    }
    for (const Executor& e : kExecutors) {
      SCOPED_TRACE(e.name);
      ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
      ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
      testing::run_cases(testing::unlabelled_and_loop_cases(), testing::unlabelled_and_loop_params(), run);
    }
  }
}

// Expansions that read no edge property (`type(r)`, `length(p)`, a relationship bound and never
// read, shortest paths) take the adjacency, the others the edge tables; both give the answers of
// the table path. The graph has committed writes over flushed tables (a deleted edge, an edge
// whose property was removed, new edges), or everything in the memtable; every executor, with
// the adjacency cache on and off.
TEST(PipelineStorage, TopologyReadsAgreeWithTableReads) {
  const testing::Case cases[] = {
      {"MATCH (a:Person)-[r]->(b) RETURN a.name AS a, type(r) AS t, b.name AS b ORDER BY a, t, b",
       "a='Alice', t='KNOWS', b='Bob' | a='Alice', t='KNOWS', b='Carol' | "
       "a='Alice', t='LIKES', b='Dave' | a='Alice', t='LIVES_IN', b='Paris' | "
       "a='Bob', t='KNOWS', b='Dave' | a='Carol', t='KNOWS', b='Dave' | "
       "a='Carol', t='LIVES_IN', b='Paris' | a='Dave', t='KNOWS', b='Eve' | "
       "a='Eve', t='KNOWS', b='Frank'"},
      {"MATCH (a:Person {name: 'Dave'})-[r]-(b) RETURN type(r) AS t, count(*) AS n ORDER BY t",
       "t='KNOWS', n=3 | t='LIKES', n=1"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) RETURN count(*) AS n", "n=6"},
      {"MATCH p = (a:Person {name: 'Alice'})-[:KNOWS*1..3]->(b) RETURN b.name AS b, length(p) AS hops "
       "ORDER BY b, hops",
       "b='Bob', hops=1 | b='Carol', hops=1 | b='Dave', hops=2 | b='Dave', hops=2 | b='Eve', hops=3 | "
       "b='Eve', hops=3"},
      // Two shortest walks of three hops: the first found is Bob's.
      {"MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*1..10]-(b:Person {name: 'Eve'})) "
       "RETURN length(p) AS hops, p",
       "hops=3, p=(Alice)-[:KNOWS {since: 2010}]-(Bob)-[:KNOWS {since: 2018}]-(Dave)-[:KNOWS {since: 2020}]-(Eve)"},
      {"MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*1..10]-(b:Person {name: 'Frank'})) "
       "RETURN length(p) AS hops",
       "hops=4"},
      {"MATCH p = allShortestPaths((a:Person {name: 'Alice'})-[:KNOWS*1..10]-(b:Person {name: 'Eve'})) "
       "RETURN p",
       "p=(Alice)-[:KNOWS {since: 2010}]-(Bob)-[:KNOWS {since: 2018}]-(Dave)-[:KNOWS {since: 2020}]-(Eve) | "
       "p=(Alice)-[:KNOWS]-(Carol)-[:KNOWS {since: 2011}]-(Dave)-[:KNOWS {since: 2020}]-(Eve)"},
      {"MATCH p = allShortestPaths((a:Person {name: 'Alice'})-[:KNOWS*1..10]-(b:Person {name: 'Eve'})) "
       "RETURN length(p) AS hops, count(*) AS n",
       "hops=3, n=2"},
      // No path: over the types asked for, or at all.
      {"MATCH p = shortestPath((a:Person {name: 'Alice'})-[:LIVES_IN*1..10]-(b:Person {name: 'Eve'})) "
       "RETURN length(p) AS hops",
       ""},
      {"MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*1..2]-(b:Person {name: 'Frank'})) "
       "RETURN length(p) AS hops",
       ""},
      // From a node to itself: the shortest walk that comes back.
      {"MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Alice'}) "
       "MATCH p = shortestPath((a)-[:KNOWS*1..4]-(b)) RETURN length(p) AS hops",
       "hops=2"},
      // Closing a triangle at a node already bound asks for the one edge that closes it.
      {"MATCH (a:Person)-[]->(b)-[]->(c), (a)-[]->(c) RETURN a.name AS a, b.name AS b, c.name AS c "
       "ORDER BY a, b, c",
       "a='Alice', b='Bob', c='Dave' | a='Alice', b='Carol', c='Dave' | a='Alice', b='Carol', c='Paris'"},
      {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c), (a)-[:KNOWS]->(c) RETURN count(*) AS n", "n=0"},
      {"MATCH (a:Person {name: 'Dave'})-[]-(b)-[]-(c)-[]-(a) RETURN b.name AS b, c.name AS c ORDER BY b, c", "b='Alice', c='Bob' | b='Alice', c='Carol' | b='Bob', c='Alice' | b='Carol', c='Alice'"},
      // Filters on edge properties, with an edge whose property is gone (NULL).
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since > 2011 RETURN a.name AS a, b.name AS b ORDER BY a, b",
       "a='Bob', b='Dave' | a='Dave', b='Eve' | a='Eve', b='Frank'"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since IS NULL RETURN a.name AS a, b.name AS b",
       "a='Alice', b='Carol'"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE NOT r.since < 2015 RETURN a.name AS a, b.name AS b ORDER BY a, b",
       "a='Bob', b='Dave' | a='Dave', b='Eve' | a='Eve', b='Frank'"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name AS a, r.since AS since, type(r) AS t ORDER BY a, since",
       "a='Alice', since=2010, t='KNOWS' | a='Alice', since=null, t='KNOWS' | a='Bob', since=2018, "
       "t='KNOWS' | a='Carol', since=2011, t='KNOWS' | a='Dave', since=2020, t='KNOWS' | "
       "a='Eve', since=2021, t='KNOWS'"},
  };
  auto id = [](std::uint8_t n) { return testing::node_id(n); };
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "tables with writes over them" : "memtable");
    storage::GraphStore session = open_session(flushed ? "memory://topology-t" : "memory://topology-m");
    stage_graph(session, testing::social_graph());
    ASSERT_TRUE(session.commit().has_value());
    if (flushed) {
      ASSERT_TRUE(session.flush().has_value());
    }
    ASSERT_TRUE(session.delete_edge("KNOWS", id(2), id(3)).has_value());
    ASSERT_TRUE(session.put_edge("KNOWS", id(1), id(3), {}, 0).has_value());
    ASSERT_TRUE(session.put_edge("KNOWS", id(5), id(6), stored(ValueMap{{"since", RuntimeValue(std::int64_t{2021})}}), 0)
                    .has_value());
    ASSERT_TRUE(session.put_edge("LIKES", id(1), id(4), {}, 0).has_value());
    ASSERT_TRUE(session.commit().has_value());
    auto run = [&](std::string_view q, const Params& p) { return run_cypher(session, q, p); };
    for (const char* adjacency : {"1", "0"}) {
      ScopedEnv adj("VELKOR_ADJACENCY", adjacency);
      for (const Executor& e : kExecutors) {
        SCOPED_TRACE(fmt::format("adjacency {} {}", adjacency, e.name));
        ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
        ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
        testing::run_cases(std::vector<testing::Case>(std::begin(cases), std::end(cases)), {}, run);
      }
    }
  }
}

// Cyclic patterns answered by the multiway join agree with the walker through every state of the
// edge tables: all edges in the memtable (per-node reads), flushed (the adjacency walked by
// position), a deleted edge in the memtable over the tables, the deletion flushed (an adjacency
// holding a tombstone row), and new edges in the memtable over the tables; with the adjacency
// cache on and off. Candidates that lack the label (a node of another label, an unlabelled one)
// never match; self-loops close triangles with themselves.
//
//   P 1..6 and 9, Q 7, unlabelled 8 (names n1..n9)
//   KNOWS 1->2 2->3 1->3 3->4 2->4 1->7 7->3 1->8 8->3 5->5 5->6 6->5; LIKES 1->4
TEST(PipelineStorage, CyclicPatternsThroughEveryTableState) {
  testing::GraphSpec g;
  for (std::uint8_t n = 1; n <= 9; ++n) {
    std::vector<std::string> labels;
    if (n <= 6 || n == 9) labels = {"P"};
    if (n == 7) labels = {"Q"};
    g.nodes.push_back({n, labels, {{"name", RuntimeValue(fmt::format("n{}", n))}}});
  }
  for (auto [a, b] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {1, 2}, {2, 3}, {1, 3}, {3, 4}, {2, 4}, {1, 7}, {7, 3}, {1, 8}, {8, 3}, {5, 5}, {5, 6}, {6, 5}}) {
    g.edges.push_back({"KNOWS", a, b, {}});
  }
  g.edges.push_back({"LIKES", 1, 4, {}});

  const char* kCount = "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P), (a)-[:KNOWS]->(c) RETURN count(*) AS n";
  const char* kNames =
      "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P), (a)-[:KNOWS]->(c) "
      "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c";
  const char* kCountVars =
      "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P), (a)-[:KNOWS]->(c) RETURN count(b) AS nb, count(*) AS n";
  const char* kFiltered =
      "MATCH (a:P)-[:KNOWS]->(b:P {name: 'n3'})-[:KNOWS]->(c:P), (a)-[:KNOWS]->(c) RETURN a.name AS a, c.name AS c "
      "ORDER BY a, c";
  const char* kTwoTypes =
      "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P), (a)-[:KNOWS|LIKES]->(c) RETURN a.name AS a, b.name AS b, "
      "c.name AS c ORDER BY a, b, c";
  const char* kUnlabelled = "MATCH (a:P)-[:KNOWS]->(b)-[:KNOWS]->(c:P), (a)-[:KNOWS]->(c) RETURN count(*) AS n";
  const char* kUndirected = "MATCH (a:P)-[:KNOWS]-(b:P)-[:KNOWS]-(c:P)-[:KNOWS]-(a) RETURN count(*) AS n";
  const char* kSquare =
      "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P)-[:KNOWS]->(d:P), (a)-[:KNOWS]->(d) RETURN count(*) AS n";
  struct State {
    const char* name;
    std::function<void(storage::GraphStore&)> change;
    std::vector<testing::Case> cases;
  };
  auto id = [](std::uint8_t n) { return testing::node_id(n); };
  const std::vector<State> states = {
      // The self-loops close (5,5,5) (5,5,6) (5,6,5) (6,5,5); through 7 and 8 only without labels.
      {"memtable", [](storage::GraphStore&) {},
       {{kCount, "n=6"},
        {kNames,
         "a='n1', b='n2', c='n3' | a='n2', b='n3', c='n4' | a='n5', b='n5', c='n5' | a='n5', b='n5', c='n6' | "
         "a='n5', b='n6', c='n5' | a='n6', b='n5', c='n5'"},
        {kCountVars, "nb=6, n=6"},
        {kFiltered, "a='n2', c='n4'"},
        {kUnlabelled, "n=8"}}},
      {"flushed", [](storage::GraphStore& s) { ASSERT_TRUE(s.flush().has_value()); },
       {{kCount, "n=6"}, {kCountVars, "nb=6, n=6"}, {kUnlabelled, "n=8"}}},
      {"edge deleted over the tables",
       [&](storage::GraphStore& s) {
         ASSERT_TRUE(s.delete_edge("KNOWS", id(2), id(4)).has_value());
         ASSERT_TRUE(s.commit().has_value());
       },
       {{kCount, "n=5"}, {kUnlabelled, "n=7"}}},
      {"deletion flushed", [](storage::GraphStore& s) { ASSERT_TRUE(s.flush().has_value()); },
       {{kCount, "n=5"}, {kCountVars, "nb=5, n=5"}}},
      {"edges added over the tables",
       [&](storage::GraphStore& s) {
         ASSERT_TRUE(s.put_edge("KNOWS", id(3), id(5), {}, 0).has_value());
         ASSERT_TRUE(s.put_edge("KNOWS", id(4), id(5), {}, 0).has_value());
         ASSERT_TRUE(s.commit().has_value());
       },
       // New: (3,4,5) (3,5,5) (4,5,5).
       {{kCount, "n=8"}}},
  };
  storage::GraphStore session = open_session("memory://cyclic-states");
  stage_graph(session, g);
  ASSERT_TRUE(session.commit().has_value());
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    state.change(session);
    for (const char* adjacency : {"1", "0"}) {
      ScopedEnv adj("VELKOR_ADJACENCY", adjacency);
      auto text = [&](const char* q) {
        auto out = run_cypher(session, q, {});
        return out ? testing::rows_text(*out) : out.error().message;
      };
      // The walker's answers are the reference for every query; some are also written out.
      std::vector<testing::Case> reference;
      std::vector<std::string> answers;
      answers.reserve(8);
      {
        ScopedEnv factorize("VELKOR_FACTORIZE", "0");
        ScopedEnv wcoj("VELKOR_WCOJ", "0");
        for (const char* q : {kCount, kNames, kCountVars, kFiltered, kTwoTypes, kUnlabelled, kUndirected, kSquare}) {
          answers.push_back(text(q));
          reference.push_back({q, answers.back().c_str()});
        }
      }
      for (const Executor& e : kExecutors) {
        SCOPED_TRACE(fmt::format("adjacency {} {}", adjacency, e.name));
        ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
        ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
        auto run = [&](std::string_view q, const Params& p) { return run_cypher(session, q, p); };
        testing::run_cases(state.cases, {}, run);
        testing::run_cases(reference, {}, run);
      }
    }
  }
}

// Write queries reach the nodes a WHERE on `_id` picks and the nodes that lost their last label; a
// write behind EXPLAIN is refused and writes nothing. Each run starts from nodes whose labels were
// removed in the memtable or in flushed tables, with later writes over them, on every executor.
TEST(PipelineStorage, WritesThroughIdsAndUnlabelledNodes) {
  for (const char* stage : {"memtable", "flushed"}) {
    for (const Executor& e : kExecutors) {
      SCOPED_TRACE(fmt::format("{} {}", stage, e.name));
      ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
      ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
      storage::GraphStore session = open_session(fmt::format("memory://writes-{}-{}", stage, e.name));
      auto text = [&](std::string_view q, const Params& p = {}) {
        auto out = run_cypher(session, q, p);
        return out ? testing::rows_text(*out) : out.error().message;
      };
      text("CREATE (:Tmp {k: 1}), (:Tmp:Keep {k: 2}), (a:Other {k: 3})-[:R]->(:Other {k: 4}), (a)-[:R]->(a)");
      auto id_of = [&](std::string_view q) {
        const std::string t = text(q);  // i='<36 characters>'
        EXPECT_EQ(t.size(), 40u) << t;
        return RuntimeValue(t.size() == 40 ? t.substr(3, 36) : t);
      };
      const RuntimeValue k1 = id_of("MATCH (n:Tmp {k: 1}) RETURN id(n) AS i");
      const RuntimeValue k3 = id_of("MATCH (n:Other {k: 3}) RETURN id(n) AS i");
      EXPECT_EQ(text("MATCH (t:Tmp) REMOVE t:Tmp RETURN t.k AS k ORDER BY k"), "k=1 | k=2");
      if (std::string_view(stage) == "flushed") {
        ASSERT_TRUE(session.flush().has_value());
      }
      EXPECT_EQ(text("MATCH (n) RETURN n.k AS k ORDER BY k"), "k=1 | k=2 | k=3 | k=4");
      EXPECT_EQ(text("MATCH (n) WHERE size(labels(n)) = 0 RETURN n.k AS k"), "k=1");
      EXPECT_EQ(text("MATCH (n)-[r]-(n) RETURN count(r) AS c"), "c=1");
      EXPECT_EQ(text("MATCH (n:Other) WHERE n._id = $id SET n.x = 'set' RETURN n.k AS k", {{"id", k3}}), "k=3");
      EXPECT_EQ(text("MATCH (n) WHERE n.x = 'set' RETURN n.k AS k"), "k=3");
      EXPECT_EQ(text("MATCH (n) WHERE n._id IN $ids DETACH DELETE n RETURN count(*) AS c",
                     {{"ids", RuntimeValue(ValueList{k1})}}),
                "c=1");
      EXPECT_EQ(text("MATCH (n) RETURN n.k AS k ORDER BY k"), "k=2 | k=3 | k=4");
      EXPECT_EQ(text("EXPLAIN CREATE (:Ghost)"), testing::kExplainRefusesWrites);
      EXPECT_EQ(text("EXPLAIN MATCH (n) DETACH DELETE n"), testing::kExplainRefusesWrites);
      EXPECT_EQ(text("EXPLAIN MATCH (n) RETURN count(n) AS c"), "c=3");
      EXPECT_EQ(text("MATCH (n) DETACH DELETE n RETURN count(*) AS c"), "c=3");
      EXPECT_EQ(text("MATCH (n) RETURN count(n) AS c"), "c=0");
      EXPECT_TRUE(session.pending_count() == 0);
    }
  }
}

// Equality pushed down to the label scan, from the memtable and from a flushed table, finds the
// nodes the evaluator finds with the same test on an expression no scan takes over; so do
// comparisons with a parameter.
TEST(PipelineStorage, PushedDownEqualityMatchesTheEvaluator) {
  storage::GraphStore session = open_session("memory://pushdown");
  testing::GraphSpec g;
  const RuntimeValue values[] = {RuntimeValue(std::int64_t{5}), RuntimeValue(5.0), RuntimeValue(5.5),
                                 RuntimeValue(std::int64_t{0}), RuntimeValue(-0.0),
                                 RuntimeValue(std::int64_t{9007199254740993}), RuntimeValue(9007199254740992.0),
                                 RuntimeValue(std::string("5")), RuntimeValue()};
  std::uint8_t n = 1;
  for (const RuntimeValue& v : values) g.nodes.push_back({n++, {"T"}, {{"k", RuntimeValue(std::int64_t{n})}, {"v", v}}});
  g.nodes.push_back({n++, {"T"}, {{"k", RuntimeValue(std::int64_t{n})}}});
  stage_graph(session, g);
  ASSERT_TRUE(session.commit().has_value());
  const char* literals[] = {"5", "5.0", "5.5", "0", "0.0", "-0.0", "9007199254740993", "9007199254740992.0",
                            "9007199254740992", "'5'", "[5, 'x']", "[5.5, 9007199254740992.0]"};
  auto keys = [&](const std::string& q, const Params& params = {}) {
    auto out = run_cypher(session, q, params);
    EXPECT_TRUE(out.has_value()) << q;
    return out ? testing::rows_text(*out) : std::string();
  };
  for (const char* stage : {"memtable", "flushed"}) {
    SCOPED_TRACE(stage);
    if (std::string_view(stage) == "flushed") {
      ASSERT_TRUE(session.flush().has_value());
    }
    for (const char* lit : literals) {
      SCOPED_TRACE(lit);
      const std::string op = lit[0] == '[' ? " IN " : " = ";
      const std::string pushed = keys("MATCH (t:T) WHERE t.v" + op + lit + " RETURN t.k AS k ORDER BY k");
      const std::string evaluated = keys("MATCH (t:T) WHERE [t.v][0]" + op + lit + " RETURN t.k AS k ORDER BY k");
      EXPECT_EQ(pushed, evaluated);
    }
    EXPECT_EQ(keys("MATCH (t:T {v: 5}) RETURN t.k AS k ORDER BY k"), "k=2 | k=3");
    // Parameters: each stored value and a few lists, through each comparison the scan takes.
    std::vector<RuntimeValue> params(std::begin(values), std::end(values));
    params.push_back(RuntimeValue(ValueList{RuntimeValue(std::int64_t{5}), RuntimeValue(), RuntimeValue("5")}));
    params.push_back(RuntimeValue(ValueList{RuntimeValue(9007199254740992.0), RuntimeValue(ValueList{})}));
    for (const RuntimeValue& p : params) {
      SCOPED_TRACE(testing::value_text(p));
      for (const char* op : {" = ", " < ", " >= ", " IN "}) {
        const std::string pushed = keys(std::string("MATCH (t:T) WHERE t.v") + op + "$p RETURN t.k AS k ORDER BY k", {{"p", p}});
        const std::string evaluated =
            keys(std::string("MATCH (t:T) WHERE [t.v][0]") + op + "$p RETURN t.k AS k ORDER BY k", {{"p", p}});
        EXPECT_EQ(pushed, evaluated) << op;
      }
    }
    EXPECT_EQ(keys("MATCH (t:T {v: $p}) RETURN t.k AS k ORDER BY k", {{"p", RuntimeValue(5.0)}}), "k=2 | k=3");
  }
}

TEST(PipelineStorage, ReadsSeeCommittedStateOnly) {
  storage::GraphStore session = open_session("memory://staged");
  stage_graph(session, testing::social_graph());
  auto before = run_cypher(session, "MATCH (n) RETURN count(*) AS n", {});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(testing::rows_text(*before), "n=0");
  ASSERT_TRUE(session.commit().has_value());
  auto after = run_cypher(session, "MATCH (n) RETURN count(*) AS n", {});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(testing::rows_text(*after), "n=7");
  // A plan that writes commits its batch; the pipeline over a bare read view refuses it.
  auto write = run_cypher(session, "CREATE (n:Person {name: 'Zed'})", {});
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE(session.pending_count() == 0u);
  auto reader = session_reader(session);
  auto refused = run_cypher_on(session.manifest(), *reader, "CREATE (n:Person)", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Cypher execution error: runtime: write operators require execute_write(plan, &mut WriterSession, params)");
}

TEST(PipelineStorage, ColumnRule) {
  storage::GraphStore session = open_session("memory://columns");
  stage_graph(session, testing::social_graph());
  ASSERT_TRUE(session.commit().has_value());
  struct C {
    const char* query;
    std::vector<std::string> columns;
  };
  const C cases[] = {
      // The projection's items, in item order, also under ORDER BY / DISTINCT / UNION.
      {"MATCH (p:Person) RETURN p.name AS z, p.age AS a ORDER BY a LIMIT 1", {"z", "a"}},
      {"MATCH (p:Person) RETURN DISTINCT p.city AS c, count(*) AS n", {"c", "n"}},
      {"RETURN 1 AS b, 2 AS a UNION RETURN 3 AS b, 4 AS a", {"b", "a"}},
      {"MATCH (p:Nobody) RETURN p.name AS name", {"name"}},
      {"MATCH (p:Person) RETURN p.name", {"p.name"}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.query);
    auto out = run_cypher(session, c.query, {});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->columns, c.columns);
  }
  auto parse = run_cypher(session, "MATCH (", {});
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().cls, QueryError::Class::Value);
  auto lower = run_cypher(session, "RETURN x", {});
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().cls, QueryError::Class::Value);
}

}  // namespace
}  // namespace velkor::query

namespace velkor::query {
namespace {

// A query, a twin of it that the plain paths answer, and its answers after the first writes
// (committed, then flushed) and after the changes over the flushed tables ("": the twin's only).
struct TwinQuery {
  const char* text;
  const char* twin;
  const char* written;
  const char* overridden;
};

// Each query answers as its twin does, and as expected where an answer is given.
template <class Text>
void check_twins(std::span<const TwinQuery> queries, bool overridden, const Text& text) {
  for (const TwinQuery& q : queries) {
    SCOPED_TRACE(q.text);
    const std::string answer = text(q.text);
    EXPECT_EQ(answer, text(q.twin));
    const char* expected = overridden ? q.overridden : q.written;
    if (*expected) {
      EXPECT_EQ(answer, expected);
    }
  }
}

// Runs `body` on a fresh session for every setup: with a declared schema or none, the adjacency
// cache on or off, on each executor.
template <class Body>
void on_every_setup(std::string_view name, const Body& body) {
  for (bool declared : {false, true}) {
    for (const char* adjacency : {"1", "0"}) {
      for (const Executor& e : kExecutors) {
        SCOPED_TRACE(fmt::format("declared {} adjacency {} {}", declared, adjacency, e.name));
        ScopedEnv adj("VELKOR_ADJACENCY", adjacency);
        ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
        ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
        storage::GraphStore session =
            open_session(fmt::format("memory://{}-{}-{}-{}", name, declared, adjacency, e.name));
        body(session, declared);
      }
    }
  }
}

// Nodes reached by an expansion are read only for what the query reads (their label alone for a
// count, a few properties by row position), and counts grouped by properties of a label scan are
// made over its columns. Both must give what reading every node whole gives: from the memtable,
// from flushed tables, and from tables with newer versions in the memtable (a property changed, a
// node deleted, a label removed, a node added), on every executor, with the adjacency cache on
// and off, with and without a declared schema (declared columns, and endpoint labels the schema
// fixes). Each query has a twin that reads the node whole (`keys`) or puts a filter between the
// scan and the count, so the plain paths answer it.
TEST(PipelineStorage, ReachedNodesAndGroupedCounts) {
  const TwinQuery queries[] = {
      {"MATCH (f:Forum)-[:HAS_MEMBER]->(p:Person) RETURN f.num AS f, count(p) AS n ORDER BY f",
       "MATCH (f:Forum)-[:HAS_MEMBER]->(p:Person) WHERE size(keys(p)) >= 0 RETURN f.num AS f, count(p) AS n ORDER BY f",
       "f=1, n=3 | f=2, n=3", "f=1, n=2 | f=2, n=3"},
      // Under OPTIONAL MATCH count(p) skips the NULL bindings: it is not count(*).
      {"MATCH (f:Forum) OPTIONAL MATCH (f)-[:HAS_MEMBER]->(p:Admin) RETURN f.num AS f, count(p) AS n ORDER BY f",
       "MATCH (f:Forum) OPTIONAL MATCH (f)-[:HAS_MEMBER]->(p:Admin) WHERE size(keys(p)) >= 0 "
       "RETURN f.num AS f, count(p) AS n ORDER BY f",
       "f=1, n=1 | f=2, n=0", "f=1, n=1 | f=2, n=0"},
      {"MATCH (f:Forum)-[:HAS_MEMBER]->(p:Person) "
       "RETURN f.num AS f, count(p.city) AS c, min(p.city) AS lo, max(p.city) AS hi, sum(p.num) AS s ORDER BY f",
       "MATCH (f:Forum)-[:HAS_MEMBER]->(p:Person) WHERE size(keys(p)) >= 0 "
       "RETURN f.num AS f, count(p.city) AS c, min(p.city) AS lo, max(p.city) AS hi, sum(p.num) AS s ORDER BY f",
       "f=1, c=3, lo='Oslo', hi='Rome', s=8 | f=2, c=2, lo='Oslo', hi='Oslo', s=8",
       "f=1, c=2, lo='Bergen', hi='Milan', s=6 | f=2, c=3, lo='Bergen', hi='Oslo', s=11"},
      // A node with a wider label set than the one asked for.
      {"MATCH (f:Forum)-[:HAS_MEMBER]->(p:Admin) RETURN p.num AS p, labels(p) AS l",
       "MATCH (f:Forum)-[:HAS_MEMBER]->(p:Admin) WHERE size(keys(p)) >= 0 RETURN p.num AS p, labels(p) AS l",
       "p=5, l=['Admin', 'Person']", "p=5, l=['Admin', 'Person']"},
      {"MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) RETURN t.name AS t, count(m) AS n, sum(m.length) AS total",
       "MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE size(keys(m)) >= 0 "
       "RETURN t.name AS t, count(m) AS n, sum(m.length) AS total",
       "t='a', n=3, total=15", "t='a', n=3, total=17"},
      // Grouped counts over the scan's columns, groups in the aggregate's own order (no ORDER BY).
      {"MATCH (p:Person) RETURN p.city AS c, count(*) AS n, count(p) AS m, count(p.k) AS nk",
       "MATCH (p:Person) WHERE p.num + 0 > 0 RETURN p.city AS c, count(*) AS n, count(p) AS m, count(p.k) AS nk",
       "c=null, n=1, m=1, nk=1 | c='Oslo', n=2, m=2, nk=2 | c='Paris', n=1, m=1, nk=1 | c='Rome', n=1, m=1, nk=0",
       "c='Bergen', n=1, m=1, nk=1 | c='Milan', n=1, m=1, nk=0 | c='Oslo', n=2, m=2, nk=2"},
      // Integer and float keys of equal value, a text key, a missing one.
      {"MATCH (p:Person) RETURN p.k AS k, count(*) AS n", "MATCH (p:Person) WHERE p.num + 0 > 0 RETURN p.k AS k, count(*) AS n",
       "k=null, n=1 | k=1f, n=1 | k=1, n=1 | k=2, n=1 | k='x', n=1", "k=null, n=1 | k=1, n=1 | k=2, n=2"},
      {"MATCH (p:Person) RETURN count(p.city) AS n", "MATCH (p:Person) WHERE p.num + 0 > 0 RETURN count(p.city) AS n",
       "n=4", "n=4"},
      {"MATCH (p:Person {city: 'Oslo'}) RETURN p.k AS k, count(*) AS n",
       "MATCH (p:Person) WHERE p.city = 'Oslo' AND p.num + 0 > 0 RETURN p.k AS k, count(*) AS n",
       "k=1, n=1 | k=2, n=1", "k=2, n=2"},
      {"MATCH (p:Nobody) RETURN count(*) AS n, count(p.x) AS x",
       "MATCH (p:Nobody) WHERE p.num + 0 > 0 RETURN count(*) AS n, count(p.x) AS x", "n=0, x=0", "n=0, x=0"},
  };
  const char* changes[] = {
      "MATCH (p:Person {num: 1}) SET p.city = 'Bergen'",
      "MATCH (p:Person {num: 4}) DETACH DELETE p",
      "MATCH (p:Person {num: 2}) REMOVE p:Person SET p:Former",
      "MATCH (m:Post {length: 5}) SET m.length = 7",
      "MATCH (x:Admin) SET x.city = 'Milan'",
      "MATCH (f:Forum {num: 2}) CREATE (f)-[:HAS_MEMBER]->(:Person {num: 7, city: 'Oslo', k: 2})",
  };
  on_every_setup("reached", [&](storage::GraphStore& session, bool declared) {
    auto text = [&](std::string_view q) {
      auto out = run_cypher(session, q, {});
      return out ? testing::rows_text(*out) : out.error().message;
    };
    if (declared) {
      core::Schema schema;
      schema.labels.emplace("Person", testing::declared_label("Person", {{.name = "num", .kind = core::DataType::Kind::Int64},
                                                                       {.name = "city"}}));
      schema.labels.emplace("Post", testing::declared_label("Post", {{.name = "length", .kind = core::DataType::Kind::Int64}}));
      schema.edge_types.emplace("HAS_MEMBER", core::EdgeTypeDef{"HAS_MEMBER", "Forum", "Person", {}});
      schema.edge_types.emplace("HAS_TAG", core::EdgeTypeDef{"HAS_TAG", "Post", "Tag", {}});
      testing::declare_schema(session, schema);
    }
    text("CREATE (f1:Forum {num: 1}), (f2:Forum {num: 2}), (p1:Person {num: 1, city: 'Oslo', k: 1}), "
         "(p2:Person {num: 2, city: 'Paris', k: 1.0}), (p3:Person {num: 3, city: 'Oslo', k: 2}), "
         "(p4:Person {num: 4, k: 'x'}), (x:Person:Admin {num: 5, city: 'Rome'}), "
         "(f1)-[:HAS_MEMBER]->(p1), (f1)-[:HAS_MEMBER]->(p2), (f1)-[:HAS_MEMBER]->(x), "
         "(f2)-[:HAS_MEMBER]->(p3), (f2)-[:HAS_MEMBER]->(p4), (f2)-[:HAS_MEMBER]->(p1), "
         "(t:Tag {name: 'a'}), (:Post {length: 10})-[:HAS_TAG]->(t), (:Post {length: 5})-[:HAS_TAG]->(t), "
         "(:Post)-[:HAS_TAG]->(t)");
    // Where no schema says where HAS_MEMBER ends, it also reaches a node of another label.
    if (!declared) text("MATCH (f:Forum {num: 1}) CREATE (f)-[:HAS_MEMBER]->(:Other {num: 6, city: 'Oslo'})");
    for (const char* stage : {"memtable", "flushed", "overridden"}) {
      SCOPED_TRACE(stage);
      if (std::string_view(stage) == "flushed") {
        ASSERT_TRUE(session.flush().has_value());
      }
      if (std::string_view(stage) == "overridden") {
        // A schema that says where HAS_MEMBER ends is kept: the node losing the label loses
        // its memberships first.
        if (declared) text("MATCH (:Forum)-[r:HAS_MEMBER]->(:Person {num: 2}) DELETE r");
        for (const char* change : changes) text(change);
      }
      check_twins(queries, std::string_view(stage) == "overridden", text);
    }
  });
}

// Aggregates over one-hop walks from a label scan are counted from the partner lists: from an edge
// type's whole adjacency where only tables hold its edges (tombstones in them included), node by
// node where the memtable holds some of them or the adjacency cache is off. Each must answer as
// its twin, whose filter keeps every row between the walk and the aggregate so that the rows are
// made: on every executor, with and without a schema that says where KNOWS and HAS_TAG end (without
// one, KNOWS also reaches a node of another label).
TEST(PipelineStorage, AggregatesOverWalks) {
  const TwinQuery queries[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) RETURN count(*) AS n",
       "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) WHERE size(keys(c)) >= 0 "
       "RETURN count(*) AS n",
       "n=6", ""},
      {"MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person), (a)-[:KNOWS]-(c) RETURN a.num AS a, count(*) AS n",
       "MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person), (a)-[:KNOWS]-(c) WHERE size(keys(c)) >= 0 "
       "RETURN a.num AS a, count(*) AS n",
       "", ""},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (c)-[:KNOWS]->(a) RETURN a.num AS a, count(*) AS n",
       "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (c)-[:KNOWS]->(a) WHERE size(keys(c)) >= 0 "
       "RETURN a.num AS a, count(*) AS n",
       "", ""},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.num AS a, count(b) AS n ORDER BY n DESC, a LIMIT 3",
       "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE size(keys(b)) >= 0 RETURN a.num AS a, count(b) AS n "
       "ORDER BY n DESC, a LIMIT 3",
       "a=1, n=2 | a=2, n=2 | a=4, n=2", ""},
      {"MATCH (a:Person)-[:KNOWS|LIKES]-(b) RETURN a.num AS a, count(*) AS n",
       "MATCH (a:Person)-[:KNOWS|LIKES]-(b) WHERE size(keys(b)) >= 0 RETURN a.num AS a, count(*) AS n", "", ""},
      {"MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE t.num <= 2 "
       "RETURN t.name AS t, count(m) AS n, sum(m.length) AS total, avg(m.length) AS v, max(m.length) AS hi",
       "MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE t.num <= 2 AND size(keys(m)) >= 0 "
       "RETURN t.name AS t, count(m) AS n, sum(m.length) AS total, avg(m.length) AS v, max(m.length) AS hi",
       "t='a', n=3, total=15, v=7.5f, hi=10 | t='b', n=1, total=null, v=null, hi=null", ""},
      {"MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) RETURN t.name AS t, sum(m.length) AS total",
       "MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE size(keys(m)) >= 0 RETURN t.name AS t, sum(m.length) AS total",
       "sum/avg requires numeric values, got STRING", ""},
      // Posts whose ids follow each other, some rewritten, deleted or relabelled after a flush:
      // the newest version's value is summed.
      {"MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE t.num = 4 RETURN t.name AS t, count(m) AS n, sum(m.length) AS total",
       "MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE t.num = 4 AND size(keys(m)) >= 0 "
       "RETURN t.name AS t, count(m) AS n, sum(m.length) AS total",
       "t='d', n=100, total=104950", "t='d', n=98, total=99667"},
      // A hub reaching more nodes than are settled one by one: the label's nodes are listed.
      {"MATCH (h:Hub)-[:MEMBER]->(p:Person) RETURN h.num AS h, count(p) AS n",
       "MATCH (h:Hub)-[:MEMBER]->(p:Person) WHERE size(keys(p)) >= 0 RETURN h.num AS h, count(p) AS n",
       "h=1, n=1200 | h=2, n=3", "h=1, n=1188 | h=2, n=3"},
      // The same where the label's ids follow each other, as a load hands them out.
      {"MATCH (h:Hub)-[:MEMBER]->(p:Member) RETURN h.num AS h, count(p) AS n",
       "MATCH (h:Hub)-[:MEMBER]->(p:Member) WHERE size(keys(p)) >= 0 RETURN h.num AS h, count(p) AS n",
       "h=3, n=1200", "h=3, n=1194"},
      {"MATCH (h:Hub)-[:MEMBER]->(p:Person)-[:MEMBER]->(q:Person) RETURN count(*) AS n",
       "MATCH (h:Hub)-[:MEMBER]->(p:Person)-[:MEMBER]->(q:Person) WHERE size(keys(q)) >= 0 RETURN count(*) AS n",
       "n=1199", ""},
  };
  const char* changes[] = {
      "MATCH (p:Person) WHERE p.num >= 1100 AND p.num < 1105 DETACH DELETE p",
      "MATCH (p:Person) WHERE p.num >= 1200 AND p.num < 1207 REMOVE p:Person SET p:Former",
      "MATCH (p:Member) WHERE p.num >= 1500 AND p.num < 1505 REMOVE p:Member SET p:Former",
      "MATCH (p:Member {num: 1600}) DETACH DELETE p",
      "MATCH (m:Post) WHERE m.length >= 1050 AND m.length < 1053 SET m.length = 0",
      "MATCH (m:Post {length: 1060}) DETACH DELETE m",
      "MATCH (m:Post {length: 1070}) REMOVE m:Post SET m:Former",
      "MATCH (:Person {num: 1})-[r:KNOWS]->(:Person {num: 3}) DELETE r",
      "MATCH (p:Person {num: 5}) DETACH DELETE p",
      "MATCH (a:Person {num: 3}), (b:Person {num: 1}) CREATE (a)-[:KNOWS]->(b)",
      "MATCH (m:Post {length: 5}) SET m.length = 2.5",
      "MATCH (t:Tag {num: 2}) CREATE (:Post {length: 4})-[:HAS_TAG]->(t)",
  };
  on_every_setup("walks", [&](storage::GraphStore& session, bool declared) {
    auto text = [&](std::string_view q) {
      auto out = run_cypher(session, q, {});
      if (out) return testing::rows_text(*out);
      // The error's text without the layer's prefix, which says where it was raised.
      const std::string& m = out.error().message;
      const std::size_t at = m.find("sum/avg");
      return at == std::string::npos ? m : m.substr(at);
    };
    if (declared) {
      core::Schema schema;
      schema.edge_types.emplace("KNOWS", core::EdgeTypeDef{"KNOWS", "Person", "Person", {}});
      schema.edge_types.emplace("HAS_TAG", core::EdgeTypeDef{"HAS_TAG", "Post", "Tag", {}});
      testing::declare_schema(session, schema);
    }
    text("CREATE (p1:Person {num: 1}), (p2:Person {num: 2}), (p3:Person {num: 3}), (p4:Person {num: 4}), "
         "(p5:Person {num: 5}), (p1)-[:KNOWS]->(p2), (p2)-[:KNOWS]->(p3), (p1)-[:KNOWS]->(p3), "
         "(p3)-[:KNOWS]->(p4), (p2)-[:KNOWS]->(p4), (p4)-[:KNOWS]->(p4), (p4)-[:KNOWS]->(p5), "
         "(p1)-[:LIKES]->(p1), (p2)-[:LIKES]->(p5), "
         "(a:Tag {name: 'a', num: 1}), (b:Tag {name: 'b', num: 2}), (c:Tag {name: 'c', num: 3}), "
         "(:Post {length: 10})-[:HAS_TAG]->(a), (:Post {length: 5})-[:HAS_TAG]->(a), (:Post)-[:HAS_TAG]->(a), "
         "(:Post)-[:HAS_TAG]->(b), (:Post {length: 'x'})-[:HAS_TAG]->(c), (:Post {length: 1})-[:HAS_TAG]->(c)");
    if (!declared) text("MATCH (p:Person {num: 1}) CREATE (p)-[:KNOWS]->(:Other {num: 6})");
    // The hub's members, with members of other labels between them, each knowing the next.
    text("CREATE (:Hub {num: 1}), (:Hub {num: 2})");
    text("MATCH (h:Hub {num: 1}) UNWIND range(1000, 2199) AS i CREATE (h)-[:MEMBER]->(:Person {num: i})");
    text("MATCH (h:Hub {num: 1}) UNWIND range(1, 40) AS i CREATE (h)-[:MEMBER]->(:Other {num: i})");
    text("MATCH (a:Person), (b:Person) WHERE a.num >= 1000 AND b.num = a.num + 1 CREATE (a)-[:MEMBER]->(b)");
    text("MATCH (h:Hub {num: 2}), (p:Person) WHERE p.num < 4 CREATE (h)-[:MEMBER]->(p)");
    text("CREATE (:Hub {num: 3})");
    text("CREATE (:Tag {name: 'd', num: 4})");
    text("MATCH (t:Tag {num: 4}) UNWIND range(1000, 1099) AS i "
         "CREATE (:Post {length: i, _id: '00000000-0000-0003-0000-00000000' + toString(i)})-[:HAS_TAG]->(t)");
    text("MATCH (h:Hub {num: 3}) UNWIND range(1000, 2199) AS i "
         "CREATE (h)-[:MEMBER]->(:Member {num: i, _id: '00000000-0000-0002-0000-00000000' + toString(i)})");
    text("MATCH (h:Hub {num: 3}), (o:Other) CREATE (h)-[:MEMBER]->(o)");
    // "reflushed": the changes flushed too, so that the tables hold tombstones.
    for (const char* stage : {"memtable", "flushed", "overridden", "reflushed"}) {
      SCOPED_TRACE(stage);
      const std::string_view st = stage;
      if (st == "flushed" || st == "reflushed") {
        ASSERT_TRUE(session.flush().has_value());
      }
      if (st == "overridden") {
        for (const char* change : changes) text(change);
      }
      check_twins(queries, st == "overridden" || st == "reflushed", text);
    }
  });
}

// Counts grouped by `type(r)` over every edge come from the live edge counts of each type, over
// the edges of filtered sources from their degrees, and by `labels(n)` over every node from the
// label scans without a row per node (UNWIND labels(n) of filtered nodes: from how many of each
// label's nodes pass). Each must give what expanding or scanning every match gives: from the
// memtable, from flushed tables, and from tables with changes over them in the memtable (an edge
// deleted, a node deleted with its edges, a node relabelled, edges of a new type, a node with no
// label left, a node deleted without its edges, whose edges no read then sees), on every
// executor. Each query has a twin with a filter between the scan and the count, which the plain
// paths answer.
TEST(PipelineStorage, CountsByTypeAndLabels) {
  const TwinQuery queries[] = {
      {"MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS c",
       "MATCH ()-[r]->() WHERE size(keys(r)) >= 0 RETURN type(r) AS t, count(*) AS c",
       "t='KNOWS', c=3 | t='LIKES', c=2 | t='OWNS', c=1", "t='LIKES', c=2 | t='TAGS', c=2"},
      {"MATCH (a)<-[r]-(b) RETURN type(r) AS t, count(r) AS c, count(a) AS n, count(*) AS s",
       "MATCH (a)<-[r]-(b) WHERE size(keys(r)) >= 0 RETURN type(r) AS t, count(r) AS c, count(a) AS n, count(*) AS s",
       "", ""},
      {"MATCH ()-[r:LIKES|KNOWS|LIKES]->() RETURN type(r) AS t, count(*) AS c",
       "MATCH ()-[r:LIKES|KNOWS]->() WHERE size(keys(r)) >= 0 RETURN type(r) AS t, count(*) AS c",
       "t='KNOWS', c=3 | t='LIKES', c=2", "t='LIKES', c=2"},
      {"MATCH ()-[r:NONE]->() RETURN type(r) AS t, count(*) AS c",
       "MATCH ()-[r:NONE]->() WHERE size(keys(r)) >= 0 RETURN type(r) AS t, count(*) AS c", "", ""},
      // Undirected, every edge is met from both ends (a self-loop twice as well).
      {"MATCH ()-[r]-() RETURN type(r) AS t, count(*) AS c",
       "MATCH ()-[r]-() WHERE size(keys(r)) >= 0 RETURN type(r) AS t, count(*) AS c", "", ""},
      {"MATCH (n) RETURN labels(n) AS l, count(*) AS c, count(n) AS m",
       "MATCH (n) WHERE size(keys(n)) >= 0 RETURN labels(n) AS l, count(*) AS c, count(n) AS m",
       "l=[], c=1, m=1 | l=['Admin', 'Person'], c=1, m=1 | l=['Person'], c=3, m=3 | l=['Tag'], c=1, m=1",
       "l=[], c=1, m=1 | l=['Admin', 'Person'], c=1, m=1 | l=['Former'], c=1, m=1 | l=['Person'], c=1, m=1 | "
       "l=['Tag'], c=2, m=2"},
      // Sources filtered by a range the executor tests (over every label, and over one).
      {"MATCH (a)-[r]->(b) WHERE a.num >= 2 RETURN type(r) AS t, count(*) AS c",
       "MATCH (a)-[r]->(b) WHERE a.num >= 2 AND size(keys(r)) >= 0 RETURN type(r) AS t, count(*) AS c",
       "t='KNOWS', c=2 | t='LIKES', c=1 | t='OWNS', c=1", "t='LIKES', c=1"},
      {"MATCH (a:Person)<-[r:KNOWS|LIKES]-(b) WHERE a.num < 3 RETURN type(r) AS t, count(r) AS c, count(b) AS n",
       "MATCH (a:Person)<-[r:KNOWS|LIKES]-(b) WHERE a.num < 3 AND size(keys(r)) >= 0 "
       "RETURN type(r) AS t, count(r) AS c, count(b) AS n",
       "t='KNOWS', c=1, n=1", ""},
      // A node of two labels counts under each; nodes without a label under none.
      {"MATCH (n) WHERE n.num >= 2 UNWIND labels(n) AS l RETURN l, count(*) AS c",
       "MATCH (n) WHERE n.num >= 2 AND size(keys(n)) >= 0 UNWIND labels(n) AS l RETURN l, count(*) AS c",
       "l='Admin', c=1 | l='Person', c=3", "l='Admin', c=1 | l='Former', c=1 | l='Person', c=1"},
  };
  const char* changes[] = {
      "MATCH (:Person {num: 1})-[r:KNOWS]->(:Person {num: 2}) DELETE r",
      "MATCH (p:Person {num: 3}) DETACH DELETE p",
      "MATCH (p:Person {num: 2}) REMOVE p:Person SET p:Former",
      "MATCH (t:Tag) REMOVE t:Tag",
      "MATCH (p:Person {num: 1}) CREATE (p)-[:TAGS]->(:Tag {name: 'b'}), (p)-[:TAGS]->(:Tag {name: 'c'})",
      "MATCH (u) WHERE u.num = 9 DELETE u",
  };
  for (const Executor& e : kExecutors) {
    SCOPED_TRACE(e.name);
    ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
    ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
    storage::GraphStore session = open_session(fmt::format("memory://type-counts-{}", e.name));
    auto text = [&](std::string_view q) {
      auto out = run_cypher(session, q, {});
      return out ? testing::rows_text(*out) : out.error().message;
    };
    auto write = [&](std::string_view q) {
      auto out = run_cypher(session, q, {});
      EXPECT_TRUE(out.has_value()) << q << ": " << out.error().message;
    };
    write("CREATE (p1:Person {num: 1}), (p2:Person {num: 2}), (p3:Person {num: 3}), (x:Person:Admin {num: 5}), "
         "(t:Tag {name: 'a'}), (u:Tmp {num: 9}), "
         "(p1)-[:KNOWS]->(p2), (p2)-[:KNOWS]->(p3), (p3)-[:KNOWS]->(p3), (p1)-[:LIKES]->(t), "
         "(x)-[:LIKES {w: 1}]->(t), (x)-[:OWNS]->(u)");
    write("MATCH (u:Tmp) REMOVE u:Tmp");  // a node with no label
    for (const char* stage : {"memtable", "flushed", "overridden"}) {
      SCOPED_TRACE(stage);
      if (std::string_view(stage) == "flushed") {
        ASSERT_TRUE(session.flush().has_value());
      }
      if (std::string_view(stage) == "overridden") {
        for (const char* change : changes) write(change);
      }
      check_twins(queries, std::string_view(stage) == "overridden", text);
    }
  }
}

// Cycles the multiway join answers read their candidates from the store as the walker's
// expansions do: live versions only, the label checked, properties whole where the query reads
// the node. From the memtable, from flushed tables, and with changes over the tables (a node
// deleted, one relabelled, a property rewritten, a new edge), the join gives the walker's answer.
TEST(PipelineStorage, CyclesAgreeWithTheWalker) {
  const char* queries[] = {
      "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n",
      "MATCH (a:P {num: 1})-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN b.num AS b, properties(c) AS c ORDER BY b, c.num",
      "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN c ORDER BY c.num, a.num",
      "MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WHERE r1.d < 5 AND r2.d < 5 AND r3.d < 5 "
      "AND a.num < b.num RETURN count(*) AS n",
  };
  const char* changes[] = {
      "MATCH (p:P {num: 4}) DETACH DELETE p",
      "MATCH (p:P {num: 5}) REMOVE p:P SET p:Q",
      "MATCH (p:P {num: 3}) SET p.w = 'z'",
      "MATCH (a:P {num: 6}), (b:P {num: 1}) CREATE (a)-[:K]->(b)",
  };
  storage::GraphStore session = open_session("memory://cycles");
  auto text = [&](std::string_view q) {
    auto out = run_cypher(session, q, {});
    return out ? testing::rows_text(*out) : out.error().message;
  };
  text("CREATE (p1:P {num: 1, w: 'a'}), (p2:P {num: 2}), (p3:P {num: 3, w: 'c'}), (p4:P {num: 4, w: 'd'}), "
       "(p5:P {num: 5, w: 'e'}), (p6:P {num: 6, w: 'f'}), "
       "(p1)-[:K {d: 1}]->(p2), (p2)-[:K {d: 2.5}]->(p3), (p3)-[:K {d: 9}]->(p1), (p1)-[:K {d: 3}]->(p3), "
       "(p3)-[:K {d: 1}]->(p4), (p4)-[:K {d: 4}]->(p1), (p2)-[:K]->(p5), (p5)-[:K {d: 1}]->(p1), "
       "(p1)-[:K {d: 2}]->(p5), (p5)-[:K {d: 0.5}]->(p6)");
  for (const char* stage : {"memtable", "flushed", "overridden"}) {
    SCOPED_TRACE(stage);
    if (std::string_view(stage) == "flushed") {
      ASSERT_TRUE(session.flush().has_value());
    }
    if (std::string_view(stage) == "overridden") {
      for (const char* change : changes) text(change);
    }
    for (const char* q : queries) {
      SCOPED_TRACE(q);
      std::string walker;
      {
        ScopedEnv factorize("VELKOR_FACTORIZE", "0");
        ScopedEnv wcoj("VELKOR_WCOJ", "0");
        walker = text(q);
      }
      EXPECT_EQ(walker.find("error"), std::string::npos) << walker;
      ScopedEnv factorize("VELKOR_FACTORIZE", "1");
      ScopedEnv wcoj("VELKOR_WCOJ", "1");
      EXPECT_EQ(text(q), walker);
    }
  }
}

// A counted triangle over every node of one label, as the walker takes it on stored tables (its
// hops' partners from one scan of the label, which also gives the scan's rows), keeps the row
// path's row cap: the scan's rows count against it before any hop is taken.
TEST(PipelineStorage, CountedCyclesKeepTheScansRowCap) {
  storage::GraphStore session = open_session("memory://cycle-cap");
  ASSERT_TRUE(run_cypher(session,
                         "CREATE (p1:P {num: 1}), (p2:P {num: 2}), (p3:P {num: 3}), (p4:P {num: 4}), "
                         "(p1)-[:K {d: 1}]->(p2), (p2)-[:K {d: 2}]->(p3), (p1)-[:K {d: 3}]->(p3), "
                         "(p2)-[:K {d: 1}]->(p4), (p1)-[:K {d: 1}]->(p4), (p3)-[:K {d: 9}]->(p4)",
                         {})
                  .has_value());
  ASSERT_TRUE(session.flush().has_value());
  const char* query =
      "MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WHERE r1.d < 5 AND r2.d < 5 AND r3.d < 5 "
      "AND a.num < b.num RETURN count(*) AS n";
  auto q = parse_statement(query);
  ASSERT_TRUE(q.has_value());
  auto lowered = lower::lower_query(*q);
  ASSERT_TRUE(lowered.has_value());
  const LogicalPlan plan = optimize::optimize_plan(std::move(lowered->plan), PlannerStats{});
  const std::set<std::string> used = ops::used_variables(plan);
  struct C {
    std::optional<std::uint64_t> cap;
    std::string expected;  // the count, or the error text
  };
  const C cases[] = {
      {std::nullopt, "2"},
      {4, "2"},
      {3, "query exceeded the configured row cap of 3"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.cap ? *c.cap : 0);
    auto reader = session_reader(session);
    ExecContext ctx(QueryLimits{.row_cap = c.cap, .deadline = std::nullopt});
    const Params params;
    walker::Walker w(*reader, params, used, ctx);
    auto rows = w.execute(plan);
    EXPECT_EQ(rows ? testing::value_text(*rows->at(0).get("n")) : rows.error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace velkor::query
