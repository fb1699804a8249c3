// Every read query of the walker's end-to-end tables, run three ways: on the walker, on the
// factorised executor, and on the factorised executor with the multiway-join rewrite. The
// factorised executor must give the walker's rows in the walker's order. Where the rewrite
// turned a cyclic pattern into a MultiwayJoin the join's own order (head scan order, then
// ascending ids) replaces the expansion order, so those answers are compared as multisets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "query/cost/planner_stats.h"
#include "query/exec/factor/executor.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/pipeline.h"
#include "query/exec/tests/fake_graph.h"
#include "query/exec/tests/social_cases.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/expr_vars.h"
#include "query/plan/lower.h"

namespace velkor::query {
namespace {

using testing::Case;
using testing::FakeGraph;

enum class ExecPath { Walker, Factorised, Multiway };

void set_path(ExecPath p) {
  auto set = [](const char* name, bool on) {
    if (on) {
      setenv(name, "1", 1);
    } else {
      unsetenv(name);
    }
  };
  set("VELKOR_FACTORIZE", p != ExecPath::Walker);
  set("VELKOR_WCOJ", p == ExecPath::Multiway);
}

struct Answer {
  std::string text;
  std::vector<std::string> rows;  // one text per row, for multiset comparison
};

Answer run(ExecPath p, std::string_view q, const Params& params, FakeGraph g = testing::social_fake_graph()) {
  set_path(p);
  auto out = run_cypher_on(storage::Manifest{}, g, q, params);
  set_path(ExecPath::Walker);
  if (!out) return {out.error().message, {out.error().message}};
  Answer a{testing::rows_text(*out), {}};
  for (const Row& r : out->rows) {
    QueryOutput one{out->columns, {r}};
    a.rows.push_back(testing::rows_text(one));
  }
  std::ranges::sort(a.rows);
  return a;
}

template <class Pred>
bool holds(const LogicalPlan& p, const Pred& pred) {
  if (pred(p)) return true;
  for (const LogicalPlan* c : p.children()) {
    if (holds(*c, pred)) return true;
  }
  return false;
}

// Whether the plan that `p` runs for `q` holds an operator for which `pred` is true.
template <class Pred>
bool plan_holds(ExecPath p, std::string_view q, const Pred& pred) {
  set_path(p);
  auto parsed = parse_statement(q);
  bool out = false;
  if (parsed) {
    auto lowered = lower::lower_query(*parsed);
    if (lowered) {
      PlannerStats stats = PlannerStats::from_snapshot(storage::Manifest{});
      out = holds(optimize::optimize_plan(std::move(lowered->plan), stats), pred);
    }
  }
  set_path(ExecPath::Walker);
  return out;
}

bool rewritten_to_multiway(std::string_view q) {
  return plan_holds(ExecPath::Multiway, q, [](const LogicalPlan& p) { return p.is<op::MultiwayJoin>(); });
}

void differential(const std::vector<Case>& cases, const Params& params = {},
                  const FakeGraph& g = testing::social_fake_graph()) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer walker = run(ExecPath::Walker, c.query, params, g);
    EXPECT_EQ(walker.text, c.expected);
    EXPECT_EQ(run(ExecPath::Factorised, c.query, params, g).text, walker.text);
    const Answer multiway = run(ExecPath::Multiway, c.query, params, g);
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
TEST(Differential, ProjectedTargets) { differential(testing::projected_targets_cases()); }
TEST(Differential, SubqueriesJoinsAndUnions) { differential(testing::subqueries_joins_and_unions_cases()); }
TEST(Differential, ErrorTexts) { differential(testing::error_texts_cases()); }
TEST(Differential, UnlabelledNodesAndSelfLoops) {
  differential(testing::unlabelled_and_loop_cases(), testing::unlabelled_and_loop_params(),
               testing::fake_graph(testing::unlabelled_and_loop_graph()));
}

// An edge is matched only while both its end nodes are live; node 2 is gone (deleted, or never
// written), its edges still stored. Every read path agrees: one hop, the nodes a walk of several
// hops passes, shortestPath, the counts answered without rows (stored edge counts, grouped
// counts, walk aggregates, the multiway join), OPTIONAL MATCH, pattern comprehensions and EXISTS.
// T is declared between A nodes, so its target reads would be skipped if stored edges were
// trusted.
TEST(Differential, EdgesToGoneNodesAreNeverMatched) {
  // a(1) -> [2] -> b(3), a -> b2(4) -> b; x(5) -> y(6) -> [2], x -> [2]: a triangle through 2.
  FakeGraph g;
  for (auto [n, k] : {std::pair{1, "a"}, {3, "b"}, {4, "b2"}}) g.node(n, {"A"}, {{"k", RuntimeValue(std::string(k))}});
  for (auto [n, k] : {std::pair{5, "x"}, {6, "y"}}) g.node(n, {"C"}, {{"k", RuntimeValue(std::string(k))}});
  for (auto [s, d] : {std::pair{1, 2}, {2, 3}, {1, 4}, {4, 3}}) g.edge("T", s, d, {});
  for (auto [s, d] : {std::pair{5, 6}, {6, 2}, {5, 2}}) g.edge("U", s, d, {});
  g.declare("T", "A", "A");
  differential(
      {
          {"MATCH ()-[r:T]->() RETURN count(r) AS n", "n=2"},
          {"MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n", "t='T', n=2 | t='U', n=1"},
          {"MATCH (a:A)-[:T]->(b:A) RETURN count(b) AS n", "n=2"},
          {"MATCH (a:A)-[:T]->(b:A) RETURN a.k AS k, count(*) AS n", "k='a', n=1 | k='b2', n=1"},
          {"MATCH (a:A)<-[:T]-(b:A) RETURN a.k AS k, count(*) AS n", "k='b', n=1 | k='b2', n=1"},
          {"MATCH (a:A)-[:T]-(b) RETURN count(*) AS n", "n=4"},
          {"MATCH (a:A {k: 'a'}), (b:A {k: 'b'}) MATCH (a)-[:T*2]->(b) RETURN count(*) AS n", "n=1"},
          {"MATCH (a:A {k: 'a'}), (b:A {k: 'b'}) MATCH (a)-[:T*2..2]->(b) WHERE a <> b RETURN count(*) AS n", "n=1"},
          {"MATCH (a:A {k: 'a'})-[:T*1..3]->(x) RETURN x.k AS k", "k='b2' | k='b'"},
          {"MATCH (a:A {k: 'a'}), (b:A {k: 'b'}) MATCH p = shortestPath((a)-[:T*1..5]->(b)) RETURN length(p) AS n",
           "n=2"},
          {"MATCH (a:A {k: 'a'}), (b:A {k: 'b'}) MATCH p = shortestPath((a)-[:T*1..5]->(b)) "
           "RETURN length(p) AS n, p IS NULL AS z",
           "n=2, z=false"},
          {"MATCH (a:A {k: 'b'}), (b:A {k: 'a'}) MATCH p = shortestPath((a)-[:T*1..5]-(b)) RETURN length(p) AS n",
           "n=2"},
          {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) RETURN a.k AS k, count(b) AS n",
           "k='a', n=1 | k='b', n=0 | k='b2', n=1"},
          {"MATCH (a:A) RETURN a.k AS k, [(a)-[:T]->(b) | b.k] AS l", "k='a', l=['b2'] | k='b', l=[] | k='b2', l=['b']"},
          {"MATCH (a:A) WHERE EXISTS((a)<-[:T]-()) RETURN a.k AS k", "k='b' | k='b2'"},
          {"MATCH (x:C)-[:U]->(y:C)-[:U]->(z:C), (x)-[:U]->(z) RETURN count(*) AS n", "n=0"},
          {"MATCH (x:C)-[:U]->(y:C)-[:U]->(z), (x)-[:U]->(z) RETURN count(*) AS n", "n=0"},
          {"MATCH (x:C)-[:U]->(y) RETURN x.k AS k, count(y) AS n", "k='x', n=1"},
      },
      {}, g);
}

// Partners the schema fixes, counted or not read at all, under ORDER BY ... SKIP / LIMIT: the
// executors that leave them unread, count partner lists or keep only the best rows give the rows
// that reading every partner and sorting every row gives, ties and NULLs included. T is declared
// from A to B; node 13 also carries C, which only a read partner shows.
TEST(Differential, DeclaredPartnersCountedOrUnreadUnderTopN) {
  FakeGraph g;
  const std::vector<std::tuple<int, const char*, std::optional<std::int64_t>>> sources{
      {1, "a", 1}, {2, "b", 3}, {3, "c", std::nullopt}, {4, "d", 3}, {5, "e", 0}};
  for (const auto& [n, k, w] : sources) {
    ValueMap props{{"k", RuntimeValue(std::string(k))}};
    if (w) props.emplace("w", RuntimeValue::integer(*w));
    g.node(n, {"A"}, std::move(props));
  }
  for (int n : {10, 11, 12}) g.node(n, {"B"}, {{"k", RuntimeValue(fmt::format("t{}", n))}});
  g.node(13, {"B", "C"}, {{"k", RuntimeValue(std::string("t13"))}});
  for (auto [s, d] : {std::pair{1, 10}, {1, 11}, {1, 12}, {2, 10}, {2, 11}, {3, 13}, {4, 10}}) g.edge("T", s, d, {});
  g.declare("T", "A", "B");
  differential(
      {
          {"MATCH (a:A)-[:T]->(b:B) RETURN a.k AS k, count(b) AS n ORDER BY n DESC, k LIMIT 3",
           "k='a', n=3 | k='b', n=2 | k='c', n=1"},
          {"MATCH (a:A)-[:T]->(b:B) RETURN a.k AS k, count(b) AS n ORDER BY n DESC, k SKIP 1 LIMIT 2",
           "k='b', n=2 | k='c', n=1"},
          {"MATCH (a:A)-[:T]->(b) RETURN a.w AS w, a.k AS k ORDER BY w DESC LIMIT 4",
           "w=3, k='b' | w=3, k='b' | w=3, k='d' | w=1, k='a'"},
          {"MATCH (a:A)-[:T]->(b) RETURN a.w AS w, a.k AS k ORDER BY w SKIP 5 LIMIT 3",
           "w=3, k='d' | w=null, k='c'"},
          {"MATCH (a:A)-[:T]->(b) RETURN DISTINCT a.w AS w ORDER BY w DESC LIMIT 3", "w=3 | w=1 | w=null"},
          {"MATCH (a:A)-[r:T]->(b) RETURN count(b) AS n, count(r) AS m", "n=7, m=7"},
          {"MATCH (b:B)<-[:T]-(a) RETURN b.k AS k, count(a) AS n ORDER BY n DESC, k LIMIT 2",
           "k='t10', n=3 | k='t11', n=2"},
          {"MATCH (a:A)-[:T]->(b:C) RETURN a.k AS k, count(b) AS n", "k='c', n=1"},
          {"MATCH (a:A)-[:T]->(b) RETURN labels(b) AS l, count(*) AS n ORDER BY n DESC LIMIT 1", "l=['B'], n=6"},
          {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b:B) RETURN a.k AS k, count(b) AS n ORDER BY n, k LIMIT 2",
           "k='e', n=0 | k='c', n=1"},
      },
      {}, g);
}

// Whole-row operators over a label scan under stacked filters (the factorised executor hands them
// the scan's rows without building a chunk): same rows, same order, same first error.
TEST(Differential, WholeRowOperatorsOverFilteredScans) {
  differential({
      {"MATCH (p:Person) WHERE p.age > 20 WITH p WHERE p.city <> 'Paris' "
       "RETURN p.city AS c, count(*) AS n ORDER BY c", "c='Berlin', n=2 | c='Rome', n=2"},
      {"MATCH (p:Person) WHERE p.age > 26 RETURN DISTINCT p.city AS c", "c='Paris' | c='Rome' | c='Berlin'"},
      {"MATCH (p:Person) WHERE p.age < 30 RETURN p.name AS n UNION ALL "
       "MATCH (p:Person) WHERE p.age > 40 RETURN p.name AS n", "n='Bob' | n='Eve' | n='Frank'"},
      {"MATCH (n) WHERE n.name STARTS WITH 'A' OR n.name = 'Rome' RETURN n.name AS n", "n='Alice'"},
      {"MATCH (p:Person) WHERE p.name - 1 > 2 RETURN count(*) AS n",
       "Cypher execution error: EvalError: cannot apply `-` between STRING and INTEGER at [23..33)"},
  });
}

// A MATCH of comma-separated parts gives, on every path, the rows of the same patterns written as
// separate MATCH clauses.
TEST(Differential, PatternListsMatchSeparateClauses) {
  for (const auto& c : testing::pattern_list_pairs()) {
    SCOPED_TRACE(c.comma);
    differential({{c.comma, c.expected}});
    if (!c.clauses) continue;
    for (ExecPath p : {ExecPath::Walker, ExecPath::Factorised, ExecPath::Multiway}) {
      EXPECT_EQ(run(p, c.comma, {}).rows, run(p, c.clauses, {}).rows);
    }
  }
  // Started at the bound node, the triangle is one chain of hops the multiway join answers.
  EXPECT_TRUE(rewritten_to_multiway(
      "MATCH (a:Person)-[:KNOWS]->(b:Person), (c:Person)-[:KNOWS]->(b), (a)-[:KNOWS]->(c) RETURN a"));
}

// Equi-joins of comma-separated patterns become HashJoins (build on the left, rows in right order
// and, per right row, in the left order of its matches); pattern predicates over one labelled
// node become semi joins. The factorised joins keep the probe side's chunk, expansions included.
std::vector<Case> hash_join_cases() {
  return {
      {"MATCH (a:Person)-[:KNOWS]->(b:Person), (c:Person) WHERE c.city = b.city AND c <> b "
       "RETURN a.name AS a, b.name AS b, c.name AS c",
       "a='Alice', b='Carol', c='Alice' | a='Bob', b='Carol', c='Alice' | a='Dave', b='Eve', c='Bob' | "
       "a='Alice', b='Bob', c='Eve' | a='Bob', b='Dave', c='Frank' | a='Carol', b='Dave', c='Frank'"},
      {"MATCH (c:Person), (a:Person)-[:KNOWS]->(b:Person) WHERE c.city = b.city AND c <> b "
       "RETURN a.name AS a, b.name AS b, c.name AS c",
       "a='Alice', b='Bob', c='Eve' | a='Alice', b='Carol', c='Alice' | a='Bob', b='Carol', c='Alice' | "
       "a='Bob', b='Dave', c='Frank' | a='Carol', b='Dave', c='Frank' | a='Dave', b='Eve', c='Bob'"},
      // Frank has no score: a NULL key on both sides.
      {"MATCH (a:Person), (b:Person) WHERE a.score = b.score - 1 RETURN a.name AS a, b.name AS b",
       "a='Alice', b='Bob' | a='Bob', b='Carol' | a='Carol', b='Dave' | a='Dave', b='Eve'"},
      {"MATCH (c:Nobody), (p:Person) WHERE c.age = p.age RETURN p.name AS n", ""},
      {"MATCH (p:Person) WITH p MATCH (c:City) WHERE c.score = p.score RETURN p.name AS n, c.name AS c",
       "n='Alice', c='Paris'"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE (b)-[:LIVES_IN]->(:City) RETURN a.name AS a, b.name AS b",
       "a='Alice', b='Carol' | a='Bob', b='Carol'"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE NOT (b)-[:KNOWS]->(:Person {city: 'Rome'}) "
       "RETURN a.name AS a, b.name AS b",
       "a='Bob', b='Dave' | a='Carol', b='Dave' | a='Dave', b='Eve'"},
      {"MATCH (p:Person) WHERE (p)-[:KNOWS]->(:Nobody) RETURN p.name AS n", ""},
      {"MATCH (p:Person) WHERE NOT (p)-[:KNOWS]->(:Nobody) RETURN p.name AS n",
       "n='Alice' | n='Bob' | n='Carol' | n='Dave' | n='Eve' | n='Frank'"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person), (c:City) WHERE b.city = c.name "
       "RETURN c.name AS c, count(*) AS n",
       "c='Paris', n=2"},
  };
}

TEST(Differential, HashJoins) { differential(hash_join_cases()); }

// The tables above reach every kind of hash join, so the comparisons cover them.
TEST(Differential, TablesCoverEveryHashJoin) {
  std::vector<Case> all = hash_join_cases();
  for (auto table : {testing::optional_match_and_nulls_cases, testing::subqueries_joins_and_unions_cases}) {
    for (const Case& c : table()) all.push_back(c);
  }
  auto covered = [&](auto pred) {
    return std::ranges::any_of(all, [&](const Case& c) { return plan_holds(ExecPath::Factorised, c.query, pred); });
  };
  auto inner = [](bool residual) {
    return [residual](const LogicalPlan& p) {
      const auto* j = p.get_if<op::HashJoin>();
      return j && j->residual.has_value() == residual;
    };
  };
  auto semi = [](bool anti) {
    return [anti](const LogicalPlan& p) {
      const auto* j = p.get_if<op::HashSemiJoin>();
      return j && j->anti == anti;
    };
  };
  EXPECT_TRUE(covered(inner(false)));
  EXPECT_TRUE(covered(inner(true)));
  EXPECT_TRUE(covered(semi(false)));
  EXPECT_TRUE(covered(semi(true)));
}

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

// Aggregates over one-hop walks from a label scan, grouped by the scanned node, are counted from
// the partner lists without a row per walk. Each must give, on every path, what its twin gives on
// the walker: the same query with a filter that keeps every row between the walk and the
// aggregate, so that the rows are made and aggregated. The graph has a partner without the
// target's label (no schema declares where KNOWS ends), an unlabelled one, a self-loop, two
// triangles, a node without a property the sums read.
struct WalkTwin {
  const char* pattern;
  const char* where;  // on the source, or ""
  const char* keep;   // the twin's filter, true on every row
  const char* ret;
  const char* expected;  // "" where the twin's answer is enough
};

std::vector<WalkTwin> walk_twins() {
  return {
      {"(a:Person)-[:KNOWS]->(b:Person)", "", "size(keys(b)) >= 0", "a.name AS a, count(b) AS n",
       "a='Alice', n=2 | a='Bob', n=2 | a='Carol', n=1 | a='Dave', n=1"},
      {"(a:Person)-[:KNOWS]->(b)", "", "size(keys(b)) >= 0", "a.name AS a, count(*) AS n", ""},
      {"(a:Person)-[:KNOWS]-(b:Person)", "", "size(keys(b)) >= 0",
       "a.name AS a, count(*) AS n, sum(b.age) AS s, avg(b.age) AS v, min(b.name) AS lo, max(b.name) AS hi", ""},
      {"(a:Person)-[:KNOWS|LIKES]-(b)", "", "size(keys(b)) >= 0", "a.name AS a, count(*) AS n",
       "a='Alice', n=2 | a='Bob', n=3 | a='Carol', n=3 | a='Dave', n=3 | a='Eve', n=2 | a='Frank', n=1"},
      {"(a:Person)-[:LIKES]-(b)", "", "size(keys(b)) >= 0", "count(*) AS n", "n=1"},
      {"(a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c)", "", "size(keys(c)) >= 0",
       "count(*) AS n", "n=2"},
      {"(a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c)", "", "size(keys(c)) >= 0",
       "a.name AS a, count(*) AS n", "a='Alice', n=1 | a='Bob', n=1"},
      {"(a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (c)<-[:KNOWS]-(a)", "", "size(keys(c)) >= 0",
       "count(*) AS n", "n=2"},
      {"(a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person), (a)-[:KNOWS]-(c)", "", "size(keys(c)) >= 0",
       "a.city AS city, count(*) AS n", ""},
      {"(a:Person)-[:KNOWS]-(b)-[:KNOWS|LIKES]-(c), (c)-[:KNOWS|LIKES]-(a)", "", "size(keys(c)) >= 0",
       "count(*) AS n", ""},
      {"(a:Person)-[:KNOWS]->(b)-[:LIKES]-(b)", "", "size(keys(b)) >= 0", "a.name AS a, count(*) AS n",
       "a='Dave', n=1"},
      {"(a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)", "a.age > 26", "size(keys(c)) >= 0",
       "a.name AS a, count(*) AS n, sum(c.age) AS s, max(c.name) AS m", ""},
      {"(a:Person)-[:KNOWS]->(b)", "a.age >= 40", "size(keys(b)) >= 0",
       "a.name AS a, sum(b.score) AS s, avg(b.score) AS v, count(b.score) AS c, min(b.score) AS lo", ""},
      {"(a:Person)-[:KNOWS]->(b)", "", "size(keys(b)) >= 0", "a.name AS a, sum(b.name) AS s",
       "Cypher execution error: runtime: sum/avg requires numeric values, got STRING"},
      {"(a:Person)-[:KNOWS]->(b)", "", "size(keys(b)) >= 0", "a.name AS a, count(*) AS n, avg(b.city) AS s", ""},
      {"(a:Person)-[:LIVES_IN]->(c:City)", "", "size(keys(c)) >= 0", "a.name AS a, sum(c.score) AS s, count(*) AS n",
       "a='Alice', s=1f, n=1 | a='Carol', s=1f, n=1"},
      {"(a:Person)-[:LIVES_IN]->(c)", "", "size(keys(c)) >= 0", "sum(c.score) AS s, count(*) AS n", "s=2f, n=2"},
      {"(a:Person)-[:NONE]->(b)", "", "size(keys(b)) >= 0", "count(*) AS n, sum(b.age) AS s", "n=0, s=null"},
      {"(a:Person)-[:NONE]->(b)", "", "size(keys(b)) >= 0", "a.name AS a, count(*) AS n", ""},
      {"(a:Nobody)-[:KNOWS]->(b)", "", "size(keys(b)) >= 0", "max(b.age) AS m", "m=null"},
  };
}

// The query, and its twin.
std::pair<std::string, std::string> walk_queries(const WalkTwin& t) {
  const std::string where = *t.where ? fmt::format(" WHERE {}", t.where) : "";
  const std::string twin_where = *t.where ? fmt::format(" WHERE {} AND {}", t.where, t.keep) : fmt::format(" WHERE {}", t.keep);
  return {fmt::format("MATCH {}{} RETURN {}", t.pattern, where, t.ret),
          fmt::format("MATCH {}{} RETURN {}", t.pattern, twin_where, t.ret)};
}

TEST(Differential, AggregatesOverWalksMatchTheirRows) {
  const FakeGraph g = testing::fake_graph(testing::unlabelled_and_loop_graph());
  for (const WalkTwin& t : walk_twins()) {
    const auto [query, twin] = walk_queries(t);
    SCOPED_TRACE(query);
    const Answer expected = run(ExecPath::Walker, twin, {}, g);
    if (*t.expected) {
      EXPECT_EQ(expected.text, t.expected);
    }
    for (ExecPath p : {ExecPath::Walker, ExecPath::Factorised, ExecPath::Multiway}) {
      const Answer got = run(p, query, {}, g);
      if (p == ExecPath::Multiway && rewritten_to_multiway(query)) {
        EXPECT_EQ(got.rows, expected.rows);
      } else {
        EXPECT_EQ(got.text, expected.text);
      }
    }
  }
}

// The row cap holds for the rows the expansions would have made: a walk counted without its rows
// fails, or not, where its twin does.
TEST(Differential, AggregatesOverWalksKeepTheRowCap) {
  const FakeGraph g = testing::fake_graph(testing::unlabelled_and_loop_graph());
  auto plan_of = [](std::string_view q) {
    auto lowered = lower::lower_query(*parse_statement(q));
    return optimize::optimize_plan(std::move(lowered->plan), PlannerStats::from_snapshot(storage::Manifest{}));
  };
  auto walked = [&](const LogicalPlan& p, const ExecContext& ctx) -> std::string {
    FakeGraph graph = g;
    const Params params;
    auto used = ops::used_variables(p);
    walker::Walker w(graph, params, used, ctx);
    auto rows = w.execute(p);
    if (!rows) return rows.error().to_string();
    QueryOutput out{{}, std::move(*rows)};
    return testing::rows_text(out);
  };
  for (const WalkTwin& t : walk_twins()) {
    const auto [query, twin] = walk_queries(t);
    SCOPED_TRACE(query);
    const LogicalPlan plan = plan_of(query);
    const LogicalPlan twin_plan = plan_of(twin);
    for (std::uint64_t cap : {1, 2, 3, 5, 6, 7, 11, 12}) {
      SCOPED_TRACE(cap);
      const ExecContext capped(QueryLimits{.row_cap = cap});
      EXPECT_EQ(walked(plan, capped), walked(twin_plan, capped));
    }
  }
}

// A comparison with a parameter is taken into the label scan as a literal is, and keeps the
// filter's answer on every path whatever the parameter holds: the same query with the property
// read as `[x][0]`, which no scan takes over, gives the same rows.
TEST(Differential, ParameterComparisonsMatchTheFilter) {
  const RuntimeValue values[] = {
      RuntimeValue(std::int64_t{30}), RuntimeValue(30.0), RuntimeValue(1.0), RuntimeValue(29.5),
      RuntimeValue("Paris"), RuntimeValue(true), RuntimeValue(),
      RuntimeValue(ValueList{RuntimeValue(std::int64_t{30}), RuntimeValue("Rome"), RuntimeValue(), RuntimeValue(1.0)}),
      RuntimeValue(ValueList{RuntimeValue(ValueList{}), RuntimeValue(std::int64_t{25})}),
      RuntimeValue(ValueMap{{"a", RuntimeValue(std::int64_t{30})}}),
  };
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"MATCH (p:Person) WHERE {} = $v RETURN p.name AS n ORDER BY n", "p.age"},
      {"MATCH (p:Person) WHERE $v < {} RETURN p.name AS n ORDER BY n", "p.age"},
      {"MATCH (p:Person) WHERE {} >= $v RETURN p.name AS n ORDER BY n", "p.city"},
      {"MATCH (p) WHERE {} = $v RETURN p.name AS n ORDER BY n", "p.score"},
      {"MATCH (p) WHERE {} IN $v RETURN p.name AS n ORDER BY n", "p.city"},
      {"MATCH (p:Person)-[:KNOWS]->(f:Person) WHERE {} IN $v RETURN p.name AS p, f.name AS f ORDER BY p, f",
       "p.age"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) WHERE {} <= $v "
       "RETURN count(*) AS n",
       "a.age"},
  };
  for (const auto& [form, property] : forms) {
    const std::string pushed = fmt::format(fmt::runtime(form), property);
    const std::string evaluated = fmt::format(fmt::runtime(form), fmt::format("[{}][0]", property));
    SCOPED_TRACE(pushed);
    EXPECT_TRUE(plan_holds(ExecPath::Multiway, pushed, [](const LogicalPlan& p) {
      const auto* s = p.get_if<op::NodeScan>();
      const auto* m = p.get_if<op::MultiwayJoin>();
      return (s && !s->predicates.empty() && s->predicates[0].parameter) ||
             (m && !m->vars[0].predicates.empty() && m->vars[0].predicates[0].parameter);
    }));
    for (const RuntimeValue& v : values) {
      const Params params{{"v", v}};
      SCOPED_TRACE(testing::value_text(v));
      for (ExecPath path : {ExecPath::Walker, ExecPath::Factorised, ExecPath::Multiway}) {
        EXPECT_EQ(run(path, pushed, params).rows, run(path, evaluated, params).rows);
      }
    }
  }
  // A parameter the query was not given fails as the filter does, once a node reaches it.
  differential({
      {"MATCH (p:Person) WHERE p.age = $missing RETURN p.name AS n",
       "Cypher execution error: EvalError: parameter `$missing` not provided at [31..39)"},
      {"MATCH (p:Person) WHERE p.city IN $missing RETURN p.name AS n",
       "Cypher execution error: EvalError: parameter `$missing` not provided at [33..41)"},
      {"MATCH (p:Nobody) WHERE p.age = $missing RETURN p.name AS n", ""},
  });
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

// The tables reach id lookups both alone and over the rows of an earlier clause.
TEST(Differential, TablesCoverIdLookupsOverRows) {
  auto covered = [](bool over_rows) {
    return std::ranges::any_of(testing::subqueries_joins_and_unions_cases(), [&](const Case& c) {
      return plan_holds(ExecPath::Factorised, c.query, [&](const LogicalPlan& p) {
        const auto* l = p.get_if<op::NodeById>();
        return l && l->input->is<op::Empty>() != over_rows;
      });
    });
  };
  EXPECT_TRUE(covered(false));
  EXPECT_TRUE(covered(true));
}

// The planner puts a property lookup only over Empty. Over several entries (a repeated value, a
// miss, a NULL, a value with several matches) the factorised lookup still gives the walker's rows,
// and fails with the walker's row-cap error.
TEST(Differential, PropertyLookupsOverSeveralEntries) {
  FakeGraph g = testing::social_fake_graph();
  const Params params{{"cities", RuntimeValue(ValueList{"Paris", "Oslo", RuntimeValue(), "Berlin", "Paris"})}};
  auto plan = [](bool all) {
    LogicalPlan unwind(op::Unwind{LogicalPlan(op::Empty{}), Expr(ParameterExpr{"cities"}, Span{}), "c"});
    return LogicalPlan(op::NodeByPropertyValue{std::move(unwind), "Person", "p", "city",
                                               make_variable("c", Span{}), all});
  };
  auto text = [](const Rows& rows) {
    std::string out;
    for (const Row& r : rows) out += testing::value_text(*r.get("c")) + testing::value_text(*r.get("p")) + " ";
    return out;
  };
  auto walker_run = [&](const LogicalPlan& p, const ExecContext& ctx) -> std::string {
    auto used = ops::used_variables(p);
    walker::Walker w(g, params, used, ctx);
    auto rows = w.execute(p);
    return rows ? text(*rows) : rows.error().to_string();
  };
  auto factor_run = [&](const LogicalPlan& p, const ExecContext& ctx) -> std::string {
    auto chunk = factor::execute_factor(p, g, params, ops::used_variables(p), ctx);
    return chunk ? text(factor::to_rows(*chunk)) : chunk.error().to_string();
  };
  const ExecContext unlimited;
  const ExecContext capped(QueryLimits{.row_cap = 5});  // the UNWIND passes; 6 matches do not
  EXPECT_EQ(walker_run(plan(false), unlimited), "'Paris'(Alice) 'Berlin'(Bob) 'Paris'(Alice) ");
  EXPECT_EQ(walker_run(plan(true), unlimited),
            "'Paris'(Alice) 'Paris'(Carol) 'Berlin'(Bob) 'Berlin'(Eve) 'Paris'(Alice) 'Paris'(Carol) ");
  for (bool all : {false, true}) {
    EXPECT_EQ(factor_run(plan(all), unlimited), walker_run(plan(all), unlimited));
    EXPECT_EQ(factor_run(plan(all), capped), walker_run(plan(all), capped));
  }
}

// A chain started at a later node pinned by its property map (walked backwards to its first node,
// then forwards) gives the rows of the same chain started at its first node, on every path:
// variable-length hops with zero hops and several walks to one node, undirected and multi-type
// hops, a self-loop, a named path, an unnamed node in the middle.
TEST(Differential, ChainsStartedAtTheirPinnedNode) {
  testing::GraphSpec spec;
  for (std::uint8_t n = 1; n <= 10; ++n) {
    const char* label = n <= 2 ? "Post" : n <= 8 ? "Comment" : "Person";
    spec.nodes.push_back({n, {label}, {{"num", RuntimeValue(std::int64_t{n})}}});
  }
  auto edge = [&](const char* type, std::uint8_t a, std::uint8_t b) { spec.edges.push_back({type, a, b, {}}); };
  for (auto [a, b] : {std::pair{3, 1}, {4, 1}, {5, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 2}}) edge("REPLY_OF", a, b);
  for (auto [a, b] : {std::pair{4, 3}, {6, 3}}) edge("LIKES", a, b);
  for (auto [a, b] : {std::pair{3, 9}, {4, 10}, {5, 9}, {6, 10}, {7, 9}, {8, 10}}) edge("HAS_CREATOR", a, b);
  for (auto [a, b] : {std::pair{9, 10}, {9, 9}}) edge("KNOWS", a, b);
  const FakeGraph g = testing::fake_graph(spec);
  const Params params{{"post", RuntimeValue(std::int64_t{1})}};

  struct Pinned {
    const char* first;    // the chain's first node, bound by the as-written form's first clause
    const char* pivot;    // the node the chain starts at
    const char* pattern;  // MATCH <pattern> RETURN <ret>
    const char* ret;
    std::size_t rows;
  };
  const std::vector<Pinned> cases = {
      {"c:Comment", "m", "(c:Comment)-[:REPLY_OF*1..3]->(m:Post {num: $post})", "c.num AS c", 6},
      {"c", "m", "(c)-[:REPLY_OF*0..2]->(m:Post {num: 1})", "c.num AS c, m.num AS m", 5},
      {"c:Comment", "m", "(c:Comment)-[:REPLY_OF|LIKES*1..2]-(m:Comment {num: 3})", "c.num AS c", 13},
      {"a:Person", "c", "(a:Person)<-[:HAS_CREATOR]-(c:Comment {num: 5})-[:REPLY_OF*1..2]->(m)",
       "a.num AS a, m.num AS m", 4},
      {"x:Person", "y", "(x:Person)-[k:KNOWS]-(y:Person {num: 9})", "x.num AS x, k AS k", 2},
      {"c:Comment", "m", "p = (c:Comment)-[:REPLY_OF]->(:Comment)-[r:REPLY_OF]->(m:Post {num: 1})",
       "p, r", 2},
      {"c:Comment", "__anon0", "(c:Comment)<-[:REPLY_OF]-(:Comment {num: 5})-[:REPLY_OF]->(d)",
       "c.num AS c, d.num AS d", 4},
      {"c:Comment", "e", "(c:Comment)-[:REPLY_OF]->(d)-[:LIKES]->(e:Comment {num: 3})",
       "c.num AS c, d.num AS d", 2},
  };
  auto first_leaf = [](const LogicalPlan& plan) {
    const LogicalPlan* p = &plan;
    while (!p->children().empty()) p = p->children().front();
    const auto* scan = p->get_if<op::NodeScan>();
    return scan ? scan->alias : std::string();
  };
  for (const Pinned& c : cases) {
    const std::string pinned = fmt::format("MATCH {} RETURN {}", c.pattern, c.ret);
    // The as-written form binds the first node in a clause of its own; the chain then starts there.
    const std::string_view first = c.first;
    std::string chain = c.pattern;
    chain.replace(chain.find('(') + 1, first.size(), first.substr(0, first.find(':')));
    const std::string as_written = fmt::format("MATCH ({}) WITH * MATCH {} RETURN {}", first, chain, c.ret);
    SCOPED_TRACE(pinned);
    auto parsed = parse_statement(pinned);
    ASSERT_TRUE(parsed);
    auto lowered = lower::lower_query(*parsed);
    ASSERT_TRUE(lowered);
    EXPECT_EQ(first_leaf(lowered->plan), c.pivot);
    const Answer expected = run(ExecPath::Walker, as_written, params, g);
    EXPECT_EQ(expected.rows.size(), c.rows) << expected.text;
    for (ExecPath p : {ExecPath::Walker, ExecPath::Factorised, ExecPath::Multiway}) {
      EXPECT_EQ(run(p, pinned, params, g).rows, expected.rows);
      EXPECT_EQ(run(p, as_written, params, g).rows, expected.rows);
    }
  }
  // Inside OPTIONAL MATCH, with a value read from the outer row: the same rows as the test
  // written in WHERE, which leaves the chain as written.
  const char* optional_pinned =
      "MATCH (x:Person) OPTIONAL MATCH (c:Comment)-[:REPLY_OF]->(:Comment)-[:REPLY_OF]->(m:Post {num: x.num - 8}) "
      "RETURN x.num AS x, c.num AS c";
  const Answer expected = run(ExecPath::Walker,
                              "MATCH (x:Person) OPTIONAL MATCH (c:Comment)-[:REPLY_OF]->(:Comment)-[:REPLY_OF]->(m:Post) "
                              "WHERE m.num = x.num - 8 RETURN x.num AS x, c.num AS c",
                              params, g);
  EXPECT_EQ(expected.text, "x=9, c=5 | x=9, c=5 | x=10, c=null");
  for (ExecPath p : {ExecPath::Walker, ExecPath::Factorised, ExecPath::Multiway}) {
    EXPECT_EQ(run(p, optional_pinned, params, g).rows, expected.rows);
  }
}

// The multiway join reads a variable that nothing reads past the join only for its predicates;
// a variable read later, in part or whole, keeps every property it has.
TEST(Differential, MultiwayVariablesKeepWhatIsRead) {
  FakeGraph g;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    ValueMap props;
    props.emplace("v", RuntimeValue(static_cast<std::int64_t>(i)));
    props.emplace("w", RuntimeValue(std::string(1, static_cast<char>('a' + i))));
    g.node(i, {"P"}, std::move(props));
  }
  for (auto [a, b] : std::vector<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 1}, {1, 3}, {3, 4}, {4, 1}, {2, 5}, {5, 1}}) {
    g.edge("K", static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
  }
  const std::vector<Case> joined = {
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n", "n=9"},
      {"MATCH (a:P {v: 1})-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n", "n=3"},
      {"MATCH (a:P {v: 1})-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN b.w AS b, properties(c) AS c ORDER BY b, c.v",
       "b='c', c={v: 3, w: 'd'} | b='c', c={v: 5, w: 'f'} | b='d', c={v: 4, w: 'e'}"},
  };
  for (const Case& c : joined) EXPECT_TRUE(rewritten_to_multiway(c.query)) << c.query;
  differential(joined, {}, g);
  differential({{"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) WHERE c.v > 2 RETURN count(*) AS n", "n=4"}}, {}, g);
}
}  // namespace
}  // namespace velkor::query
