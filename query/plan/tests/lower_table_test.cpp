// Lowering of parsed queries into logical plans: every clause, the pattern and projection rules,
// the error texts, and the corrections to openCypher semantics (OPTIONAL MATCH, DISTINCT with
// paging, aggregates in ORDER BY and maps, grouping of mixed items, RETURN *, UNION columns).
#include <gtest/gtest.h>

#include "query/plan/tests/plan_test_util.h"

namespace velkor::query {
namespace {

using testing::lowered;

// Each row is a complete test by itself. The query goes through lowered, which gives back either
// the text of the plan or the text of the error, and that text must match to the last character.
// Operator order, indentation, generated names such as __agg0 and the span at the end of an error
// are therefore all part of what a row promises. A change to the printing form touches rows in
// every table below, while a change to one lowering rule should touch just the rows that exercise
// it.
struct Case {
  // Error spans are half-open offsets into exactly this text, so adding a blank or renaming a
  // variable moves them. In `MATCH (n) WHERE m.x = 1 RETURN n` sixteen characters stand before
  // `m`, which gives [16..17), and `SET n.x = 1` as a whole gives [0..11). Column names without an
  // alias come from the formatted expression and not from this spelling: `1 + 2` yields the column
  // (1 + 2), and `-1` yields -(1).
  const char* query;
  // Plan text ends with a newline after its last operator, which is why the closing delimiter
  // stands on a line of its own, while an error text ends right after its span. Rows flow upwards:
  // the deepest line is the source and the first line gives the result. Blanks inside a line count
  // as well. The relationship of a named path gets a name that starts with a space, so `(a)-[
  // anon0:R]->(b)` and `__path(a,  anon0, b)` must keep theirs; an editor that squeezes double
  // spaces would break those rows.
  const char* expected;  // plan text, or "error: <LowerError text>"
};

// Rows do not depend on each other or on their order, because numbering of generated names starts
// again with each query: one row may use __agg0 or __anon0 without regard to the row before it. A
// new case can go anywhere in a table. The check in the loop is an EXPECT and not an ASSERT, so a
// mismatch does not end the loop, and one run reports every row that a change to lowering has
// altered.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All tables share the single check below, so a failure would point at the same source line
    // whichever row caused it. The trace adds the query to the failure message and ends with the
    // loop body, so it never names the wrong row.
    SCOPED_TRACE(c.query);
    // Success and failure go through the same comparison. A query that is expected to fail but
    // lowers fails here because plan text does not start with `error: `, and the reverse holds
    // too, so a row needs no flag for its outcome. The text also pins the kind of the error, for
    // example DoubleBinding, because the kind is printed ahead of the message.
    EXPECT_EQ(lowered(c.query), c.expected);
  }
}

// The rows fix where a pattern starts and how its hops stack up. With `a` bound, `(c:P:Q {k:
// 1})-[r:R]->(x)<-[:S]-(a:A)-[:T]->(d)` first tests label A on the row, walks back over S to x and
// over r to c, filters c.k = 1, and then expands over T to d. An arrow is printed from the node
// where the walk stands, so `(x)<-[r:R]-(c:P:Q)` is the same relationship as the written
// `(c)-[r:R]->(x)`. A trailing `bound` marks a hop whose target already has a value, so the hop
// tests a connection and introduces no node.
TEST(LowerClauses, PlansAndErrors) {
  // EXISTS leaves the WHERE as a SemiApply and NOT EXISTS as an AntiSemiApply, each with a subplan
  // fed through Argument, while the scalar parts n.x = 1 and n.y > 2 merge into one Filter above
  // them. An OPTIONAL MATCH of one plain hop from a bound node becomes OptionalExpand. A property
  // test or an unbound start takes the longer form: matches are collected in __opt0, an empty list
  // is swapped for [NULL] because Unwind of an empty list would drop the row, and the new
  // variables are read from __optrow0, where a property of NULL is NULL.
  run_table({
    {"RETURN 1",
     R"P(Project [1 AS 1]
  Empty
)P"},
    {"UNWIND [1,2] AS x RETURN x",
     R"P(Project [x AS x]
  Unwind [1, 2] AS x
    Empty
)P"},
    {"SET n.x = 1",
     R"P(error: InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..11))P"},
    {"CREATE (n:L)",
     R"P(Create [(n:L)]
  Empty
)P"},
    {"MATCH (a), (b) RETURN a, b",
     R"P(Project [a AS a, b AS b]
  CrossProduct
    NodeScan a
    NodeScan b
)P"},
    {"MATCH (a)-->(b), (b)-->(c) RETURN c",
     R"P(Project [c AS c]
  Expand (b)-[]->(c)
    Expand (a)-[]->(b)
      NodeScan a
)P"},
    // A part that reaches a bound node continues from the rows that bound it, starting at that
    // node: walked backwards to its first node, then forwards to its end.
    {"MATCH (a)-->(b), (c)-->(b) RETURN c",
     R"P(Project [c AS c]
  Expand (b)<-[]-(c)
    Expand (a)-[]->(b)
      NodeScan a
)P"},
    {"MATCH (a) MATCH (c:P:Q {k: 1})-[r:R]->(x)<-[:S]-(a:A)-[:T]->(d) RETURN c",
     R"P(Project [c AS c]
  Expand (a)-[:T]->(d)
    Filter (c.k = 1)
      Expand (x)<-[r:R]-(c:P:Q)
        Expand (a)-[:S]->(x)
          Filter __label_eq(a, 'A')
            NodeScan a
)P"},
    // Walked backwards, a named variable-length relationship would list its hops in reverse.
    {"MATCH (a) MATCH (c)-[r:R*1..2]->(a) RETURN c",
     R"P(Project [c AS c]
  Expand (c)-[r:R*1..2]->(a) bound
    CrossProduct
      NodeScan a
      NodeScan c
)P"},
    // A lookup by id stays the way in.
    {"MATCH (a) MATCH (c:L {_id: $x})-->(a) RETURN c",
     R"P(Project [c AS c]
  Expand (c)-[]->(a) bound
    NodeById c:L id=$x
      NodeScan a
)P"},
    {"MATCH (a), (b {k: a.k}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = a.k)
    CrossProduct
      NodeScan a
      NodeScan b
)P"},
    {"MATCH (n) WHERE n.x = 1 AND EXISTS((n)-->()) AND NOT EXISTS((n)-[:R]->()) AND n.y > 2 RETURN n",
     R"P(Project [n AS n]
  Filter ((n.x = 1) AND (n.y > 2))
    AntiSemiApply
      SemiApply
        NodeScan n
        Expand (n)-[]->(__anon0)
          Argument [n]
      Expand (n)-[:R]->(__anon0)
        Argument [n]
)P"},
    {"MATCH (n) WHERE m.x = 1 RETURN n",
     R"P(error: BindingNotFound: binding `m` is not in scope at [16..17))P"},
    {"UNWIND [1] AS n UNWIND [2] AS n RETURN n",
     R"P(error: DoubleBinding: binding `n` is already in scope at [30..31))P"},
    {"MATCH (a) CREATE (a:X)-[:R]->(b:L)",
     R"P(Create [(b:L), (a)-[:R]->(b)]
  NodeScan a
)P"},
    {"CREATE (a)-[:R]->(b:L)",
     R"P(error: InvalidPattern: CREATE node must carry at least one label at [7..10))P"},
    {"CREATE (a:L)-[:R|S]->(b:L)",
     R"P(error: InvalidPattern: CREATE relationship must have exactly one type at [12..21))P"},
    {"CREATE (a:L)-[:R]-(b:L)",
     R"P(error: InvalidPattern: CREATE relationship must be directed (use `->` or `<-`) at [12..18))P"},
    {"MERGE (a:L {k: 1}) ON CREATE SET a.x = 1 ON MATCH SET a.y = 2 ON CREATE SET a.z = 3",
     R"P(Merge [(a:L {k: 1})] on_match=[a.y = 2] on_create=[a.x = 1, a.z = 3]
  Empty
)P"},
    {"RETURN 1 AS x UNION RETURN 2 AS x",
     R"P(Distinct
  Union
    Project [1 AS x]
      Empty
    Project [2 AS x]
      Empty
)P"},
    {"RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x",
     R"P(Distinct
  Union
    UnionAll
      Project [1 AS x]
        Empty
      Project [2 AS x]
        Empty
    Project [3 AS x]
      Empty
)P"},
    {"RETURN 1 AS x UNION RETURN 2 AS y",
     R"P(error: InvalidUnion: all branches of a UNION must return the same column names at [14..33))P"},
    {"MATCH (n:A:B {x: 1}) RETURN n",
     R"P(Project [n AS n]
  Filter __label_eq(n, 'B')
    Filter (n.x = 1)
      NodeScan n:A
)P"},
    {"MATCH () RETURN 1",
     R"P(Project [1 AS 1]
  NodeScan __anon0
)P"},
    {"MATCH (n:User {_id: $id, name: 'x'}) RETURN n",
     R"P(Project [n AS n]
  Filter (n.name = 'x')
    NodeById n:User id=$id
      Empty
)P"},
    {"MATCH (n {_id: $id}) RETURN n",
     R"P(error: UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`) at [6..20))P"},
    {"MATCH (a)-[:R]->()-[:S]->(c) RETURN c",
     R"P(Project [c AS c]
  Expand (__anon0)-[:S]->(c)
    Expand (a)-[:R]->(__anon0)
      NodeScan a
)P"},
    {"MATCH (a)-[r]->(b)-[r]->(c) RETURN c",
     R"P(error: DoubleBinding: binding `r` is already in scope at [18..24))P"},
    {"MATCH (a)-->(a) RETURN a",
     R"P(Project [a AS a]
  Expand (a)-[]->(a) bound
    NodeScan a
)P"},
    {"MATCH (a)-[*1..3]->(b) RETURN b",
     R"P(Project [b AS b]
  Expand (a)-[*1..3]->(b)
    NodeScan a
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b {x: 1}) RETURN b",
     R"P(Project [b AS b]
  Project [__optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b}
        NodeScan a
        Filter (b.x = 1)
          Expand (a)-[:R]->(b)
            Argument [a]
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b:L) RETURN b",
     R"P(Project [b AS b]
  OptionalExpand (a)-[:R]->(b:L)
    NodeScan a
)P"},
    {"MATCH (a) OPTIONAL MATCH (b:L) RETURN a, b",
     R"P(Project [a AS a, b AS b]
  Project [__optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b}
        NodeScan a
        CrossProduct
          Argument [a]
          NodeScan b:L
)P"},
    {"MATCH p = (a)-[:R]->(b) RETURN p",
     R"P(Project [p AS p]
  Project [__path(a,  anon0, b) AS p] extend
    Expand (a)-[ anon0:R]->(b)
      NodeScan a
)P"},
    {"MATCH p = (a)-[:R*1..2]->(b) RETURN p",
     R"P(Project [p AS p]
  Expand (a)-[ anon0:R*1..2]->(b) path=p
    NodeScan a
)P"},
    {"MATCH p = shortestPath((a)-[:R*..5]-(b)) RETURN p",
     R"P(Project [p AS p]
  Expand (a)-[:R*1..5]-(b) shortest=1 path=p
    NodeScan a
)P"},
    {"MATCH shortestPath((a)-[:R*..5]-(b)) RETURN a",
     R"P(error: UnsupportedFeature: shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = shortestPath(...)`) at [6..35))P"},
    {"MATCH p = shortestPath((a)-[:R*..5]-(b)-->(c)) RETURN p",
     R"P(error: UnsupportedFeature: shortestPath accepts a single relationship hop; split multi-leg paths across separate MATCH clauses at [6..45))P"},
    {"MATCH p = shortestPath(()-[:R*..5]-(b)) RETURN p",
     R"P(error: UnsupportedFeature: shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) MATCH p = shortestPath((a)-[*..15]-(b))`) at [23..25))P"},
    {"MATCH p = shortestPath((a)-[:R*..5]-()) RETURN p",
     R"P(error: UnsupportedFeature: shortestPath target must reference a previously bound node at [36..38))P"},
    {"MATCH (n:L $p) RETURN n",
     R"P(error: UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [11..13))P"},
    {"MATCH (a) MATCH (a)-->(b {k: $p}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = $p)
    Expand (a)-[]->(b)
      NodeScan a
)P"},
    {"MATCH (a) MATCH (a)-->(b $p) RETURN b",
     R"P(error: UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [25..27))P"},
    {"MATCH p = shortestPath((a)-[:R]-(b)) RETURN p",
     R"P(error: UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [26..32))P"},
    {"MATCH p = shortestPath((a)-[:R*1..4294967295]-(b)) RETURN p",
     R"P(error: UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [26..46))P"},
    {"MATCH (a) MATCH p = allShortestPaths((a)-[:R*..3]->(b:L)) RETURN p",
     R"P(Project [p AS p]
  Expand (a)-[:R*1..3]->(b:L) shortest=2 path=p
    NodeScan a
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-->(b $p) RETURN b",
     R"P(error: UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [34..36))P"},
    {"MATCH p = (a)-->(b), p = (c)-->(d) RETURN p",
     R"P(error: DoubleBinding: binding `p` is already in scope at [21..22))P"},
    {"MATCH (n) REMOVE n.x RETURN n",
     R"P(Project [n AS n]
  Remove [n.x]
    NodeScan n
)P"},
    {"DELETE n",
     R"P(error: InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..8))P"},
  });
}

// Aggregates are lifted out of the items: Aggregate computes keys and __agg slots, and the Project
// above rebuilds each item from them. In `n.x + count(*)`, n.x becomes key __grp0 and count(*)
// becomes __agg0, so the item reads (__grp0 + __agg0) while its column keeps the name (n.x +
// count(*)). Two count(*) items get separate slots, __agg1 and __agg2. An ORDER BY that repeats a
// returned aggregate or names its alias is rewritten to the slot, because the sort runs below the
// Project, where the alias does not exist yet.
TEST(LowerProjections, PlansAndErrors) {
  // For a plain RETURN the TopN sits below the Project, so `ORDER BY n.age` can read a property
  // that is not returned, and an alias is replaced by its expression: `name DESC` sorts by n.name
  // DESC. With DISTINCT it sits above ProjectDistinct, since SKIP and LIMIT must count rows after
  // duplicates are gone, and it reads the projected columns. SKIP 0 by itself adds no operator.
  // Names of pattern comprehensions go on counting across WITH: once __pc0 is a column, the next
  // list is __pc1, as a second __pc0 would hide the first.
  run_table({
    {"MATCH (n) RETURN *",
     R"P(Project [n AS n]
  NodeScan n
)P"},
    {"MATCH ()-->() RETURN *",
     R"P(error: InvalidPattern: `*` projection requires at least one named binding in scope at [21..22))P"},
    {"MATCH (n) RETURN * AS x",
     R"P(error: InvalidPattern: `*` projection cannot carry an alias at [17..18))P"},
    {"MATCH (a), (b) RETURN b, *",
     R"P(Project [b AS b, a AS a, b AS b]
  CrossProduct
    NodeScan a
    NodeScan b
)P"},
    {"MATCH p = (a)-[:R]->(b) RETURN *",
     R"P(Project [a AS a, b AS b, p AS p]
  Project [__path(a,  anon0, b) AS p] extend
    Expand (a)-[ anon0:R]->(b)
      NodeScan a
)P"},
    {"MATCH (n) RETURN n.name, n.name AS second, 1 + 2, -1",
     R"P(Project [n.name AS n.name, n.name AS second, (1 + 2) AS (1 + 2), -(1) AS -(1)]
  NodeScan n
)P"},
    {"MATCH (n) RETURN n.city, count(*)",
     R"P(Project [n.city AS n.city, __agg0 AS count(*)]
  Aggregate keys=[n.city AS n.city] aggs=[__agg0 = count(*)]
    NodeScan n
)P"},
    {"MATCH (n) RETURN count(n) + 1, count(*), count(*)",
     R"P(Project [(__agg0 + 1) AS (count(n) + 1), __agg1 AS count(*), __agg2 AS count(*)]
  Aggregate keys=[] aggs=[__agg0 = count(n), __agg1 = count(*), __agg2 = count(*)]
    NodeScan n
)P"},
    {"MATCH (n) RETURN n.name AS name ORDER BY name DESC SKIP 1 LIMIT 2",
     R"P(Project [n.name AS name]
  TopN order=[n.name DESC] skip=1 limit=2
    NodeScan n
)P"},
    {"MATCH (n) RETURN n.name ORDER BY n.age",
     R"P(Project [n.name AS n.name]
  TopN order=[n.age] skip=0 limit=none
    NodeScan n
)P"},
    {"MATCH (n) RETURN n LIMIT $n",
     R"P(Project [n AS n]
  TopN order=[] skip=0 limit=$n
    NodeScan n
)P"},
    {"MATCH (n) RETURN n LIMIT -1",
     R"P(error: InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..27))P"},
    {"MATCH (n) RETURN n LIMIT 1.5",
     R"P(error: InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..28))P"},
    {"MATCH (n) RETURN n SKIP 1 + 1",
     R"P(error: InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [24..29))P"},
    {"MATCH (n) RETURN n SKIP 0",
     R"P(Project [n AS n]
  NodeScan n
)P"},
    {"MATCH (n) WITH n.name AS name WHERE name = 'x' RETURN name",
     R"P(Project [name AS name]
  Filter (name = 'x')
    Project [n.name AS name]
      NodeScan n
)P"},
    {"MATCH (n) WITH n.name AS name WHERE n.age > 3 RETURN name",
     R"P(error: BindingNotFound: binding `n` is not in scope at [36..37))P"},
    {"MATCH (a) RETURN [(a)-->(b) | b.name] AS names",
     R"P(Project [__pc0 AS names]
  PatternList __pc0 = b.name
    NodeScan a
    Expand (a)-[]->(b)
      Argument [a]
)P"},
    {"MATCH (a) RETURN [(a)-->(b) | b.name]",
     R"P(Project [__pc0 AS __pc0]
  PatternList __pc0 = b.name
    NodeScan a
    Expand (a)-[]->(b)
      Argument [a]
)P"},
    {"MATCH (a) RETURN size([(a)-->(b) | b])",
     R"P(error: UnsupportedFeature: pattern comprehensions are only supported as top-level projection items in v0 at [22..37))P"},
    {"MATCH (a) WITH [(a)-->(b) | b] RETURN [(x)-->(y) | y] AS z, __pc0",
     R"P(Project [__pc1 AS z, __pc0 AS __pc0]
  PatternList __pc1 = y
    Project [__pc0 AS __pc0]
      PatternList __pc0 = b
        NodeScan a
        Expand (a)-[]->(b)
          Argument [a]
    Expand (x)-[]->(y)
      NodeScan x
)P"},
    {"MATCH (n) RETURN count(a, b)",
     R"P(error: BindingNotFound: binding `a` is not in scope at [23..24))P"},
    {"MATCH (n) RETURN SUM(a, b)",
     R"P(error: BindingNotFound: binding `a` is not in scope at [21..22))P"},
    {"MATCH (n) RETURN sum()",
     R"P(error: InvalidPattern: sum takes exactly 1 argument at [17..22))P"},
    {"MATCH (n) RETURN DISTINCT n.x LIMIT 2",
     R"P(TopN order=[] skip=0 limit=2
  ProjectDistinct [n.x AS n.x]
    NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.x AS x ORDER BY x SKIP 1",
     R"P(TopN order=[x] skip=1 limit=none
  ProjectDistinct [n.x AS x]
    NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.x ORDER BY n.x",
     R"P(TopN order=[n.x] skip=0 limit=none
  ProjectDistinct [n.x AS n.x]
    NodeScan n
)P"},
    {"MATCH (n) RETURN n.city, count(*) ORDER BY count(*) DESC, n.city",
     R"P(Project [n.city AS n.city, __agg0 AS count(*)]
  TopN order=[__agg0 DESC, n.city] skip=0 limit=none
    Aggregate keys=[n.city AS n.city] aggs=[__agg0 = count(*)]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.city AS c, count(*) AS k ORDER BY k",
     R"P(Project [c AS c, __agg0 AS k]
  TopN order=[__agg0] skip=0 limit=none
    Aggregate keys=[n.city AS c] aggs=[__agg0 = count(*)]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.x + count(*)",
     R"P(Project [(__grp0 + __agg0) AS (n.x + count(*))]
  Aggregate keys=[n.x AS __grp0] aggs=[__agg0 = count(*)]
    NodeScan n
)P"},
    {"MATCH (n) RETURN {c: count(*)}",
     R"P(Project [{c: __agg0} AS {c: count(*)}]
  Aggregate keys=[] aggs=[__agg0 = count(*)]
    NodeScan n
)P"},
    {"MATCH (n) RETURN n.city ORDER BY count(*)",
     R"P(Project [n.city AS n.city]
  TopN order=[count(*)] skip=0 limit=none
    NodeScan n
)P"},
    {"MATCH (n) RETURN avg(DISTINCT n.x), min(DISTINCT n.x), count(DISTINCT *)",
     R"P(Project [__agg0 AS avg(DISTINCT n.x), __agg1 AS min(DISTINCT n.x), __agg2 AS count(DISTINCT *)]
  Aggregate keys=[] aggs=[__agg0 = avg(DISTINCT n.x), __agg1 = min(n.x), __agg2 = count(DISTINCT *)]
    NodeScan n
)P"},
    {"MATCH (n) RETURN count(sum(n.x))",
     R"P(Project [__agg0 AS count(sum(n.x))]
  Aggregate keys=[] aggs=[__agg0 = count(sum(n.x))]
    NodeScan n
)P"},
    {"MATCH (n) RETURN n.x + count(*) AS s ORDER BY n.x, s",
     R"P(Project [(__grp0 + __agg0) AS s]
  TopN order=[__grp0, (__grp0 + __agg0)] skip=0 limit=none
    Aggregate keys=[n.x AS __grp0] aggs=[__agg0 = count(*)]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.x, n.x + count(*) ORDER BY n.x",
     R"P(Project [n.x AS n.x, (__grp0 + __agg0) AS (n.x + count(*))]
  TopN order=[n.x] skip=0 limit=none
    Aggregate keys=[n.x AS n.x, n.x AS __grp0] aggs=[__agg0 = count(*)]
      NodeScan n
)P"},
  });
}

// Corrected semantics: relationship property maps filter; labels and properties on a bound node
// filter; OPTIONAL MATCH keeps its WHERE and step properties inside the optional part and yields
// one row with nulls when nothing matches (also with an unbound start); pattern subplans receive
// every outer variable they read.
TEST(LowerCorrections, PlansAndErrors) {
  // An unnamed relationship with a property map gets the name __anon0, because the filter needs
  // something to read. On a variable-length hop r is a list, so the filter compares counts: with
  // two hops of which one has w = 1, the sizes are 1 and 2 and the row is dropped. `NOT (b:C:D)`
  // wraps the label test in coalesce with FALSE, since NOT of NULL would be NULL and lose the row.
  // The Argument of a WHERE pattern names the outer variables that it reads: `()-->(b)` takes [b]
  // although `a` is in scope too.
  run_table({
    {"MATCH (a)-[r:R {w: 1}]->(b) RETURN b",
     R"P(Project [b AS b]
  Filter (r.w = 1)
    Expand (a)-[r:R]->(b)
      NodeScan a
)P"},
    {"MATCH (a)-[:R {w: 1}]->(b) RETURN b",
     R"P(Project [b AS b]
  Filter (__anon0.w = 1)
    Expand (a)-[__anon0:R]->(b)
      NodeScan a
)P"},
    {"MATCH (a)-[r:R*1..2 {w: 1}]->(b) RETURN b",
     R"P(Project [b AS b]
  Filter (size([__e IN r WHERE (__e.w = 1)]) = size(r))
    Expand (a)-[r:R*1..2]->(b)
      NodeScan a
)P"},
    {"MATCH (a)-[r:R $p]->(b) RETURN b",
     R"P(error: UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [15..17))P"},
    {"MATCH (a) MATCH (a:L {x: 1})-->(b) RETURN b",
     R"P(Project [b AS b]
  Expand (a)-[]->(b)
    Filter (a.x = 1)
      Filter __label_eq(a, 'L')
        NodeScan a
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
    {"OPTIONAL MATCH (n:Missing) RETURN n",
     R"P(Project [n AS n]
  Project [__optrow0.n AS n] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {n: n}
        Empty
        NodeScan n:Missing
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-->(b)-->(c) RETURN c",
     R"P(Project [c AS c]
  Project [__optrow0.b AS b, __optrow0.c AS c] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b, c: c}
        NodeScan a
        Expand (b)-[]->(c)
          Expand (a)-[]->(b)
            Argument [a]
)P"},
    {"MATCH (a:P), (b:P) WHERE (a)-[:K]->(b) RETURN a",
     R"P(Project [a AS a]
  SemiApply
    CrossProduct
      NodeScan a:P
      NodeScan b:P
    Expand (a)-[:K]->(b) bound
      Argument [a, b]
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE EXISTS((b)-->()) RETURN b",
     R"P(Project [b AS b]
  Project [__optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b}
        NodeScan a
        SemiApply
          Expand (a)-[]->(b)
            Argument [a]
          Expand (b)-[]->(__anon0)
            Argument [b]
)P"},
    {"MATCH (n) RETURN n.city, count(*) ORDER BY n.city",
     R"P(Project [n.city AS n.city, __agg0 AS count(*)]
  TopN order=[n.city] skip=0 limit=none
    Aggregate keys=[n.city AS n.city] aggs=[__agg0 = count(*)]
      NodeScan n
)P"},
    // A bound node's labels are tested on the row, not by a subplan; NOT keeps a NULL node.
    {"MATCH (a) WHERE (a:L) RETURN a",
     R"P(Project [a AS a]
  Filter __label_eq(a, 'L')
    NodeScan a
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-->(b:B) WHERE (b:A) AND NOT (b:C:D) AND b.x = 1 RETURN b",
     R"P(Project [b AS b]
  Project [__optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {b: b}
        NodeScan a
        Filter (b.x = 1)
          Filter NOT (coalesce((__label_eq(b, 'C') AND __label_eq(b, 'D')), FALSE))
            Filter __label_eq(b, 'A')
              Expand (a)-[]->(b:B)
                Argument [a]
)P"},
    {"MATCH (a), (b) WHERE (b:A {x: 1}) RETURN a",
     R"P(Project [a AS a]
  SemiApply
    CrossProduct
      NodeScan a
      NodeScan b
    Filter (b.x = 1)
      Filter __label_eq(b, 'A')
        Argument [b]
)P"},
    {"MATCH (a), (c) RETURN [(a)-->(x) | x.v + c.v] AS l",
     R"P(Project [__pc0 AS l]
  PatternList __pc0 = (x.v + c.v)
    CrossProduct
      NodeScan a
      NodeScan c
    Expand (a)-[]->(x)
      Argument [a, c]
)P"},
    {"MATCH (a)-->(b) WHERE ()-->(b) RETURN a",
     R"P(Project [a AS a]
  SemiApply
    Expand (a)-[]->(b)
      NodeScan a
    Expand (__anon0)-[]->(b) bound
      CrossProduct
        Argument [b]
        NodeScan __anon0
)P"},
  });
}

// A clause keeps its items in written order inside one operator, and for SET that order carries
// meaning: in openCypher `n = {a: 1}` replaces all properties and `n += {b: 2}` adds to them.
// Applied from left to right, the first row's items drop the x just set and leave a = 1 and b = 2.
// The names a write refers to must be in scope, both the target and what the value reads, and the
// error span points at the unknown name alone, as in `DELETE n, m`.
TEST(LowerWrites, PlansAndErrors) {
  // Create and Merge list new nodes ahead of relationships, because a relationship needs both of
  // its ends: `(a:L)-[r:R]->(b:L:M)` becomes a, b and then the hop. A node that is already bound
  // is left out of the list, so after MATCH (a) the MERGE row names just b and the relationship,
  // and ON MATCH may refer to b. `$props` is accepted here, unlike in a MATCH pattern. In the last
  // row the WHERE after WITH filters above the TopN, so LIMIT 3 picks its rows first and fewer
  // than three may remain.
  run_table({
    {"MATCH (n) SET n.x = 1, n = {a: 1}, n += {b: 2}, n:A:B RETURN n",
     R"P(Project [n AS n]
  Set [n.x = 1, n = {a: 1}, n += {b: 2}, n:A:B]
    NodeScan n
)P"},
    {"MATCH (n) SET n.x = m",
     R"P(error: BindingNotFound: binding `m` is not in scope at [20..21))P"},
    {"MATCH (n) SET m.x = 1",
     R"P(error: BindingNotFound: binding `m` is not in scope at [14..15))P"},
    {"MATCH (n) REMOVE n.x, n:A:B",
     R"P(Remove [n.x, n:A:B]
  NodeScan n
)P"},
    {"MATCH (n) REMOVE m:A",
     R"P(error: BindingNotFound: binding `m` is not in scope at [17..18))P"},
    {"MATCH (n) DETACH DELETE n",
     R"P(DetachDelete [n]
  NodeScan n
)P"},
    {"MATCH (n) DELETE n, m",
     R"P(error: BindingNotFound: binding `m` is not in scope at [20..21))P"},
    {"MATCH (n) DELETE n",
     R"P(Delete [n]
  NodeScan n
)P"},
    {"CREATE p = (a:L)",
     R"P(error: UnsupportedFeature: path bindings inside CREATE are not yet supported at [7..16))P"},
    {"MERGE p = (a:L)",
     R"P(error: UnsupportedFeature: path bindings inside MERGE are not yet supported at [6..15))P"},
    {"CREATE (a:L)-[:R*1..2]->(b:L)",
     R"P(error: InvalidPattern: CREATE does not accept variable-length patterns at [12..24))P"},
    {"CREATE (a:L {k: $v})-[r:R $props]->(b:L:M)",
     R"P(Create [(a:L {k: $v}), (b:L:M), (a)-[r:R $props]->(b)]
  Empty
)P"},
    {"CREATE (a:L)-[r:R]->(b:L)-[r:R]->(c:L)",
     R"P(error: DoubleBinding: binding `r` is already in scope at [27..28))P"},
    {"MATCH (a) MERGE (a)-[:R]->(b:L) ON MATCH SET b.seen = true",
     R"P(Merge [(b:L), (a)-[:R]->(b)] on_match=[b.seen = TRUE]
  NodeScan a
)P"},
    {"MATCH (a) WITH a.x AS y RETURN y",
     R"P(Project [y AS y]
  Project [a.x AS y]
    NodeScan a
)P"},
    {"MATCH (a) WITH DISTINCT a ORDER BY a.x LIMIT 3 WHERE a.y = 1 RETURN a",
     R"P(Project [a AS a]
  Filter (a.y = 1)
    TopN order=[a.x] skip=0 limit=3
      ProjectDistinct [a AS a]
        NodeScan a
)P"},
  });
}

// A chain whose first node has no property map starts at the first later node that carries a
// label and a property equality, walked backwards to its first node and then forwards; every
// pattern that would match differently walked backwards keeps its written order.
TEST(LowerPivots, ChainsStartAtTheirPinnedNode) {
  // In `(a)-->(b:B {k: 1})-->(c:C {k: 2})` both b and c qualify as a start and b comes first: scan
  // B, filter b.k = 1, walk back to a, go forward to c, and filter c.k = 2 last. The value must be
  // known before the chain starts. `{k: x.k}` with x from an earlier MATCH is, so b is joined to x
  // and filtered at once; `{k: a.k}` reads the chain's own first node and has to wait. A named
  // path keeps its written node order in __path(a, ..., b) even when its hop is walked from b.
  run_table({
    {"MATCH (c:Comment)-[:REPLY_OF*1..3]->(m:Post {num: $post}) RETURN count(c) AS n",
     R"P(Project [__agg0 AS n]
  Aggregate keys=[] aggs=[__agg0 = count(c)]
    Expand (m)<-[:REPLY_OF*1..3]-(c:Comment)
      Filter (m.num = $post)
        NodeScan m:Post
)P"},
    {"MATCH (a:A)-[:R]-(:B {k: 1})<-[:S|T]-(d) RETURN a, d",
     R"P(Project [a AS a, d AS d]
  Expand (__anon0)<-[:S|T]-(d)
    Expand (__anon0)-[:R]-(a:A)
      Filter (__anon0.k = 1)
        NodeScan __anon0:B
)P"},
    {"MATCH (a)-->(b:B {k: 1})-->(c:C {k: 2}) RETURN c",
     R"P(Project [c AS c]
  Filter (c.k = 2)
    Expand (b)-[]->(c:C)
      Expand (b)<-[]-(a)
        Filter (b.k = 1)
          NodeScan b:B
)P"},
    {"MATCH (x) MATCH (a:A)-->(b:B {k: x.k}) RETURN b",
     R"P(Project [b AS b]
  Expand (b)<-[]-(a:A)
    Filter (b.k = x.k)
      CrossProduct
        NodeScan x
        NodeScan b:B
)P"},
    {"MATCH p = (a:A)-[:R]->(b:B {k: 1}) RETURN p",
     R"P(Project [p AS p]
  Project [__path(a,  anon0, b) AS p] extend
    Expand (b)<-[ anon0:R]-(a:A)
      Filter (b.k = 1)
        NodeScan b:B
)P"},
    {"MATCH (x) OPTIONAL MATCH (a:A)-[:R]->(b:B {k: 1}) RETURN a",
     R"P(Project [a AS a]
  Project [__optrow0.a AS a, __optrow0.b AS b] extend
    Unwind CASE __opt0 WHEN [] THEN [NULL] ELSE __opt0 END AS __optrow0
      PatternList __opt0 = {a: a, b: b}
        NodeScan x
        Expand (b)<-[:R]-(a:A)
          Filter (b.k = 1)
            CrossProduct
              Argument [x]
              NodeScan b:B
)P"},
    // Kept as written: the first node has a property map, the later one no label, an id lookup,
    // a value read from the chain.
    {"MATCH (a:A {k: 1})-->(b:B {k: 2}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = 2)
    Expand (a)-[]->(b:B)
      Filter (a.k = 1)
        NodeScan a:A
)P"},
    {"MATCH (a:A)-->(b {k: 1}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = 1)
    Expand (a)-[]->(b)
      NodeScan a:A
)P"},
    {"MATCH (a:A)-->(b:B {_id: $x}) RETURN b",
     R"P(Project [b AS b]
  Filter (b._id = $x)
    Expand (a)-[]->(b:B)
      NodeScan a:A
)P"},
    {"MATCH (a:A)-->(b:B {k: a.k}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = a.k)
    Expand (a)-[]->(b:B)
      NodeScan a:A
)P"},
    // Kept as written: a named or filtered variable-length hop, a repeated variable, a named path
    // over a variable-length hop, a shortest path.
    {"MATCH (a:A)-[r:R*1..2]->(b:B {k: 1}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = 1)
    Expand (a)-[r:R*1..2]->(b:B)
      NodeScan a:A
)P"},
    {"MATCH (a:A)-[:R*1..2 {w: 1}]->(b:B {k: 1}) RETURN b",
     R"P(Project [b AS b]
  Filter (b.k = 1)
    Filter (size([__e IN __anon0 WHERE (__e.w = 1)]) = size(__anon0))
      Expand (a)-[__anon0:R*1..2]->(b:B)
        NodeScan a:A
)P"},
    {"MATCH (a:A)-[r]->(b:B {k: 1})-[r]->(c) RETURN c",
     R"P(error: DoubleBinding: binding `r` is already in scope at [29..35))P"},
    {"MATCH (a:A)-->(b:B {k: 1})-->(a) RETURN a",
     R"P(Project [a AS a]
  Expand (b)-[]->(a) bound
    Filter (b.k = 1)
      Expand (a)-[]->(b:B)
        NodeScan a:A
)P"},
    {"MATCH p = (a:A)-[:R*1..2]->(b:B {k: 1}) RETURN p",
     R"P(Project [p AS p]
  Filter (b.k = 1)
    Expand (a)-[ anon0:R*1..2]->(b:B) path=p
      NodeScan a:A
)P"},
    {"MATCH p = shortestPath((a:A)-[:R*1..3]->(b:B {k: 1})) RETURN p",
     R"P(Project [p AS p]
  Filter (b.k = 1)
    Filter __label_eq(b, 'B')
      Expand (a)-[:R*1..3]->(b:B) bound shortest=1 path=p
        CrossProduct
          Filter (b.k = 1)
            NodeScan b:B
          NodeScan a:A
)P"},
  });
}

}  // namespace
}  // namespace velkor::query
