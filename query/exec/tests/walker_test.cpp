// The walker's limits, refusals and storage-error mapping, and the early stop of limited
// execution, on plans built from query texts over the in-memory test graph.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "query/cost/planner_stats.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/tests/plan_fixture.h"
#include "query/exec/tests/social_graph.h"
#include "query/exec/walker/walker.h"
#include "query/options.h"
#include "query/optimize/driver.h"
#include "query/parser/parser.h"
#include "query/plan/expr_vars.h"
#include "query/plan/lower.h"

namespace velkor::query {
namespace {

using testing::plan_of;

// Runs `text` on the social graph under `limits`; the rows, or the error text.
std::expected<walker::RowList, std::string> run_query(std::string_view text, QueryLimits limits,
                                                testing::FakeGraph* graph = nullptr) {
  testing::FakeGraph own = testing::social_fake_graph();
  testing::FakeGraph& g = graph ? *graph : own;
  LogicalPlan plan = plan_of(text);
  ExecContext ctx(limits);
  Params params;
  auto used = ops::used_variables(plan);
  walker::Walker w(g, params, used, ctx);
  auto rows = w.execute(plan);
  if (!rows) return std::unexpected(rows.error().to_string());
  return std::move(*rows);
}

TEST(WalkerLimits, RowCapPassesAtTheCapAndFailsAbove) {
  struct C {
    const char* query;
    std::uint64_t cap;
    std::optional<std::size_t> rows;  // none: the row-cap error
  };
  const C cases[] = {
      {"UNWIND range(1, 10) AS x RETURN x", 10, 10},
      {"UNWIND range(1, 11) AS x RETURN x", 10, std::nullopt},
      // 6 persons and 1 city: 6 rows; 6 x 6 persons is refused before it is built.
      {"MATCH (a:Person), (b:City) RETURN a, b", 10, 6},
      {"MATCH (a:Person), (b:Person) RETURN count(*) AS n", 10, std::nullopt},
      // An expansion that grows past the cap fails even when its input is small.
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS*1..4]-(b) RETURN count(*) AS n", 10, std::nullopt},
      // Ranked straight off a hop: the 12 matches count against the cap though only one row is
      // made.
      {"MATCH (a:Person)-[:KNOWS]-(b) RETURN a.name AS a ORDER BY b.name DESC LIMIT 1", 12, 1},
      {"MATCH (a:Person)-[:KNOWS]-(b) RETURN a.name AS a ORDER BY b.name DESC LIMIT 1", 11, std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = run_query(c.query, QueryLimits{.row_cap = c.cap, .deadline = std::nullopt});
    if (c.rows) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->size(), *c.rows);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), fmt::format("query exceeded the configured row cap of {}", c.cap));
    }
  }
}

// A chain of 12 diamonds has 4,096 shortest walks end to end. One shortest path is found
// keeping one walk per node, well under a row cap of 100; all of them need every walk.
TEST(WalkerExpand, ShortestPathKeepsOneWalkPerNode) {
  testing::FakeGraph g;
  const int diamonds = 12;
  for (int i = 0; i <= 3 * diamonds; ++i) {
    g.node(static_cast<std::uint8_t>(i), {"N"}, {{"k", RuntimeValue(std::int64_t{i})}});
  }
  for (int d = 0; d < diamonds; ++d) {
    auto at = [&](int k) { return static_cast<std::uint8_t>(3 * d + k); };
    g.edge("E", at(0), at(1)).edge("E", at(0), at(2)).edge("E", at(1), at(3)).edge("E", at(2), at(3));
  }
  const QueryLimits limits{.row_cap = 100, .deadline = std::nullopt};
  const std::string ends = fmt::format("(a:N {{k: 0}})-[:E*..40]->(b:N {{k: {}}})", 3 * diamonds);
  auto one = run_query(fmt::format("MATCH p = shortestPath({}) RETURN length(p) AS len", ends), limits, &g);
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(*(*one)[0].get("len")->get_if<std::int64_t>(), 2 * diamonds);
  auto all = run_query(fmt::format("MATCH p = allShortestPaths({}) RETURN count(*) AS n", ends), limits, &g);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "query exceeded the configured row cap of 100");
}

TEST(WalkerLimits, PipelineCarriesTheDefaultRowCap) {
  ::setenv("VELKOR_MAX_LIST_ELEMENTS", "20", 1);
  testing::FakeGraph g = testing::social_fake_graph();
  auto small = run_cypher_on(storage::Manifest{}, g, "MATCH (a:Person) RETURN count(*) AS n", {});
  auto big = run_cypher_on(storage::Manifest{}, g, "MATCH (a:Person), (b:Person) RETURN count(*) AS n", {});
  ::unsetenv("VELKOR_MAX_LIST_ELEMENTS");
  ASSERT_TRUE(small.has_value());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "Cypher execution error: query exceeded the configured row cap of 20");
}

TEST(WalkerLimits, PassedDeadlineStopsAtTheFirstOperator) {
  auto r = run_query("MATCH (a:Person) RETURN a",
               QueryLimits{.row_cap = std::nullopt, .deadline = Deadline::clock::now()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "query exceeded the configured timeout");
}

TEST(WalkerLimits, ReadFailuresMapToTimeoutOrStorage) {
  testing::FakeGraph g = testing::social_fake_graph();
  g.fail_reads(storage::StorageError(storage::StorageError::Timeout{}));
  auto t = run_query("MATCH (a:Person) RETURN a", {}, &g);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "query exceeded the configured timeout");

  g.fail_reads(storage::StorageError::invariant("broken"));
  auto s = run_query("MATCH (a:Person) RETURN a", {}, &g);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "storage: " + storage::StorageError::invariant("broken").to_string());
}

// Ranked straight off a hop, the partners are read in a batch, ascending: a read that fails
// there is the answer only where a walk in order reaches it before the row cap. Here the
// partners are met 5, 4, 3, 2 and node 2 cannot be read.
TEST(WalkerLimits, RankedHopMeetsFailuresInWalkOrder) {
  testing::FakeGraph g;
  g.node(1, {"S"});
  for (std::uint8_t n = 2; n <= 5; ++n) g.node(n, {"T"}, {{"k", RuntimeValue(std::int64_t{n})}});
  for (std::uint8_t n = 5; n >= 2; --n) g.edge("E", 1, n);
  const auto broken = storage::StorageError::invariant("broken");
  g.fail_lookups_of(2, broken);
  struct C {
    std::uint64_t cap;
    std::string error;
  };
  for (const C& c : {C{2, "query exceeded the configured row cap of 2"}, C{10, "storage: " + broken.to_string()}}) {
    SCOPED_TRACE(c.cap);
    auto r = run_query("MATCH (a:S)-[:E]->(b) RETURN b.k AS k ORDER BY b.k LIMIT 1",
                       QueryLimits{.row_cap = c.cap, .deadline = std::nullopt}, &g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Ranked straight off a hop by the partners' values, matches whose keys tie keep the walk's
// order, not the partners' (read ascending): here the walk meets 5, 6, 3, 4, all ranked alike.
TEST(WalkerLimits, RankedHopTiesKeepWalkOrder) {
  testing::FakeGraph g;
  g.node(1, {"S"}).node(2, {"S"});
  for (std::uint8_t n = 3; n <= 6; ++n) {
    g.node(n, {"T"}, {{"k", RuntimeValue(std::int64_t{7})}, {"n", RuntimeValue(std::int64_t{n})}});
  }
  g.edge("E", 1, 5).edge("E", 1, 6).edge("E", 2, 3).edge("E", 2, 4);
  struct C {
    const char* window;
    std::vector<std::int64_t> kept;
  };
  for (const C& c : {C{"LIMIT 2", {5, 6}}, C{"SKIP 1 LIMIT 2", {6, 3}}, C{"LIMIT 4", {5, 6, 3, 4}}}) {
    for (const char* order : {"b.k", "b.k DESC"}) {
      SCOPED_TRACE(fmt::format("{} {}", order, c.window));
      auto r = run_query(fmt::format("MATCH (a:S)-[:E]->(b:T) RETURN b.n AS n ORDER BY {} {}", order, c.window),
                         QueryLimits{}, &g);
      ASSERT_TRUE(r.has_value()) << r.error();
      std::vector<std::int64_t> got;
      for (const Row& row : *r) got.push_back(*row.get("n")->get_if<std::int64_t>());
      EXPECT_EQ(got, c.kept);
    }
  }
}

TEST(WalkerLimits, RefusedOperators) {
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx;
  Params params;
  std::set<std::string> used;
  walker::Walker w(g, params, used, ctx);
  struct C {
    LogicalPlan plan;
    const char* error;
  };
  const C cases[] = {
      {op::Argument{{"a"}},
       "runtime: Argument operator requires an outer row from a containing SemiApply / PatternList"},
      {op::Create{PlanBox(LogicalPlan(op::Empty{})), {}},
       "runtime: write operators require execute_write(plan, &mut WriterSession, params)"},
      {op::MultiwayJoin{},
       "runtime: MultiwayJoin requires the factorised executor; set VELKOR_FACTORIZE=1 (RFC-024)"},
  };
  for (const C& c : cases) {
    auto r = w.execute(c.plan);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  auto count = w.execute(op::EdgeTypeCount{{"KNOWS", "LIVES_IN", "NONE"}, "n"});
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count->front().get("n"), RuntimeValue(std::int64_t{8}));
}

TEST(WalkerOperators, NodeByPropertyValue) {
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx;
  Params params;
  std::set<std::string> used;
  walker::Walker w(g, params, used, ctx);
  auto lookup = [&](Expr value, bool all) {
    op::NodeByPropertyValue o{LogicalPlan(op::Empty{}), "Person", "p", "city", std::move(value), all};
    auto rows = w.execute(LogicalPlan(std::move(o)));
    EXPECT_TRUE(rows.has_value());
    std::string names;
    for (const Row& r : *rows) names += testing::value_text(*r.get("p"));
    return names;
  };
  Expr paris = make_string("Paris", Span{});
  EXPECT_EQ(lookup(paris, true), "(Alice)(Carol)");
  EXPECT_EQ(lookup(paris, false), "(Alice)");
  EXPECT_EQ(lookup(make_string("Oslo", Span{}), true), "");
  EXPECT_EQ(lookup(Expr(LiteralExpr{NullValue{}}, Span{}), false), "");
}

TEST(WalkerOperators, SemiApplyRunsItsSubplanPerLeftRow) {
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx;
  Params params;
  std::set<std::string> used;
  walker::Walker w(g, params, used, ctx);
  auto names = [&](bool anti) {
    op::Expand hop{LogicalPlan(op::Argument{{"p"}}), "p", std::vector<std::string>{"LIVES_IN"},
                   Direction::Right, std::nullopt, "c", {}, std::nullopt, false, false, std::nullopt, std::nullopt};
    op::SemiApply apply{LogicalPlan(op::NodeScan{"Person", "p", {}, std::nullopt}), LogicalPlan(std::move(hop)), anti};
    auto rows = w.execute(LogicalPlan(std::move(apply)));
    EXPECT_TRUE(rows.has_value());
    std::string out;
    for (const Row& r : *rows) {
      out += testing::value_text(*r.get("p"));
      EXPECT_FALSE(r.contains("c"));  // nothing of the subplan's rows passes
    }
    return out;
  };
  EXPECT_EQ(names(false), "(Alice)(Carol)");
  EXPECT_EQ(names(true), "(Bob)(Dave)(Eve)(Frank)");
}

TEST(WalkerLimits, LimitWithoutOrderStopsScanning) {
  testing::FakeGraph g = testing::social_fake_graph();
  // Labels in order: Admin (Frank), City (Paris), Person (six). With LIMIT 1 the scan stops when
  // City's first node arrives; Person is never scanned.
  auto r = run_query("MATCH (n) RETURN n.name AS n LIMIT 1", {}, &g);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*r->front().get("n"), RuntimeValue("Frank"));
  EXPECT_EQ(g.scans, 2);

  testing::FakeGraph h = testing::social_fake_graph();
  auto all = run_query("MATCH (n) RETURN n.name AS n", {}, &h);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 7u);  // Frank once, though he carries two labels
  EXPECT_EQ(h.scans, 4);       // every label, then the nodes that carry none
}

TEST(WalkerLimits, ExpandSourceMustBeANode) {
  auto r = run_query("WITH 1 AS a MATCH (a)-[:KNOWS]->(b) RETURN b", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "runtime: Expand source `a` is not a Node");
}

const op::Expand* first_expand(const LogicalPlan& plan) {
  if (const auto* e = plan.get_if<op::Expand>()) return e;
  for (const LogicalPlan* c : plan.children()) {
    if (const op::Expand* e = first_expand(*c)) return e;
  }
  return nullptr;
}

// One shortest walk to a bound node, read only for its length, is searched from both ends: a
// source with many partners does not make the search visit them all. Where the walk itself is
// read, it is the first one a search from the source finds; both give the same length.
TEST(WalkerExpand, ShortestWalkToABoundNodeSearchesFromBothEnds) {
  // 1 - 2..40 (a star), 2 - 50 - 51.
  testing::FakeGraph g;
  for (std::uint8_t n : {1, 50, 51}) g.node(n, {"P"}, {{"k", RuntimeValue(std::int64_t{n})}});
  for (std::uint8_t n = 2; n <= 40; ++n) {
    g.node(n, {"P"}, {{"k", RuntimeValue(std::int64_t{n})}});
    g.edge("KNOWS", 1, n, {});
  }
  g.edge("KNOWS", 2, 50, {});
  g.edge("KNOWS", 51, 50, {});
  struct C {
    const char* query;
    const char* expected;
    int max_edge_reads;
  };
  const C cases[] = {
      {"MATCH (a:P {k: 1}), (b:P {k: 51}) MATCH p = shortestPath((a)-[:KNOWS*1..10]-(b)) RETURN length(p) AS hops",
       "3", 8},
      {"MATCH (a:P {k: 1}), (b:P {k: 51}) MATCH p = shortestPath((a)-[:KNOWS*1..10]-(b)) RETURN length(p) AS hops, p",
       "3", 1000},
      {"MATCH (a:P {k: 1}), (b:P {k: 51}) MATCH p = shortestPath((a)-[:KNOWS*1..2]-(b)) RETURN length(p) AS hops", "",
       8},
      // Against the edges' direction: no walk.
      {"MATCH (a:P {k: 51}), (b:P {k: 1}) MATCH p = shortestPath((a)<-[:KNOWS*1..10]-(b)) RETURN length(p) AS hops",
       "", 8},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.query);
    g.edge_reads = 0;
    auto rows = run_query(c.query, QueryLimits{}, &g);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::string got;
    for (const Row& r : *rows) got += std::to_string(*r.get("hops")->get_if<std::int64_t>());
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(g.edge_reads, c.max_edge_reads);
  }
}

// The Filter right above an expansion whose relationship it tests, with that expansion.
std::pair<const op::Filter*, const op::Expand*> filter_on_expand(const LogicalPlan& plan) {
  if (const auto* f = plan.get_if<op::Filter>()) {
    if (const auto* e = f->input->get_if<op::Expand>()) return {f, e};
  }
  for (const LogicalPlan* c : plan.children()) {
    if (auto found = filter_on_expand(*c); found.first) return found;
  }
  return {nullptr, nullptr};
}

// A Filter's tests on the relationship alone are checked on each edge before a row is made only
// where no conjunct could fail on a row (an edge dropped early would hide the failure) and the
// hop is one plain hop; a failing conjunct still fails the count as it does row by row.
TEST(WalkerExpand, EdgeConditionsTakeOnlyWhatCannotFail) {
  struct C {
    const char* query;
    bool taken;
  };
  const C cases[] = {
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since < 2015 RETURN count(*) AS n", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since < $year RETURN count(*) AS n", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since < $missing RETURN count(*) AS n", false},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since < 2015 AND a.age < b.age RETURN count(*) AS n", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE NOT r.since IS NULL OR r.since = 2.5 RETURN count(*) AS n", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since + 1 < 2015 RETURN count(*) AS n", false},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.note = 'x' RETURN count(*) AS n", false},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since < 2015 AND b.name * 2 > 0 RETURN count(*) AS n", false},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.age < b.age RETURN count(*) AS n", false},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WHERE r.since < 2015 RETURN count(*) AS n", true},
      // An optional hop that no edge passes gives its row with NULLs, which the Filter tests.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WITH a, r WHERE r.since < 2015 RETURN count(*) AS n",
       false},
      {"MATCH (a:Person)-[r:KNOWS*1..2]->(b) WHERE r IS NOT NULL RETURN count(*) AS n", false},
  };
  testing::FakeGraph g = testing::social_fake_graph();
  Params params{{"year", RuntimeValue(std::int64_t{2015})}};
  for (const C& c : cases) {
    SCOPED_TRACE(c.query);
    const LogicalPlan plan = plan_of(c.query);
    auto [filter, expand] = filter_on_expand(plan);
    ExecContext ctx(QueryLimits{});
    auto used = ops::used_variables(plan);
    walker::Walker w(g, params, used, ctx);
    const bool taken = filter && ops::EdgeConditions::of(w, *expand, filter->predicate).has_value();
    EXPECT_EQ(taken, c.taken);
  }
  // The failure of a conjunct on a row whose relationship fails its own test is still reported.
  auto failed = run_query("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since < 0 AND b.name * 2 > 0 RETURN count(*) AS n",
                          QueryLimits{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "EvalError: cannot apply `*` between STRING and INTEGER at [54..64)");
}

// The query's edge memo is charged to the memory budget: what it keeps counts while it is kept
// and is given back when it starts anew or goes, and a list the budget cannot take is not kept
// (the memo gives up its lists first) instead of failing the query.
TEST(WalkerExpand, EdgeMemoKeepsWhatTheBudgetTakes) {
  ExecContext ctx(QueryLimits{}, QueryOptions::kDefaultValueCap, 1000);
  auto node = [](std::uint8_t b) {
    std::array<std::uint8_t, 16> raw{};
    raw[15] = b;
    return core::NodeId::from_bytes(raw.data());
  };
  {
    ops::EdgeMemo memo;
    memo.charge_to(ctx);
    ops::EdgeMemo::Nodes& nodes = memo.nodes({"KNOWS"}, Direction::Right, true);
    ops::EdgeMemo::Entry entry;
    ASSERT_NE(memo.keep(nodes, node(1), entry, 600), nullptr);
    EXPECT_EQ(ctx.memory_held(), 600u);
    // 600 + 600 passes the budget: the memo starts anew and keeps the new list alone.
    ASSERT_NE(memo.keep(nodes, node(2), entry, 600), nullptr);
    EXPECT_EQ(ctx.memory_held(), 600u);
    EXPECT_EQ(nodes.count(node(1)), 0u);
    EXPECT_EQ(memo.generation(), 1u);
    // A list larger than the whole budget is refused; nothing is charged for it.
    MemoryCharge other(ctx);
    ASSERT_TRUE(other.add(300).has_value());
    EXPECT_EQ(memo.keep(nodes, node(3), entry, 800), nullptr);
    EXPECT_EQ(ctx.memory_held(), 300u);
  }
  EXPECT_EQ(ctx.memory_held(), 0u);
}

// A walk's partners are read once each. A node without the target's labels met on a last hop
// is not read further (the walk ends there either way), but must be when a later walk passes
// through it; an edge to a node that does not exist leads nowhere.
TEST(WalkerExpand, HopPartnersReadEachNodeOnce) {
  testing::FakeGraph g = testing::social_fake_graph();
  g.edge("KNOWS", 5, 9);  // node 9 does not exist
  const LogicalPlan plan = plan_of("MATCH (a:Person)-[:KNOWS|LIVES_IN*1..2]->(c:City) RETURN c");
  const op::Expand* o = first_expand(plan);
  ASSERT_NE(o, nullptr);
  ops::HopPartners partners(g, *o, false);
  struct C {
    std::uint8_t node;
    bool last_hop;
    const char* expected;  // "none", or the partner's name and whether it matches
    int reads;             // node reads so far
  };
  const C cases[] = {
      {4, true, "none", 1},          // Dave: not a City, and the walk ends
      {4, false, "Dave no", 2},      // a walk goes on through Dave: now read
      {4, true, "none", 2},
      {4, false, "Dave no", 2},
      {7, true, "Paris yes", 3},
      {7, false, "Paris yes", 3},
      {9, false, "none", 5},
      {9, true, "none", 5},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(fmt::format("node {} last hop {}", c.node, c.last_hop));
    auto r = partners.read(testing::node_id(c.node), c.last_hop);
    ASSERT_TRUE(r.has_value());
    std::string got = "none";
    if (*r) {
      ASSERT_TRUE((*r)->value.has_value());
      const NodeValue* n = (*r)->value->as_node();
      ASSERT_NE(n, nullptr);
      got = fmt::format("{} {}", *n->properties.at("name").get_if<std::string>(),
                        (*r)->matches ? "yes" : "no");
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(g.node_reads, c.reads);
  }
}


// A count over hops that close a cycle is taken without a row per match, and keeps the row
// path's limits: the matches of one input row at one hop count against the row cap, edges the
// relationship's own tests refuse included, and the rows the row path would make are charged to
// the memory budget while that hop's matches are held. The caps and budgets are those at which
// the row path starts to fail.
TEST(WalkerLimits, CountedCycleKeepsTheRowPathsLimits) {
  struct C {
    const char* query;
    std::optional<std::uint64_t> cap;
    std::uint64_t budget;
    std::string expected;  // the count, or the error text
  };
  const char* triangle =
      "MATCH (a:Person)-[r1:KNOWS]-(b:Person)-[r2:KNOWS]-(c), (a)-[r3:KNOWS]-(c) "
      "WHERE r1.since < 2019 AND r3.since > 2010 AND a.age < b.age RETURN count(*) AS n, count(*) AS m";
  const char* pair = "MATCH (a)-[:KNOWS]->(b)<-[r:KNOWS]-(a) WHERE b.age > 20 RETURN count(*) AS n";
  const std::string budget = "runtime: query exceeded its memory budget of {} bytes: the rows it holds would "
                             "take more; narrow the query, or raise the budget with VELKOR_MAX_QUERY_MEMORY";
  const std::uint64_t ample = 1u << 30;
  const C cases[] = {
      {triangle, std::nullopt, ample, "4"},
      {triangle, 6, ample, "4"},
      {triangle, 5, ample, "query exceeded the configured row cap of 5"},
      {triangle, std::nullopt, 3136, "4"},
      {triangle, std::nullopt, 3135, fmt::format(fmt::runtime(budget), 3135)},
      {pair, 7, ample, "6"},
      {pair, 6, ample, "query exceeded the configured row cap of 6"},
      {pair, std::nullopt, 368, "6"},
      {pair, std::nullopt, 367, fmt::format(fmt::runtime(budget), 367)},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(fmt::format("{} cap {} budget {}", c.query, c.cap ? *c.cap : 0, c.budget));
    testing::FakeGraph g = testing::social_fake_graph();
    const LogicalPlan plan = plan_of(c.query);
    ExecContext ctx(QueryLimits{.row_cap = c.cap, .deadline = std::nullopt}, QueryOptions::kDefaultValueCap, c.budget);
    Params params;
    auto used = ops::used_variables(plan);
    walker::Walker w(g, params, used, ctx);
    auto rows = w.execute(plan);
    if (!rows) {
      EXPECT_EQ(rows.error().to_string(), c.expected);
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(fmt::format("{}", *rows->front().get("n")->get_if<std::int64_t>()), c.expected);
  }
}

}  // namespace
}  // namespace velkor::query
