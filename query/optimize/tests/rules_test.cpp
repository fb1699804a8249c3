// The rewrite rules, each through whole queries lowered and optimised against a hand-made
// statistics fixture, plus the rule-level cases that queries cannot reach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/optimize/tests/opt_test_util.h"
#include "query/plan/expr_vars.h"

namespace velkor::query {
namespace {

using testing::fixture_stats;
using testing::lowered_plan;
using testing::optimized;

// Checks the plan optimiser by exact comparison of what it produces. Table rows travel from query
// text through lowering and the optimiser to printed plan text, and the result then goes through
// the optimiser once more. Other tests walk the resulting tree and boil it down to a short
// summary, such as whether a count kept its argument, or build plan nodes by hand and call one
// rule directly. Environment variables are state shared with the optimiser: a Switches object has
// to be in place before a plan is optimised and must live until that is done.
struct Case {
  const char* query;
  // A whole plan text or a short summary, depending on the test that reads the row. The comparison
  // is exact, so the newline that ends a plan text and the space that ends a summary word belong
  // to the value.
  const char* expected;
};

// Sets (or clears, for nullptr) the two switches for one scope.
class Switches {
 public:
  // Passing nullptr is not a no-op: it removes a value inherited from the shell, so the expected
  // plan does not depend on who runs the test. Keep the object in a named variable, because a
  // temporary would clear the switches again at the end of its own statement.
  Switches(const char* wcoj, const char* factorize) {
    set("VELKOR_WCOJ", wcoj);
    set("VELKOR_FACTORIZE", factorize);
  }
  // Clears both variables rather than restoring earlier values, so these scopes must not be
  // nested: the end of an inner one would leave the outer one without its settings.
  ~Switches() {
    unsetenv("VELKOR_WCOJ");
    unsetenv("VELKOR_FACTORIZE");
  }

 private:
  // Null and "0" are different inputs here. Null removes the variable, while "0" leaves it set
  // with that text, a case that NeedsBothSwitches relies on.
  static void set(const char* name, const char* v) {
    if (v) {
      // The final 1 makes setenv replace a value that is already there. setenv copies its strings,
      // so v has to stay valid only for this call.
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  }
};

// Gives each row two checks: the printed plan must match, and the optimised plan must be a
// fixpoint. Statistics are rebuilt for each call, so no row can influence a later one through
// them. A query that fails to parse or lower is reported by lowered_plan and then also misses its
// expected text.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The rows share the source lines of the checks below, so without the trace a failure would
    // not say which query it belongs to.
    SCOPED_TRACE(c.query);
    // An EXPECT rather than an ASSERT, so one wrong row does not hide the results of the rows
    // after it.
    EXPECT_EQ(optimized(c.query), c.expected);
    // The rounds reached a fixpoint: optimising the result again changes nothing.
    auto once = optimize::optimize_plan(lowered_plan(c.query), fixture_stats());
    // Compares the plan values, not their text. A rule that undoes or keeps extending another
    // rule's work shows up here even when the first result printed as expected.
    EXPECT_EQ(optimize::optimize_plan(once, fixture_stats()), once);
  }
}

// Counts over one directed, typed hop from an unconstrained source; repeated types counted once.
TEST(EdgeTypeCount, Table) {
  // The factorising switch turns this rewrite off, as the next test shows, so it has to be cleared
  // before the table runs.
  Switches off(nullptr, nullptr);
  // Read the rows as the rule's boundary. A label on either end, an undirected, untyped or
  // variable-length hop, an optional hop, a filter on the edge, a second aggregate or a grouping
  // key each leave the Aggregate in place. count(DISTINCT r) still becomes the plain edge count,
  // because a single directed hop yields an edge once and so has no duplicates to remove.
  // KNOWS|KNOWS must print one type, or its 5000 edges would be counted twice.
  run_table({
      {"MATCH ()-[r:KNOWS]->() RETURN count(r)",
       R"P(Project [__agg0 AS count(r)]
  EdgeTypeCount [KNOWS] AS __agg0
)P"},
      {"MATCH (a)-[:KNOWS|LIVES_IN]->() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  EdgeTypeCount [KNOWS, LIVES_IN] AS __agg0
)P"},
      {"MATCH (a)-[:KNOWS|KNOWS]->() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  EdgeTypeCount [KNOWS] AS __agg0
)P"},
      {"MATCH (a:Person)-[:KNOWS]->() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Expand (a)-[:KNOWS]->(__anon0) props=[]
      NodeScan a:Person props=[id]
)P"},
      {"MATCH ()-[:KNOWS]->(b:Person) RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Expand (__anon0)-[:KNOWS]->(b:Person) props=[]
      NodeScan __anon0 props=[id]
)P"},
      {"MATCH ()-[:KNOWS]-() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Expand (__anon0)-[:KNOWS]-(__anon1) props=[]
      NodeScan __anon0 props=[id]
)P"},
      {"MATCH ()-->() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Expand (__anon0)-[]->(__anon1) props=[]
      NodeScan __anon0 props=[id]
)P"},
      {"MATCH ()-[:KNOWS*1..2]->() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Expand (__anon0)-[:KNOWS*1..2]->(__anon1) props=[]
      NodeScan __anon0 props=[id]
)P"},
      {"MATCH (a) OPTIONAL MATCH (a)-[:KNOWS]->() RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    OptionalExpand (a)-[:KNOWS]->(__anon0) props=[]
      NodeScan a props=[id]
)P"},
      {"MATCH (a)-[r:KNOWS]->() WHERE r.w = 1 RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Filter (r.w = 1)
      Expand (a)-[r:KNOWS]->(__anon0) props=[]
        NodeScan a props=[id]
)P"},
      // The scanned node is never NULL: count(a) counts rows, which is the count of edges.
      {"MATCH (a)-[:KNOWS]->() RETURN count(a)",
       R"P(Project [__agg0 AS count(a)]
  EdgeTypeCount [KNOWS] AS __agg0
)P"},
      {"MATCH ()-[r:KNOWS]->() RETURN count(r), count(*)",
       R"P(Project [__agg0 AS count(r), __agg1 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(r), __agg1 = count(*)]
    Expand (__anon0)-[r:KNOWS]->(__anon1) props=[]
      NodeScan __anon0 props=[id]
)P"},
      {"MATCH (a)-[r:KNOWS]->() RETURN a.x, count(r)",
       R"P(Project [a.x AS a.x, __agg0 AS count(r)]
  Aggregate keys=[a.x AS a.x] aggs=[__agg0 = count(r)]
    Expand (a)-[r:KNOWS]->(__anon0) props=[]
      NodeScan a props=[id, x]
)P"},
      {"MATCH ()-[r:KNOWS]->() RETURN count(DISTINCT r)",
       R"P(Project [__agg0 AS count(DISTINCT r)]
  EdgeTypeCount [KNOWS] AS __agg0
)P"},
  });
}

// Uses the first query of the table above, so the only thing that differs is the switch. The
// Aggregate over the Expand has to survive instead of turning into an EdgeTypeCount.
TEST(EdgeTypeCount, NotWithTheFactorisedExecutor) {
  // The first switch stays cleared, which pins the effect on VELKOR_FACTORIZE alone.
  Switches on(nullptr, "1");
  EXPECT_EQ(optimized("MATCH ()-[r:KNOWS]->() RETURN count(r)"),
            "Project [__agg0 AS count(r)]\n"
            "  Aggregate keys=[] aggs=[__agg0 = count(r)]\n"
            "    Expand (__anon0)-[r:KNOWS]->(__anon1) props=[]\n"
            "      NodeScan __anon0 props=[id]\n");
}

TEST(EdgeTypeCount, OnlyOnTheLoweredPlan) {
  // Pushdown and normalisation remove the Filter(true) between the Aggregate and the Expand, but
  // the rule only ran before the rounds.
  Switches off(nullptr, nullptr);
  // The final shape is one the rule accepts when it comes straight from lowering, yet the
  // Aggregate stays. The text is checked directly instead of through run_table, so nothing is
  // claimed about optimising this result a second time.
  EXPECT_EQ(optimized("MATCH ()-[r:KNOWS]->() WHERE true RETURN count(r)"),
            "Project [__agg0 AS count(r)]\n"
            "  Aggregate keys=[] aggs=[__agg0 = count(r)]\n"
            "    Expand (__anon0)-[r:KNOWS]->(__anon1) props=[]\n"
            "      NodeScan __anon0 props=[id]\n");
}

// Index selection: id lookups and unique / indexed property lookups.
// count(v) of a node every row binds is count(*); a node an OPTIONAL MATCH may leave NULL, a
// DISTINCT count, a relationship or a variable bound elsewhere keep their argument.
TEST(CountRows, Table) {
  // Reduces a plan to one word per aggregate, in visiting order: "rows " when the item has no
  // argument and counts rows, "arg " when it kept one. A query with count(p) and count(f) both
  // rewritten gives "rows rows ". A plan without an Aggregate gives an empty string, which matches
  // no row below.
  auto counts = [](const char* query) {
    std::string out;
    // A lambda cannot name itself, so the recursion goes through a std::function captured by
    // reference. Parents are visited before their children.
    std::function<void(const LogicalPlan&)> visit = [&](const LogicalPlan& p) {
      if (const auto* a = p.get_if<op::Aggregate>()) {
        for (const AggregateItem& item : a->aggregates) {
          out += item.argument ? "arg " : "rows ";
        }
      }
      for (const LogicalPlan* c : p.children()) visit(*c);
    };
    visit(optimize::optimize_plan(lowered_plan(query), fixture_stats()));
    return out;
  };
  // The "arg " rows are those where counting rows would change the answer. UNWIND [1, null] makes
  // two rows but count(p) is 1, and a person without a KNOWS edge gives one row with p NULL, so
  // count(p) is 0 there. In the WITH row the new p comes from a CASE without ELSE and can be NULL
  // although the matched node was not. count(f) beside an OPTIONAL MATCH keeps its argument too,
  // even though f itself is bound by the plain MATCH.
  const Case cases[] = {
      {"MATCH (f:Person)-[:KNOWS]->(p:Person) RETURN f.name, count(p)", "rows "},
      {"MATCH (f:Person)-[:KNOWS]->(p) WHERE p.age > 3 RETURN f.name, count(p), count(f)", "rows rows "},
      {"MATCH (p:Person) RETURN p.age, count(p)", "rows "},
      {"MATCH (a:Person)-[:KNOWS]->(b)<-[:KNOWS]-(p) RETURN a.name, count(p)", "rows "},
      {"MATCH (f:Person) OPTIONAL MATCH (f)-[:KNOWS]->(p) RETURN f.name, count(p)", "arg "},
      {"MATCH (f:Person) OPTIONAL MATCH (f)-[:KNOWS]->(p) RETURN f.name, count(f)", "arg "},
      {"MATCH (f:Person)-[:KNOWS]->(p) RETURN f.name, count(DISTINCT p)", "arg "},
      {"MATCH (f:Person)-[r:KNOWS]->(p) RETURN f.name, count(r)", "arg "},
      {"MATCH (f:Person)-[:KNOWS]->(p) WITH f, CASE WHEN f.age > 3 THEN p END AS p RETURN count(p)", "arg "},
      {"UNWIND [1, null] AS p RETURN count(p)", "arg "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(counts(c.query), c.expected);
  }
}

// In these rows a scan turns into a lookup when one equality is its sole condition. id(n) = 5
// together with n.age > 3 stays a Filter over a scan, and email = $e together with age = $a stays
// a scan with two predicates. Uniqueness and indexes are looked up per label, so email = $e is a
// lookup on Person but not on City or on an unlabelled node. The word "all" after the value marks
// name, which is indexed but not unique and may match several nodes; ssn is both and prints
// without it.
TEST(IndexSelection, Table) {
  // A scan predicate always has the property on the left, so an operand swap must also turn the
  // comparison round: 30 < n.age becomes age > 30, and $lo <= n.age becomes age >= $lo. Conditions
  // the scan does not take, such as <> or an IN list containing NULL, stay in a Filter above it.
  // The properties such a Filter reads must remain in the scan's list, which is why age is still
  // there when the query returns just n.x.
  run_table({
      {"MATCH (n) WHERE id(n) = $x RETURN n",
       R"P(Project [n AS n]
  NodeById n id=$x
    Empty
)P"},
      {"MATCH (n:Person) WHERE 'abc' = elementId(n) RETURN n",
       R"P(Project [n AS n]
  NodeById n:Person id='abc'
    Empty
)P"},
      {"MATCH (n) WHERE id(n) = 5 AND n.age > 3 RETURN n",
       R"P(Project [n AS n]
  Filter (id(n) = 5)
    NodeScan n predicates=[age > 3]
)P"},
      {"MATCH (n) WHERE id(n) <> 5 RETURN n",
       R"P(Project [n AS n]
  Filter (id(n) <> 5)
    NodeScan n
)P"},
      {"MATCH (n:Person) WHERE n.email = $e RETURN n",
       R"P(Project [n AS n]
  NodeByPropertyValue n:Person email = $e
    Empty
)P"},
      {"MATCH (n:Person) WHERE n.name = $e RETURN n",
       R"P(Project [n AS n]
  NodeByPropertyValue n:Person name = $e all
    Empty
)P"},
      {"MATCH (n:Person) WHERE n.ssn = $e RETURN n",
       R"P(Project [n AS n]
  NodeByPropertyValue n:Person ssn = $e
    Empty
)P"},
      {"MATCH (n:Person) WHERE n.age = $e RETURN n",
       R"P(Project [n AS n]
  NodeScan n:Person predicates=[age = $e]
)P"},
      // A negative number is a minus over a literal: taken as its value, like a positive one.
      {"MATCH (n:City {age: -1}) WHERE n.h < -2.5 AND n.k IN [-3, 4] AND n.s = -'x' RETURN n",
       R"P(Project [n AS n]
  Filter (n.s = -('x'))
    NodeScan n:City predicates=[h < -2.5, k IN [-3, 4], age = -1]
)P"},
      {"MATCH (n:City) WHERE n.email = $e RETURN n",
       R"P(Project [n AS n]
  NodeScan n:City predicates=[email = $e]
)P"},
      {"MATCH (n) WHERE n.email = $e RETURN n",
       R"P(Project [n AS n]
  NodeScan n predicates=[email = $e]
)P"},
      // Reaching the scan through pushdown, a parameter equality still becomes a lookup.
      {"MATCH (n:Person)-[:R]->(m) WHERE n.email = $e RETURN n, m",
       R"P(Project [n AS n, m AS m]
  Expand (n)-[:R]->(m)
    NodeByPropertyValue n:Person email = $e
      Empty
)P"},
      {"MATCH (n:Person) WHERE n.email = $e AND n.age = $a RETURN n",
       R"P(Project [n AS n]
  NodeScan n:Person predicates=[email = $e, age = $a]
)P"},
      {"MATCH (n)-[:R]->(m) WHERE id(n) = 5 RETURN m",
       R"P(Project [m AS m]
  Expand (n)-[:R]->(m)
    NodeById n id=5
      Empty
)P"},
      {"MATCH (n:Person) WHERE n.age > 30 AND n.name = 'Ann' RETURN n",
       R"P(Project [n AS n]
  NodeScan n:Person predicates=[age > 30, name = 'Ann']
)P"},
      {"MATCH (n:Person) WHERE 30 < n.age RETURN n",
       R"P(Project [n AS n]
  NodeScan n:Person predicates=[age > 30]
)P"},
      {"MATCH (n:Person) WHERE n.age <> 30 RETURN n",
       R"P(Project [n AS n]
  Filter (n.age <> 30)
    NodeScan n:Person
)P"},
      {"MATCH (n) WHERE n.x IS NOT NULL RETURN n",
       R"P(Project [n AS n]
  NodeScan n predicates=[x IS NOT NULL]
)P"},
      {"MATCH (n) WHERE n.x IN [1, 2.5, 'a', true] RETURN n",
       R"P(Project [n AS n]
  NodeScan n predicates=[x IN [1, 2.5, 'a', true]]
)P"},
      {"MATCH (n) WHERE n.x IN [1, NULL] RETURN n",
       R"P(Project [n AS n]
  Filter (n.x IN [1, NULL])
    NodeScan n
)P"},
      {"MATCH (n) WHERE n.x IN $list RETURN n",
       R"P(Project [n AS n]
  NodeScan n predicates=[x IN $list]
)P"},
      {"MATCH (n) WHERE n.x IN [] RETURN n",
       R"P(Project [n AS n]
  NodeScan n predicates=[x IN []]
)P"},
      {"MATCH (n) WHERE n.age = $p RETURN n",
       R"P(Project [n AS n]
  NodeScan n predicates=[age = $p]
)P"},
      {"MATCH (n) WHERE $lo <= n.age AND n.age < $hi AND n.age <> $p RETURN n.x",
       R"P(Project [n.x AS n.x]
  Filter (n.age <> $p)
    NodeScan n predicates=[age >= $lo, age < $hi] props=[age, x]
)P"},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b.x = 1 AND a.y = 2 RETURN b",
       R"P(Project [b AS b]
  Filter (b.x = 1)
    Expand (a)-[:KNOWS]->(b)
      NodeScan a predicates=[y = 2] props=[id, y]
)P"},
  });
}

// Pushdown (including a path variable that stays above its hop), normalisation and equi-joins.
TEST(PushdownAndJoins, Table) {
  // A filter may sink only where it keeps its meaning. n.x = 1 passes below the Aggregate because
  // n is a grouping key, while c > 2 needs the finished count. Nothing passes TopN, since
  // filtering first would change which three rows are kept. An equality becomes a join key when
  // each side reads one input, so a.k + b.k = 3 and a.x < b.y do not qualify. B has 10 nodes and A
  // has 100, so B is printed as the first input in either writing order, with the key's sides
  // swapped to match; equal sizes keep the written order.
  run_table({
      {"MATCH (a) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN b",
       R"P(Project [b AS b]
  OptionalExpand (a)-[:KNOWS]->(b)
    NodeScan a props=[id]
)P"},
      {"MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 AND a.z = b.z AND 1 = 1 RETURN a",
       R"P(Project [a AS a]
  HashJoin on [a.z = b.z] residual (1 = 1)
    NodeScan a predicates=[x = 1]
    NodeScan b predicates=[y = 2] props=[y, z]
)P"},
      {"MATCH (n) WITH n, count(*) AS c WHERE n.x = 1 AND c > 2 RETURN n",
       R"P(Project [n AS n]
  Filter (c > 2)
    Project [n AS n, __agg0 AS c]
      Aggregate keys=[n AS n] aggs=[__agg0 = count(*)]
        NodeScan n predicates=[x = 1]
)P"},
      {"MATCH (n) WITH n ORDER BY n.x LIMIT 3 WHERE n.y = 1 RETURN n",
       R"P(Project [n AS n]
  Project [n AS n]
    Filter (n.y = 1)
      TopN order=[n.x] skip=0 limit=3
        NodeScan n
)P"},
      {"MATCH (n) WITH DISTINCT n WHERE n.y = 1 RETURN n",
       R"P(Project [n AS n]
  ProjectDistinct [n AS n]
    NodeScan n predicates=[y = 1]
)P"},
      {"MATCH (n) RETURN n.x AS x UNION MATCH (n) RETURN n.x AS x",
       R"P(Distinct
  Union
    Project [n.x AS x]
      NodeScan n props=[x]
    Project [n.x AS x]
      NodeScan n props=[x]
)P"},
      {"MATCH (n) WITH n, n.list AS l WHERE [x IN l WHERE x > 0] = [] RETURN n",
       R"P(Project [n AS n]
  Filter ([x IN l WHERE (x > 0)] = [])
    Project [n AS n, n.list AS l]
      NodeScan n
)P"},
      {"MATCH p=(a)-[:R*1..3]->(b) WHERE length(p) > 1 RETURN p",
       R"P(Project [p AS p]
  Filter (length(p) > 1)
    Expand (a)-[ anon0:R*1..3]->(b) path=p
      NodeScan a
)P"},
      {"MATCH (a:A), (b:B) WHERE a.k = b.k RETURN a, b",
       R"P(Project [a AS a, b AS b]
  HashJoin on [b.k = a.k]
    NodeScan b:B
    NodeScan a:A
)P"},
      {"MATCH (a:B), (b:A) WHERE b.k = a.k RETURN a, b",
       R"P(Project [a AS a, b AS b]
  HashJoin on [a.k = b.k]
    NodeScan a:B
    NodeScan b:A
)P"},
      {"MATCH (a:A), (b:B) WHERE a.k = b.k AND a.x < b.y RETURN a, b",
       R"P(Project [a AS a, b AS b]
  HashJoin on [b.k = a.k] residual (a.x < b.y)
    NodeScan b:B
    NodeScan a:A
)P"},
      {"MATCH (a:A), (b:A) WHERE a.k = b.k AND a.m = b.m RETURN a, b",
       R"P(Project [a AS a, b AS b]
  HashJoin on [a.k = b.k, a.m = b.m]
    NodeScan a:A
    NodeScan b:A
)P"},
      {"MATCH (a:A), (b:B) WHERE a.x < b.y RETURN a",
       R"P(Project [a AS a]
  Filter (a.x < b.y)
    CrossProduct
      NodeScan a:A
      NodeScan b:B props=[y]
)P"},
      {"MATCH (a:A), (b:B) WHERE a.k + b.k = 3 RETURN a",
       R"P(Project [a AS a]
  Filter ((a.k + b.k) = 3)
    CrossProduct
      NodeScan a:A
      NodeScan b:B props=[k]
)P"},
  });
}

// Decorrelation only when the subplan reads nothing of the outer row but one labelled node.
TEST(Decorrelation, Table) {
  // A decorrelated subplan replaces its Argument with its own labelled NodeScan and is matched to
  // the outer rows on _id. Without a label, or with a second outer variable such as c.name, it
  // remains a SemiApply. The OPTIONAL MATCH rows keep WHERE inside the subplan even when it reads
  // just a.x, because filtering outside would drop the outer row. There the matches are gathered
  // in a list: [] is replaced by [NULL] and unwinds to one row with b NULL, while two matches
  // unwind to two rows.
  run_table({
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->(:City) RETURN a",
       R"P(Project [a AS a]
  HashSemiJoin on [a._id = a._id]
    NodeScan a:Person
    Expand (a)-[:KNOWS]->(__anon0:City) props=[]
      NodeScan a:Person
)P"},
      {"MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() RETURN a",
       R"P(Project [a AS a]
  AntiHashSemiJoin on [a._id = a._id]
    NodeScan a:Person
    Expand (a)-[:KNOWS]->(__anon0) props=[]
      NodeScan a:Person
)P"},
      {"MATCH (a) WHERE (a)-[:KNOWS]->() RETURN a",
       R"P(Project [a AS a]
  SemiApply
    NodeScan a
    Expand (a)-[:KNOWS]->(__anon0) props=[]
      Argument [a]
)P"},
      {"MATCH (a:P), (b:P) WHERE (a)-[:K]->(b) RETURN a",
       R"P(Project [a AS a]
  SemiApply
    CrossProduct
      NodeScan a:P
      NodeScan b:P props=[]
    Expand (a)-[:K]->(b) bound
      Argument [a, b]
)P"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE (b)-[:KNOWS]->() RETURN a",
       R"P(Project [a AS a]
  SemiApply
    Expand (a)-[:KNOWS]->(b) props=[id]
      NodeScan a:Person
    Expand (b)-[:KNOWS]->(__anon0) props=[]
      Argument [b]
)P"},
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->(b) AND (b)-[:KNOWS]->() RETURN a",
       R"P(Project [a AS a]
  SemiApply
    HashSemiJoin on [a._id = a._id]
      NodeScan a:Person
      Expand (a)-[:KNOWS]->(b) props=[id]
        NodeScan a:Person
    Expand (b)-[:KNOWS]->(__anon0) props=[]
      NodeScan b props=[id]
)P"},
      {"MATCH (a:Person), (c:City) WHERE (a)-[:KNOWS]->({name: c.name}) RETURN a",
       R"P(Project [a AS a]
  SemiApply
    CrossProduct
      NodeScan a:Person
      NodeScan c:City props=[name]
    Filter (__anon0.name = c.name)
      Expand (a)-[:KNOWS]->(__anon0) props=[name]
        Argument [a, c]
)P"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a, b",
       R"P(Project [a AS a, b AS b]
  Project [__optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b}
        NodeScan a
        Filter (b.x = 1)
          Expand (a)-[]->(b)
            Argument [a]
)P"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE a.x = 1 RETURN a, b",
       R"P(Project [a AS a, b AS b]
  Project [__optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b}
        NodeScan a
        Filter (a.x = 1)
          Expand (a)-[]->(b)
            Argument [a]
)P"},
  });
}

// A subplan that reads an outer variable besides the one its Argument passes cannot run on its
// own: the SemiApply stays, whatever the Argument lists.
TEST(Decorrelation, OnlyWhenNothingElseOfTheOuterRowIsRead) {
  // The outer side binds both a and b, so a subplan that mentions b without producing it is
  // reading the outer row.
  LogicalPlan left = op::CrossProduct{LogicalPlan(op::NodeScan{std::string("P"), "a", {}, std::nullopt}),
                                      LogicalPlan(op::NodeScan{std::string("P"), "b", {}, std::nullopt})};
  // The Argument lists a alone, but to_bound makes the hop check against an existing b instead of
  // binding a new one. That is the hidden second read this test is about.
  op::Expand hop{LogicalPlan(op::Argument{{"a"}}), "a", std::vector<std::string>{"K"}, Direction::Right,
                 std::nullopt, "b", {}, std::nullopt, false, true, std::nullopt, std::nullopt};
  // The last field chooses the kind of test: false keeps outer rows that have a match, true keeps
  // those that have none.
  LogicalPlan semi = op::SemiApply{left, LogicalPlan(hop), false};
  // Equality with the input means the rule left the plan alone, not merely that some SemiApply is
  // still in it.
  EXPECT_EQ(decorrelation::decorrelate(semi), semi);
  // The set is gathered from what the operators use: a comes from the Argument and b from the
  // bound target. Reading the Argument's list alone would miss b and let the rewrite through.
  EXPECT_EQ(decorrelation::subplan_free_variables(LogicalPlan(hop)), (std::set<std::string>{"a", "b"}));

  // The same hidden read through an expression: the predicate compares a.x with b.x, and nothing
  // in the subplan binds b.
  LogicalPlan filtered = op::Filter{LogicalPlan(op::Argument{{"a"}}), make_binary(BinaryOp::Equal,
      make_property(make_variable("a", {}), "x", {}), make_property(make_variable("b", {}), "x", {}), {})};
  // Uses the negated form, so the refusal is covered for both values of the flag.
  LogicalPlan semi2 = op::SemiApply{left, filtered, true};
  EXPECT_EQ(decorrelation::decorrelate(semi2), semi2);

  // Now the hop produces its own b, which leaves a as the sole outer variable, and a has the label
  // P on the outer side. The conditions for the rewrite are met.
  hop.to_bound = false;
  LogicalPlan ok = decorrelation::decorrelate(LogicalPlan(op::SemiApply{left, LogicalPlan(hop), true}));
  // The name also proves that the negation flag was carried over. Losing it would give a
  // HashSemiJoin, which returns exactly the opposite outer rows.
  EXPECT_EQ(ok.name(), "AntiHashSemiJoin");
}

// The join replaces a group of hops that closes a cycle; the open path a to b to c stays a chain
// of Expands. Each node needs exactly one label, so an unlabelled b, b:P:Q or a second label on a
// prevents it, while repeating a:P does not. Untyped and undirected hops prevent it as well.
// Acyclic hops leading into the cycle may join in, as h and x do. The pattern comprehension keeps
// its Expands, since its subplan starts from an Argument rather than a scan.
TEST(MultiwayJoin, Table) {
  // Both variables are set for the whole table, because with either one missing these queries fall
  // back to Expands.
  Switches on("1", "1");
  // The numbers in relations are positions in vars, and the last hop is listed first: with vars a,
  // b, c the entry 2-[:K]->0 is the hop from c back to a. A named relationship is allowed while
  // nothing above the join reads it. Comparing r.d with a constant or parameter moves into
  // filters, but r.d = s.d, r.d < a.num or returning r.d keeps the Expands. So does (r.d + 1) > 1,
  // which stays between the hops, whereas (c.x + 1) > 2 sits above the topmost hop and does no
  // harm.
  run_table({
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a, b, c",
       R"P(Project [a AS a, b AS b, c AS c]
  MultiwayJoin vars=[a:P, b:P, c:P] relations=[2-[:K]->0, 1-[:K]->2, 0-[:K]->1] order=[0, 1, 2]
)P"},
      {"MATCH (a:P)-[:K]->(b:Q)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P, b:Q] relations=[1-[:K]->0, 0-[:K]->1] order=[0, 1]
)P"},
      {"MATCH (a:P)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P] relations=[0-[:K]->0] order=[0]
)P"},
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(c:P) props=[]
    Expand (a)-[:K]->(b:P) props=[id]
      NodeScan a:P
)P"},
      // A relationship nothing reads: the join needs no binding of it.
      {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P, b:P] relations=[1-[:K]->0, 0-[r:K]->1] order=[0, 1]
)P"},
      {"MATCH (a:P)-->(b:P)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(a) bound
    Expand (a)-[]->(b:P) props=[id]
      NodeScan a:P
)P"},
      {"MATCH (a:P)-[:K]-(b:P)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(a) bound
    Expand (a)-[:K]-(b:P) props=[id]
      NodeScan a:P
)P"},
      {"MATCH (a)-[:K]->(b:P)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(a) bound
    Expand (a)-[:K]->(b:P) props=[id]
      NodeScan a
)P"},
      {"MATCH (a:P)-[:K]->(b)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(a) bound
    Expand (a)-[:K]->(b) props=[id]
      NodeScan a:P
)P"},
      {"MATCH (a:P)-[:K]->(b:P:Q)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(a) bound
    Expand (a)-[:K]->(b:P:Q) props=[id]
      NodeScan a:P
)P"},
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(a:Q) RETURN a",
       R"P(Project [a AS a]
  Filter __label_eq(a, 'Q')
    Expand (b)-[:K]->(a:Q) bound
      Expand (a)-[:K]->(b:P) props=[id]
        NodeScan a:P
)P"},
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(a:P) RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P, b:P] relations=[1-[:K]->0, 0-[:K]->1] order=[0, 1]
)P"},
      {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) WHERE a.x = 1 AND c.y = 2 RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P, b:P, c:P] relations=[2-[:K]->0, 1-[:K]->2, 0-[:K]->1] order=[0, 1, 2] filters=[(c.y = 2), (a.x = 1)]
)P"},
      {"MATCH (a:P)-[:K]->(z:P)-[:K]->(b:P)-[:K]->(a)-[:K]->(z) RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P, z:P, b:P] relations=[0-[:K]->1, 2-[:K]->0, 1-[:K]->2, 0-[:K]->1] order=[0, 1, 2]
)P"},
      {"MATCH (h:P)-[:K]->(x:P)-[:K]->(y:P)-[:K]->(z:P)-[:K]->(y) RETURN h",
       R"P(Project [h AS h]
  MultiwayJoin vars=[h:P, x:P, y:P, z:P] relations=[3-[:K]->2, 2-[:K]->3, 1-[:K]->2, 0-[:K]->1] order=[0, 1, 2, 3]
)P"},
      {"MATCH (a:P) WHERE (a)-[:K]->(:P)-[:K]->(a) RETURN a",
       R"P(Project [a AS a]
  HashSemiJoin on [a._id = a._id]
    NodeScan a:P
    MultiwayJoin vars=[a:P, __anon0:P] relations=[1-[:K]->0, 0-[:K]->1] order=[0, 1]
)P"},
      // Conditions on one relationship alone, or on nodes alone, go into the join; whatever
      // else stands above the topmost hop stays there.
      {"MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WHERE r1.d < $d AND r2.d < $d "
       "AND r3.d IS NOT NULL AND a.num < b.num AND c.x + 1 > 2 RETURN count(*) AS n",
       R"P(Project [__agg0 AS n]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    Filter ((c.x + 1) > 2)
      MultiwayJoin vars=[a:P, b:P, c:P] relations=[0-[r3:K]->2, 1-[r2:K]->2, 0-[r1:K]->1] order=[0, 1, 2] filters=[(r2.d < $d), (r1.d < $d), (a.num < b.num), (r3.d IS NOT NULL)]
)P"},
      {"MATCH (a:P)-[r:K]->(b:P)-[s:K]->(a) WHERE r.d = s.d RETURN a",
       R"P(Project [a AS a]
  Filter (r.d = s.d)
    Expand (b)-[s:K]->(a) bound
      Expand (a)-[r:K]->(b:P) props=[id]
        NodeScan a:P
)P"},
      {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(a) WHERE r.d < a.num RETURN a",
       R"P(Project [a AS a]
  Filter (r.d < a.num)
    Expand (b)-[:K]->(a) bound
      Expand (a)-[r:K]->(b:P) props=[id]
        NodeScan a:P
)P"},
      {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(a) WHERE r.d > 1 RETURN r.d AS d",
       R"P(Project [r.d AS d]
  Expand (b)-[:K]->(a) bound
    Filter (r.d > 1)
      Expand (a)-[r:K]->(b:P) props=[id]
        NodeScan a:P props=[id]
)P"},
      {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(a) WHERE r.d + 1 > 1 RETURN a",
       R"P(Project [a AS a]
  Expand (b)-[:K]->(a) bound
    Filter ((r.d + 1) > 1)
      Expand (a)-[r:K]->(b:P) props=[id]
        NodeScan a:P
)P"},
      {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(c:P)-[:K]->(a) WHERE b.x = c.x RETURN a",
       R"P(Project [a AS a]
  MultiwayJoin vars=[a:P, b:P, c:P] relations=[2-[:K]->0, 1-[:K]->2, 0-[r:K]->1] order=[0, 1, 2] filters=[(b.x = c.x)]
)P"},
      {"MATCH (a:P) RETURN [(a)-[:K]->(b:P)-[:K]->(a) | b] AS l",
       R"P(Project [__pc0 AS l]
  PatternList __pc0 = b
    NodeScan a:P props=[id]
    Expand (b)-[:K]->(a) bound
      Expand (a)-[:K]->(b:P)
        Argument [a]
)P"},
  });
}

// Covers one switch missing in turn and one switch set to "0", which has to count as off although
// the variable exists.
TEST(MultiwayJoin, NeedsBothSwitches) {
  // A two-node cycle with one label per node and typed, directed hops. The table above turns this
  // shape into a MultiwayJoin when both switches are on, so its absence here comes from the
  // switches.
  const char* q = "MATCH (a:P)-[:K]->(b:P)-[:K]->(a) RETURN a";
  // The first pair spells out its type so that the element type can be deduced; the braces after
  // it are then converted to that type.
  for (auto [w, f] : {std::pair<const char*, const char*>{"1", nullptr}, {nullptr, "1"}, {"1", "0"}}) {
    // Built afresh in each pass, so its destructor clears one pair of settings before the next
    // pair is applied.
    Switches s(w, f);
    // Checks absence alone. A query that failed to lower would lack the word too, but lowered_plan
    // records that as a failure of its own.
    EXPECT_EQ(optimized(q).find("MultiwayJoin"), std::string::npos);
  }
}

TEST(ProjectionPushdown, Table) {
  // Lists are sorted by name, so returning n.name and n.age prints [age, name]. Returning or
  // updating the node itself leaves the scan without a list, and so does a scan that nothing
  // reads, as in count(*) over B. A predicate's property is kept even when the query does not
  // return it. Needs are collected by variable name over the whole plan, so both UNION ALL
  // branches list [x, y] although each reads one of them. Nested access such as n.a.b needs just
  // a.
  run_table({
      {"MATCH (n:Person) RETURN n.name, n.age",
       R"P(Project [n.name AS n.name, n.age AS n.age]
  NodeScan n:Person props=[age, name]
)P"},
      {"MATCH (n:Person) RETURN n",
       R"P(Project [n AS n]
  NodeScan n:Person
)P"},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.name",
       R"P(Project [b.name AS b.name]
  Expand (a)-[:KNOWS]->(b) props=[name]
    NodeScan a props=[id]
)P"},
      {"MATCH (n:Person) WHERE n.age > 30 RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    NodeScan n:Person predicates=[age > 30] props=[age]
)P"},
      {"MATCH (n) RETURN n.x AS v UNION ALL MATCH (n) RETURN n.y AS v",
       R"P(UnionAll
  Project [n.x AS v]
    NodeScan n props=[x, y]
  Project [n.y AS v]
    NodeScan n props=[x, y]
)P"},
      {"MATCH (n:B) RETURN count(*)",
       R"P(Project [__agg0 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    NodeScan n:B
)P"},
      {"MATCH (n:B) SET n.x = 1",
       R"P(Set [n.x = 1]
  NodeScan n:B
)P"},
      {"MATCH (n:B) RETURN n.a.b AS c",
       R"P(Project [n.a.b AS c]
  NodeScan n:B props=[a]
)P"},
      // A label test reads no property.
      {"MATCH (n:P:Q) RETURN n.x AS x",
       R"P(Project [n.x AS x]
  Filter __label_eq(n, 'Q')
    NodeScan n:P props=[x]
)P"},
  });
}

// What the plan reads of the Expand target `b`: "all" or the listed properties. Uses that only
// need the node's identity or labels read none; anything that can hand the node on reads all.
TEST(ProjectionPushdown, ExpandTargets) {
  // Reports the property list of the Expand that binds b. If several do, the one visited last
  // decides, because out is overwritten. The starting text matches no expected value, so a plan
  // that has lost its Expand fails instead of passing by accident.
  auto target_reads = [](const char* query) {
    std::string out = "no Expand to b";
    std::function<void(const LogicalPlan&)> visit = [&](const LogicalPlan& p) {
      // Hops with to_bound set are skipped: they end at a b that another operator has already
      // produced, so they say nothing about what is loaded for it.
      if (const auto* e = p.get_if<op::Expand>(); e && e->to == "b" && !e->to_bound) {
        // An empty list and a missing list are opposites: "[]" means no property is needed, and a
        // missing list, printed as "all", means the whole node is.
        out = e->to_projected_properties ? "[" + fmt::format("{}", fmt::join(*e->to_projected_properties, ", ")) + "]"
                                         : "all";
      }
      for (const LogicalPlan* c : p.children()) visit(*c);
    };
    visit(optimize::optimize_plan(lowered_plan(query), fixture_stats()));
    return out;
  };
  // Some rows look cheaper than they are. WITH b RETURN b.name gives "all" because the projection
  // hands on the node itself, and so does a comparison such as a = b. A further hop from b costs
  // [id], as Expand starts from the node's id. length(p) needs nothing of b, while returning or
  // counting p needs the whole node. A *0..2 hop also gives "all", even though the query reads
  // just b.name.
  const Case cases[] = {
      // Identity and labels only.
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, count(b)", "[]"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT b)", "[]"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*)", "[]"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b IS NOT NULL RETURN id(b), elementId(b), labels(b)", "[]"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE (b)-[:KNOWS]->() RETURN count(*)", "[id]"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name, b IS NULL", "[]"},
      {"MATCH p = (a:Person)-[:KNOWS*1..2]->(b) RETURN length(p)", "[]"},
      // Single properties.
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(b), sum(b.age), b.name", "[age, name]"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 3 RETURN count(b)", "[age]"},
      {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.name", "[id]"},
      // The whole node.
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(b), collect(b)", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN properties(b)", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN keys(b)", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN [b], {n: b}", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a = b RETURN count(*)", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN min(b)", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH b RETURN b.name", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS n MATCH (a)-[:KNOWS]->(b) RETURN n, b",
       "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN [(b)-[:KNOWS]->(c) | b] AS bs", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) SET b.x = 1", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) REMOVE b.x", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) DETACH DELETE b", "all"},
      {"MATCH (a:Person)-[:KNOWS]->(b) MERGE (b)-[:LIKES]->(a)", "all"},
      {"MATCH p = (a:Person)-[:KNOWS*1..2]->(b) RETURN p", "all"},
      {"MATCH p = (a:Person)-[:KNOWS]->(b) RETURN count(p)", "all"},
      {"MATCH (a:Person)-[:KNOWS*0..2]->(b) RETURN b.name", "all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(target_reads(c.query), c.expected);
  }
}

// Applying requirements to a scan that already has a list takes the intersection: existing [a, b]
// with required {c, b} leaves [b]. A later pass can therefore remove entries but not bring back
// one that an earlier pass left out.
TEST(ProjectionPushdown, ListsOnlyShrink) {
  LogicalPlan scan = op::NodeScan{std::string("L"), "n", {}, std::vector<std::string>{"a", "b"}};
  optimize::RequiredProperties req;
  // c is deliberately outside the scan's list; it shows that a requirement does not add a
  // property.
  req.require_property("n", "c");
  req.require_property("n", "b");
  LogicalPlan out = optimize::apply_required_properties(scan, req);
  EXPECT_EQ(out.get_if<op::NodeScan>()->projected_properties, (std::vector<std::string>{"b"}));
  // A need for the whole node leaves the existing [a, b] as it is rather than widening it. Asking
  // for z afterwards must not turn that need back into a short list, which is why the order of
  // these two calls matters.
  req.require_all("n");
  req.require_property("n", "z");
  EXPECT_EQ(optimize::apply_required_properties(scan, req), scan);
}

TEST(Normalize, MergesDropsAndKeeps) {
  auto var = [](const char* n) { return make_variable(n, Span{}); };
  // Builds the __label_eq call by hand, in the same form the lowered plans use for a label test,
  // so that a single test can be placed above any operator.
  auto label_eq = [&](const char* v, const char* l) {
    std::vector<Expr> args;
    args.push_back(var(v));
    args.push_back(make_string(l, Span{}));
    return make_call("__label_eq", std::move(args), Span{});
  };
  LogicalPlan scan = op::NodeScan{std::nullopt, "a", {}, std::nullopt};
  // The inner filter holds q and the outer one p. The merged predicate has to read q AND p, which
  // keeps the condition nearest the scan first.
  LogicalPlan stacked = op::Filter{LogicalPlan(op::Filter{scan, var("q")}), var("p")};
  EXPECT_EQ(plan_text(normalize::normalize(stacked)), "Filter (q AND p)\n  NodeScan a\n");
  // A literal true filters nothing, so the whole Filter disappears and the bare scan is what
  // remains.
  LogicalPlan truth = op::Filter{scan, Expr::literal(Literal{true}, Span{})};
  EXPECT_EQ(normalize::normalize(truth), scan);
  // This Expand binds b and already requires the label Person, which is what makes a later label
  // test on b redundant.
  op::Expand e{scan, "a", std::nullopt, Direction::Right, std::nullopt, "b", {"Person"},
               std::nullopt, false, false, std::nullopt, std::nullopt};
  LogicalPlan guaranteed = op::Filter{LogicalPlan(e), label_eq("b", "Person")};
  EXPECT_EQ(normalize::normalize(guaranteed), LogicalPlan(e));
  // Person on the hop says nothing about Company, so this test still removes rows and has to stay.
  LogicalPlan other = op::Filter{LogicalPlan(e), label_eq("b", "Company")};
  EXPECT_EQ(normalize::normalize(other), other);
  // Without the label on the hop, the same Person test is no longer implied by the input and must
  // be kept.
  e.to_labels.clear();
  LogicalPlan unlabelled = op::Filter{LogicalPlan(e), label_eq("b", "Person")};
  EXPECT_EQ(normalize::normalize(unlabelled), unlabelled);
}

// Conjuncts gathered from several clauses never form a chain longer than a written one.
TEST(PushdownAndJoins, LongConjunctionsStayInBoundedFilters) {
  // The <> comparisons are not taken over as scan predicates, so the conjuncts remain in Filters
  // where their number can be measured. The second clause is needed so that two long conjunctions
  // meet when filters are pushed down and merged.
  std::string q = "MATCH (n) WHERE n.x <> 0";
  // With the first term written above, this gives 700 conjuncts on n.x, and the loop below gives
  // another 700 on n.y. Either is under 1000 on its own; together they make 1400.
  for (int i = 1; i < 700; ++i) q += " AND n.x <> " + std::to_string(i);
  q += " WITH n WHERE n.y <> 0";
  for (int i = 1; i < 700; ++i) q += " AND n.y <> " + std::to_string(i);
  q += " RETURN n";
  LogicalPlan p = optimize::optimize_plan(lowered_plan(q), fixture_stats());
  std::vector<std::size_t> sizes;
  // Follows the first child from the root down. That reaches the whole plan because this query has
  // one input at each level, and it records the Filters from top to bottom.
  for (const LogicalPlan* cur = &p; cur;) {
    if (const auto* f = cur->get_if<op::Filter>()) sizes.push_back(split_conjuncts(f->predicate).size());
    auto kids = cur->children();
    cur = kids.empty() ? nullptr : kids[0];
  }
  // The 1400 conjuncts come out as a full Filter of 1000 above a second one with the remaining
  // 400, so none were lost and none doubled.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 400}));
  // Two neighbouring Filters are what normalisation would usually merge. The plan must be stable
  // in this form, or each round would join and split them again.
  EXPECT_EQ(optimize::optimize_plan(p, fixture_stats()), p);
}

TEST(Driver, RoundLimitAndFixpoint) {
  int rounds = 0;
  LogicalPlan p = op::Empty{};
  // The step hands back its input unchanged, so the driver sees an equal plan and stops after one
  // call.
  optimize::run_rounds(p, [&](LogicalPlan x) {
    ++rounds;
    return x;
  });
  EXPECT_EQ(rounds, 1);
  // Both lambdas count into the same variable by reference, so it has to be reset before the
  // second run.
  rounds = 0;
  // The opposite case: each call makes the plan longer, so it never equals the one before, and the
  // round limit is what ends the loop.
  LogicalPlan last = optimize::run_rounds(LogicalPlan(op::Argument{{}}), [&](LogicalPlan x) {
    ++rounds;
    // The result of get_if is used without a check because the plan starts as an Argument and the
    // step does not change its kind.
    x.get_if<op::Argument>()->variables.push_back("v");
    return x;
  });
  EXPECT_EQ(rounds, optimize::kMaxRounds);
  // One name is added per round, so eight names mean eight rounds. This also fixes the value of
  // kMaxRounds at 8: a change to the constant has to be made here too.
  EXPECT_EQ(last.get_if<op::Argument>()->variables.size(), 8u);
}

}  // namespace
}  // namespace velkor::query
