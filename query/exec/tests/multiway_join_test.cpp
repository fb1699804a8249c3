// The multiway join on small graphs: triangles, squares, parallel edges and types
// (multiplicity), self-loops and the refusals of malformed operators; and the pipeline with the
// factorised executor on the same patterns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/profile.h"
#include "query/exec/factor/executor.h"
#include "query/exec/pipeline.h"
#include "query/exec/tests/fake_graph.h"
#include "query/exec/tests/result_text.h"

namespace velkor::query {
namespace {

using testing::FakeGraph;

MultiwayRelation rel(std::uint64_t from, std::uint64_t to, std::vector<std::string> types,
                     Direction d = Direction::Right) {
  return MultiwayRelation{from, to, std::move(types), d};
}

op::MultiwayJoin join(std::vector<std::string> names, std::vector<MultiwayRelation> relations) {
  op::MultiwayJoin m;
  for (auto& n : names) m.vars.push_back(MultiwayVar{n, std::string("P"), {}});
  m.relations = std::move(relations);
  for (std::uint64_t i = 0; i < m.vars.size(); ++i) m.ordering.push_back(i);
  return m;
}

// The rows of the join as "a b c" texts of node numbers, in output order, or the error text.
std::string run(FakeGraph& g, const op::MultiwayJoin& m) {
  ExecContext ctx(QueryLimits{});
  Params params;
  std::set<std::string> used;
  walker::Walker w(g, params, used, ctx);
  auto chunk = factor::multiway_join(w, m);
  if (!chunk) return chunk.error().to_string();
  std::string out;
  for (const Row& r : factor::to_rows(*chunk)) {
    if (!out.empty()) out += " | ";
    std::string row;
    for (const auto& [name, v] : r) row += (row.empty() ? "" : " ") + std::to_string(v.as_node()->id.bytes()[15]);
    out += row;
  }
  return out;
}

FakeGraph nodes(int n) {
  FakeGraph g;
  for (int i = 1; i <= n; ++i) g.node(static_cast<std::uint8_t>(i), {"P"});
  return g;
}

TEST(MultiwayJoin, Triangles) {
  FakeGraph g = nodes(4);
  g.edge("K", 1, 2).edge("K", 2, 3).edge("K", 3, 1).edge("K", 3, 4);
  // a->b, b->c, c->a: every rotation of the one triangle.
  EXPECT_EQ(run(g, join({"a", "b", "c"}, {rel(0, 1, {"K"}), rel(1, 2, {"K"}), rel(2, 0, {"K"})})),
            "1 2 3 | 2 3 1 | 3 1 2");
  // The same cycle written with a Left relation: c<-a reads a's incoming edges.
  EXPECT_EQ(run(g, join({"a", "b", "c"}, {rel(0, 1, {"K"}), rel(1, 2, {"K"}), rel(0, 2, {"K"}, Direction::Left)})),
            "1 2 3 | 2 3 1 | 3 1 2");
}

TEST(MultiwayJoin, Squares) {
  FakeGraph g = nodes(5);
  g.edge("K", 1, 2).edge("K", 2, 3).edge("K", 3, 4).edge("K", 4, 1).edge("K", 2, 5);
  EXPECT_EQ(run(g, join({"a", "b", "c", "d"},
                        {rel(0, 1, {"K"}), rel(1, 2, {"K"}), rel(2, 3, {"K"}), rel(3, 0, {"K"})})),
            "1 2 3 4 | 2 3 4 1 | 3 4 1 2 | 4 1 2 3");
}

TEST(MultiwayJoin, ParallelEdgesAndTypesMultiply) {
  FakeGraph g = nodes(3);
  g.edge("K", 1, 2).edge("K", 1, 2).edge("L", 1, 2).edge("K", 2, 3).edge("K", 3, 1);
  // a->b over K or L: 1->2 is one candidate (merged once), counted 3 times at the leaf; the
  // rotations that put 1->2 on a K-only relation count its 2 parallel K edges.
  auto m = join({"a", "b", "c"}, {rel(0, 1, {"K", "L"}), rel(1, 2, {"K"}), rel(2, 0, {"K"})});
  EXPECT_EQ(run(g, m), "1 2 3 | 1 2 3 | 1 2 3 | 2 3 1 | 2 3 1 | 3 1 2 | 3 1 2");
}

// A variable's own predicates hold on candidates read for them alone (nothing reads the variable
// past the join), whatever property and test they name.
TEST(MultiwayJoin, CandidatePredicates) {
  FakeGraph g;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    ValueMap props;
    props.emplace("v", RuntimeValue(static_cast<std::int64_t>(i)));
    if (i != 4) props.emplace("w", RuntimeValue(std::string(1, static_cast<char>('a' + i))));
    g.node(i, {"P"}, std::move(props));
  }
  g.edge("K", 1, 2).edge("K", 2, 3).edge("K", 3, 1).edge("K", 1, 3).edge("K", 3, 4).edge("K", 4, 1).edge("K", 2, 5).edge("K", 5, 1);
  struct Case {
    std::vector<PropertyPredicate> on_c;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {{}, "1 2 3 | 1 2 5 | 1 3 4 | 2 3 1 | 2 5 1 | 3 1 2 | 3 4 1 | 4 1 3 | 5 1 2"},
      {{PropertyPredicate{"v", PredicateOp::Gt, {std::int64_t{2}}}}, "1 2 3 | 1 2 5 | 1 3 4 | 4 1 3"},
      {{PropertyPredicate{"v", PredicateOp::Eq, {3.0}}}, "1 2 3 | 4 1 3"},
      {{PropertyPredicate{"w", PredicateOp::IsNull, {}}}, "1 3 4"},
      {{PropertyPredicate{"w", PredicateOp::In, {std::string("b"), std::string("f")}},
        PropertyPredicate{"v", PredicateOp::Le, {std::int64_t{4}}}},
       "2 3 1 | 2 5 1 | 3 4 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    op::MultiwayJoin m = join({"a", "b", "c"}, {rel(0, 1, {"K"}), rel(1, 2, {"K"}), rel(2, 0, {"K"})});
    m.vars[2].predicates = c.on_c;
    EXPECT_EQ(run(g, m), c.rows);
  }
}

TEST(MultiwayJoin, SelfLoops) {
  FakeGraph g = nodes(3);
  g.edge("K", 1, 1).edge("K", 1, 1).edge("K", 1, 2).edge("K", 2, 1).edge("K", 3, 3);
  // (a)-[:K]->(a): the relation never constrains a level; the leaf counts the loops.
  EXPECT_EQ(run(g, join({"a"}, {rel(0, 0, {"K"})})), "1 | 1 | 3");
  // (a)-[:K]->(b)-[:K]->(a), (a)-[:K]->(a): b may be a itself; each relation counts its edges
  // (a=b=1: 2 * 2 * 2; a=1, b=2: 1 * 1 * 2; a=b=3: 1; node 2 has no loop).
  EXPECT_EQ(run(g, join({"a", "b"}, {rel(0, 1, {"K"}), rel(1, 0, {"K"}), rel(0, 0, {"K"})})),
            "1 1 | 1 1 | 1 1 | 1 1 | 1 1 | 1 1 | 1 1 | 1 1 | 1 2 | 1 2 | 3 3");
}

TEST(MultiwayJoin, MalformedOperatorsAreRefused) {
  FakeGraph g = nodes(2);
  g.edge("K", 1, 2).edge("K", 2, 1);
  op::MultiwayJoin empty;
  EXPECT_EQ(run(g, empty), "");  // one row without bindings
  auto short_order = join({"a", "b", "c"}, {rel(0, 1, {"K"})});
  short_order.ordering.pop_back();
  EXPECT_EQ(run(g, short_order),
            "runtime: MultiwayJoin: ordering length 2 does not match vars length 3");
  EXPECT_EQ(run(g, join({"a", "b"}, {})),
            "runtime: MultiwayJoin: variable `b` at level 1 has no edge to a prior variable; "
            "planner emitted an unconnected ordering");
  EXPECT_EQ(run(g, join({"a", "b"}, {rel(0, 1, {"K"}, Direction::Undirected)})),
            "runtime: MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle "
            "detection pass should canonicalise to Right or Left");
  auto unlabelled = join({"a", "b"}, {rel(0, 1, {"K"})});
  unlabelled.vars[0].label.reset();
  EXPECT_EQ(run(g, unlabelled), "runtime: MultiwayJoin v0: outer variable `a` requires a label");
}

// A multiplicity past the row cap fails with the row-cap error instead of storing the entries.
TEST(MultiwayJoin, MultiplicityStopsAtTheRowCap) {
  FakeGraph g = nodes(2);
  for (int i = 0; i < 6; ++i) g.edge("K", 1, 2);
  g.edge("K", 2, 1);
  ExecContext ctx(QueryLimits{.row_cap = 5, .deadline = std::nullopt});
  Params params;
  std::set<std::string> used;
  walker::Walker w(g, params, used, ctx);
  auto chunk = factor::multiway_join(w, join({"a", "b"}, {rel(0, 1, {"K"}), rel(1, 0, {"K"})}));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind(), ExecError::Kind::RowCap);
}

TEST(FactorChunk, SelectionWidthIsChecked) {
  factor::FactorChunk c = factor::unit_chunk();
  auto r = factor::select(c.sel, 0, factor::kMaxEntries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "runtime: factorised result exceeds 4294967296 rows");
  EXPECT_EQ(c.sel.size(), 1u);
}

TEST(FactorChunk, CrossProductOrderAndRowCap) {
  auto chunk = [](std::vector<std::int64_t> xs, const char* name) {
    Rows rows;
    for (auto x : xs) rows.push_back(Row{{name, RuntimeValue(x)}, {"s", RuntimeValue(std::string(name))}});
    return *factor::from_rows(std::move(rows));
  };
  ExecContext capped(QueryLimits{.row_cap = 3, .deadline = std::nullopt});
  EXPECT_FALSE(factor::cross_product(chunk({1, 2}, "l"), chunk({3, 4}, "r"), capped));
  ExecContext ctx(QueryLimits{});
  auto p = factor::cross_product(chunk({1, 2}, "l"), chunk({3, 4}, "r"), ctx);
  ASSERT_TRUE(p);
  std::string text;
  for (const Row& r : factor::to_rows(*p)) {
    text += fmt::format("{}{}{} ", r.get("l")->debug_string(), r.get("r")->debug_string(),
                        *r.get("s")->get_if<std::string>());
  }
  EXPECT_EQ(text, "Integer(1)Integer(3)l Integer(1)Integer(4)l Integer(2)Integer(3)l Integer(2)Integer(4)l ");  // left-major; the left binding of a shared name wins
}

// The pipeline picks the factorised executor and the rewrite from the environment at each run.
TEST(MultiwayJoin, PipelineAnswersTrianglesOnEveryPath) {
  FakeGraph g = nodes(4);
  g.edge("K", 1, 2).edge("K", 2, 3).edge("K", 3, 1).edge("K", 1, 3);
  const char* q = "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n";
  for (const char* f : {"0", "1"}) {
    for (const char* wc : {"0", "1"}) {
      setenv("VELKOR_FACTORIZE", f, 1);
      setenv("VELKOR_WCOJ", wc, 1);
      auto out = run_cypher_on(storage::Manifest{}, g, q, {});
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(testing::rows_text(*out), "n=3") << f << wc;
    }
  }
  unsetenv("VELKOR_FACTORIZE");
  unsetenv("VELKOR_WCOJ");
}

// A count straight over the join counts its matches without storing them: parallel edges
// multiply and count(x) of a joined variable counts every match; a count of a property, or one
// under a filter, is counted row by row. Every executor agrees.
TEST(MultiwayJoin, CountsOverTheJoinMatchEveryExecutor) {
  FakeGraph g = nodes(3);
  g.edge("K", 1, 2).edge("K", 1, 2).edge("K", 2, 1).edge("K", 2, 3).edge("K", 3, 2);
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(a) RETURN count(*) AS n, count(b) AS m", "n=6, m=6"},
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(a) RETURN count(a.missing) AS n", "n=0"},
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(a) WHERE a <> b RETURN count(*) AS n", "n=6"},
  };
  for (const char* f : {"0", "1"}) {
    for (const char* wc : {"0", "1"}) {
      SCOPED_TRACE(std::string(f) + wc);
      setenv("VELKOR_FACTORIZE", f, 1);
      setenv("VELKOR_WCOJ", wc, 1);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto out = run_cypher_on(storage::Manifest{}, g, c.query, {});
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(testing::rows_text(*out), c.expected);
      }
    }
  }
  unsetenv("VELKOR_FACTORIZE");
  unsetenv("VELKOR_WCOJ");
}

// Filters the join takes: conditions on one relationship's properties and order tests between
// nodes, over missing and NULL values, texts, integers against floats (2 = 2.0), a self-loop,
// one pair matched twice, a relationship to a node that is gone. Every executor gives the
// same answer, and the multiway one runs the join.
TEST(MultiwayJoin, FilteredCyclesMatchEveryExecutor) {
  using core::profile::Label;
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  core::profile::reset_switch_for_testing();
  auto joins = [] { return core::profile::stat(Label::FactorMultiwayJoin).value_or(core::profile::ProfileStat{}).count; };
  auto num = [](RuntimeValue v) {
    ValueMap m;
    m.emplace("num", std::move(v));
    return m;
  };
  auto d = [](RuntimeValue v) {
    ValueMap m;
    m.emplace("d", std::move(v));
    return m;
  };
  FakeGraph g;
  g.node(1, {"P"}, num(RuntimeValue(std::int64_t{1})))
      .node(2, {"P"}, num(RuntimeValue(std::int64_t{2})))
      .node(3, {"P"}, num(RuntimeValue(2.0)))
      .node(4, {"P"})
      .node(5, {"P"}, num(RuntimeValue(std::string("x"))));
  g.edge("K", 1, 2, d(RuntimeValue(std::int64_t{1})))
      .edge("K", 2, 3, d(RuntimeValue(2.5)))
      .edge("K", 1, 3, d(RuntimeValue(std::int64_t{3})))
      .edge("K", 3, 1)
      .edge("K", 3, 2, d(RuntimeValue(1.0)))
      .edge("K", 1, 5, d(RuntimeValue(std::int64_t{1})))
      .edge("K", 5, 3, d(RuntimeValue(std::int64_t{1})))
      .edge("K", 3, 3, d(RuntimeValue(std::int64_t{1})))
      .edge("K", 2, 5, d(RuntimeValue(std::int64_t{2})))
      .edge("K", 1, 9, d(RuntimeValue(std::int64_t{1})))  // node 9 is gone
      .edge("K", 9, 2, d(RuntimeValue(std::int64_t{1})));
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WHERE r1.d < 3 AND r2.d < 3 AND r3.d < 3 "
       "AND a.num < b.num RETURN count(*) AS n",
       "n=1"},
      {"MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WHERE r1.d < 3 AND r2.d < 3 AND r3.d < 3 "
       "AND a.num <= b.num RETURN count(*) AS n",
       "n=5"},
      {"MATCH (a:P)-[r1:K]->(b:P)-[:K]->(c:P), (a)-[r3:K]->(c) WHERE r1.d = 1 AND r3.d = 1 RETURN count(*) AS n",
       "n=5"},
      {"MATCH (a:P)-[r1:K]->(b:P)-[:K]->(c:P)-[:K]->(a) WHERE r1.d IS NULL RETURN count(*) AS n", "n=3"},
      {"MATCH (a:P)-[r:K]->(b:P), (a)-[s:K]->(b) WHERE r.d >= 1 AND s.d < 2 RETURN count(*) AS n", "n=5"},
      {"MATCH (a:P)-[r:K]->(a) WHERE r.d = 1 RETURN a.num AS num", "num=2f"},
      {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(a) WHERE r.d IS NOT NULL AND b.num > a.num RETURN a.num AS x, b.num AS y",
       "x=1, y=2f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (const char* f : {"0", "1"}) {
      for (const char* wc : {"0", "1"}) {
        SCOPED_TRACE(std::string(f) + wc);
        setenv("VELKOR_FACTORIZE", f, 1);
        setenv("VELKOR_WCOJ", wc, 1);
        const std::uint64_t before = joins();
        auto out = run_cypher_on(storage::Manifest{}, g, c.query, {});
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(testing::rows_text(*out), c.expected);
        EXPECT_EQ(joins() - before, std::string(f) == "1" && std::string(wc) == "1" ? 1u : 0u);
      }
    }
  }
  unsetenv("VELKOR_FACTORIZE");
  unsetenv("VELKOR_WCOJ");
  unsetenv("VELKOR_PROFILE_DUMP");
  core::profile::reset_switch_for_testing();
}

// Every read query adds one sample under the read step's label, whichever executor runs it; a
// factorised run also adds one under the factorised executor's own label, so the two can be
// told apart in the totals.
TEST(MultiwayJoin, ProfileLabelsTellTheExecutorsApart) {
  using core::profile::Label;
  setenv("VELKOR_PROFILE_DUMP", "1", 1);
  core::profile::reset_switch_for_testing();
  auto count = [](Label l) { return core::profile::stat(l).value_or(core::profile::ProfileStat{}).count; };
  FakeGraph g = nodes(4);
  g.edge("K", 1, 2).edge("K", 2, 3).edge("K", 3, 1);
  struct Case {
    const char* factorize;
    const char* wcoj;
    uint64_t reads, factorised, multiway;
  };
  for (const Case& c : {Case{"0", "0", 1, 0, 0}, Case{"1", "0", 1, 1, 0}, Case{"1", "1", 1, 1, 1}}) {
    SCOPED_TRACE(std::string(c.factorize) + c.wcoj);
    setenv("VELKOR_FACTORIZE", c.factorize, 1);
    setenv("VELKOR_WCOJ", c.wcoj, 1);
    const uint64_t reads = count(Label::QueryReadExecute), factorised = count(Label::FactorExecute),
                   multiway = count(Label::FactorMultiwayJoin);
    auto out = run_cypher_on(storage::Manifest{}, g, "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n", {});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(count(Label::QueryReadExecute) - reads, c.reads);
    EXPECT_EQ(count(Label::FactorExecute) - factorised, c.factorised);
    EXPECT_EQ(count(Label::FactorMultiwayJoin) - multiway, c.multiway);
  }
  unsetenv("VELKOR_FACTORIZE");
  unsetenv("VELKOR_WCOJ");
  unsetenv("VELKOR_PROFILE_DUMP");
  core::profile::reset_switch_for_testing();
}

}  // namespace
}  // namespace velkor::query
