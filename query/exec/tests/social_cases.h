// The tables of queries with hand-checked answers on the social graph (social_graph.h). Both the
// walker's table test (in-memory test graph) and the storage test (memory:// and file://
// namespaces, before and after a flush, adjacency cache on and off) run them.
#pragma once

#include "query/exec/tests/social_graph.h"

namespace velkor::query::testing {

inline std::vector<Case> scans_filters_and_projections_cases() {
  return {
      {"MATCH (p:Person) RETURN p.name ORDER BY p.name",
       "p.name='Alice' | p.name='Bob' | p.name='Carol' | p.name='Dave' | p.name='Eve' | p.name='Frank'"},
      {"MATCH (p:Person) WHERE p.age > 30 RETURN p.name AS n ORDER BY p.age DESC",
       "n='Frank' | n='Dave' | n='Carol'"},
      // A numeric filter that the optimiser pushes into the scan still compares 30 with 30.0.
      {"MATCH (p:Person) WHERE p.age = 30.0 RETURN p.name AS n", "n='Alice'"},
      {"MATCH (p:Person) WHERE p.city = 'Rome' AND p.age >= 40 RETURN p.name AS n",
       "n='Dave' | n='Frank'"},
      {"MATCH (p:Person) WHERE p.city IN ['Berlin', 'Rome'] RETURN p.name AS n ORDER BY n LIMIT 3",
       "n='Bob' | n='Dave' | n='Eve'"},
      {"MATCH (p:Person) WHERE p.age IN [25, 28.0] RETURN p.name AS n", "n='Bob' | n='Eve'"},
      {"MATCH (p:Person) WHERE p.score IS NULL RETURN p.name AS n", "n='Frank'"},
      {"MATCH (p:Person) WHERE p.name < 'C' RETURN p.name AS n", "n='Alice' | n='Bob'"},
      // Every node once, whatever the number of its labels.
      {"MATCH (n) RETURN count(n) AS c", "c=7"},
      {"MATCH (n:Admin) RETURN n.name AS n", "n='Frank'"},
      {"MATCH (p:Person {_id: '00000000-0000-0000-0000-000000000003'}) RETURN p.name AS n", "n='Carol'"},
      {"MATCH (p:Person {_id: '00000000-0000-0000-0000-000000000007'}) RETURN p.name AS n", ""},
      // `_id` is the node's id, never a stored property: every comparison tests the id.
      {"MATCH (n:Person) WHERE n._id = '00000000-0000-0000-0000-000000000003' RETURN n.name AS n", "n='Carol'"},
      {"MATCH (n:Person) WHERE n._id > '00000000-0000-0000-0000-000000000001' "
       "AND n._id <= '00000000-0000-0000-0000-000000000003' RETURN n.name AS n",
       "n='Bob' | n='Carol'"},
      {"MATCH (n:Person) WHERE '00000000-0000-0000-0000-000000000005' <= n._id RETURN n.name AS n",
       "n='Eve' | n='Frank'"},
      {"MATCH (n:Person) WHERE n._id < '00000000-0000-0000-0000-000000000002' "
       "OR n._id >= '00000000-0000-0000-0000-000000000006' RETURN n.name AS n",
       "n='Alice' | n='Frank'"},
      {"MATCH (n) WHERE n._id IN ['00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000007'] "
       "RETURN n.name AS n ORDER BY n",
       "n='Bob' | n='Paris'"},
      {"MATCH (n:Person) WHERE n._id IS NOT NULL RETURN count(*) AS c", "c=6"},
      {"MATCH (n:Person) WHERE n._id IS NULL RETURN count(*) AS c", "c=0"},
      {"MATCH (n) WHERE n._id = '00000000-0000-0000-0000-000000000007' RETURN n.name AS n", "n='Paris'"},
      {"MATCH (n:Person) WITH n WHERE n._id = '00000000-0000-0000-0000-000000000005' RETURN n.name AS n",
       "n='Eve'"},
      {"MATCH (n:Person) WHERE n._id = 'nope' RETURN n.name AS n", ""},
      {"MATCH (p:Person) RETURN p.name AS n SKIP 4", "n='Eve' | n='Frank'"},
      {"MATCH (p:Person) RETURN p.name AS n LIMIT 2", "n='Alice' | n='Bob'"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name AS n LIMIT 3", "n='Bob' | n='Carol' | n='Carol'"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name AS n SKIP 4 LIMIT 9", "n='Dave' | n='Eve'"},
      {"MATCH (p:Person) RETURN p.name AS n ORDER BY p.age SKIP 1 LIMIT 2", "n='Eve' | n='Alice'"},
      // A LIMIT met in the middle of one row's walks: the window of the full answer.
      {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN a.name AS a, b.name AS n",
       "a='Alice', n='Bob' | a='Alice', n='Carol' | a='Alice', n='Carol' | a='Alice', n='Dave' | "
       "a='Alice', n='Dave' | a='Alice', n='Dave' | a='Alice', n='Eve' | a='Alice', n='Eve' | a='Bob', n='Carol' | "
       "a='Bob', n='Dave' | a='Bob', n='Dave' | a='Bob', n='Eve' | a='Bob', n='Eve' | a='Carol', n='Dave' | "
       "a='Carol', n='Eve' | a='Dave', n='Eve'"},
      {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN a.name AS a, b.name AS n SKIP 2 LIMIT 3",
       "a='Alice', n='Carol' | a='Alice', n='Dave' | a='Alice', n='Dave'"},
      {"MATCH p = (a:Person)-[:KNOWS*1..3]->(b) RETURN length(p) AS l, b.name AS n LIMIT 4",
       "l=1, n='Bob' | l=1, n='Carol' | l=2, n='Carol' | l=2, n='Dave'"},
      {"MATCH (p:Nobody) RETURN p", ""},
  };
}

inline std::vector<Case> expansions_and_paths_cases() {
  return {
      // Friends of friends, with repeats: Alice-Bob-Carol, Alice-Bob-Dave, Alice-Carol-Dave.
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->()-[:KNOWS]->(c) RETURN c.name AS n ORDER BY n",
       "n='Carol' | n='Dave' | n='Dave'"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS n",
       "n=2"},
      {"MATCH (a:Person {name: 'Dave'})<-[r:KNOWS]-(b) RETURN b.name AS n, r.since AS s ORDER BY s",
       "n='Carol', s=2011 | n='Bob', s=2018"},
      {"MATCH (a:Person {name: 'Carol'})-[:KNOWS]-(b) RETURN b.name AS n ORDER BY n",
       "n='Alice' | n='Bob' | n='Dave'"},
      // Labels written on a node bound before still constrain it where a hop arrives there.
      {"MATCH (b:Person)-[:KNOWS]->(c) WITH b, c MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:City) "
       "RETURN count(*) AS n", "n=0"},
      {"MATCH (b:Person)-[:KNOWS]->(c) WITH b, c MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Person) "
       "RETURN count(*) AS n", "n=6"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS*2..3]->(b) RETURN b.name AS n ORDER BY n",
       "n='Carol' | n='Dave' | n='Dave' | n='Dave' | n='Eve' | n='Eve'"},
      {"MATCH (a:Person {name: 'Alice'})-[:LIVES_IN|KNOWS]->(b) RETURN b.name AS n ORDER BY n",
       "n='Bob' | n='Carol' | n='Paris'"},
      // A type list is a set: a type written twice walks each of its edges once.
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS|KNOWS]->(b) RETURN b.name AS n ORDER BY n",
       "n='Bob' | n='Carol'"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS|LIVES_IN|KNOWS]->(b) RETURN b.name AS n ORDER BY n",
       "n='Bob' | n='Carol' | n='Paris'"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS|KNOWS*2..2]->(b) RETURN b.name AS n ORDER BY n",
       "n='Carol' | n='Dave' | n='Dave'"},
      {"MATCH (a:Person {name: 'Carol'})-[:KNOWS|KNOWS]-(b) RETURN b.name AS n ORDER BY n",
       "n='Alice' | n='Bob' | n='Dave'"},
      {"MATCH ()-[r:KNOWS|KNOWS]-() RETURN count(r) AS n", "n=12"},
      {"MATCH (p:Person {name: 'Alice'}) RETURN [(p)-[:KNOWS|KNOWS]->(f) | f.name] AS fs", "fs=['Bob', 'Carol']"},
      {"MATCH (a:Person)-[:KNOWS|KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS|KNOWS]->(c) "
       "RETURN count(*) AS n",
       "n=2"},
      {"MATCH (a:Person {name: 'Alice'})-->(b:City) RETURN b.name AS n", "n='Paris'"},
      // A zero-hop step keeps the source only when it carries the target's labels.
      {"MATCH (a:Person {name: 'Dave'})-[:KNOWS*0..1]->(b:Person) RETURN b.name AS n",
       "n='Dave' | n='Eve'"},
      {"MATCH (a:Person {name: 'Dave'})-[:KNOWS*0..1]->(b:Admin) RETURN b.name AS n", ""},
      // A shortest path runs towards the target's properties, not the nearest node of its label.
      {"MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*1..5]->(e:Person {name: 'Eve'})) "
       "RETURN length(p) AS len",
       "len=3"},
      // The target's labels constrain where a walk ends, not the nodes it passes through.
      {"MATCH (a:Person {name: 'Bob'})-[:KNOWS|LIVES_IN*2..2]->(c:City) RETURN c.name AS n", "n='Paris'"},
      {"MATCH (a:Person {name: 'Alice'}), (e:Person {name: 'Eve'}) "
       "MATCH p = shortestPath((a)-[:KNOWS*..5]->(e)) RETURN length(p) AS len",
       "len=3"},
      {"MATCH (a:Person {name: 'Alice'}), (e:Person {name: 'Eve'}) "
       "MATCH p = allShortestPaths((a)-[:KNOWS*..5]->(e)) RETURN count(p) AS n",
       "n=2"},
      {"MATCH (a:Person {name: 'Alice'}), (f:Person {name: 'Frank'}) "
       "MATCH p = shortestPath((a)-[:KNOWS*..5]->(f)) RETURN length(p) AS len",
       ""},
      {"MATCH p = (a:Person {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS]->(c:Person {name: 'Eve'}) RETURN p", ""},
      {"MATCH p = (a:Person {name: 'Dave'})-[:KNOWS]->(b) RETURN p", "p=(Dave)-[:KNOWS {since: 2020}]-(Eve)"},
      {"MATCH (a:Person {name: 'Dave'})-[r:KNOWS]->(b) RETURN r", "r=[:KNOWS {since: 2020}]"},
      // A named path holds every step in order, the walk of a variable-length step spliced in.
      {"MATCH p = (a:Person {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS*1..1]->(c) RETURN p ORDER BY b.name, c.name",
       "p=(Alice)-[:KNOWS {since: 2010}]-(Bob)-[:KNOWS {since: 2012}]-(Carol) | "
       "p=(Alice)-[:KNOWS {since: 2010}]-(Bob)-[:KNOWS {since: 2018}]-(Dave) | "
       "p=(Alice)-[:KNOWS {since: 2015}]-(Carol)-[:KNOWS {since: 2011}]-(Dave)"},
      {"MATCH p = (a:Person {name: 'Bob'})-[:KNOWS*2..2]->(b)-[:KNOWS]->(c) RETURN p",
       "p=(Bob)-[:KNOWS {since: 2012}]-(Carol)-[:KNOWS {since: 2011}]-(Dave)-[:KNOWS {since: 2020}]-(Eve)"},
      {"MATCH p = (a:Person {name: 'Dave'})-[:KNOWS*0..1]->(b)-[:KNOWS]->(c) RETURN p, length(p) AS l",
       "p=(Dave)-[:KNOWS {since: 2020}]-(Eve), l=1"},
      {"MATCH p = (a:Person {name: 'Alice'})-[:LIVES_IN*1..1]->(c)<-[:LIVES_IN*1..1]-(d) RETURN p ORDER BY d.name",
       "p=(Alice)-[:LIVES_IN]-(Paris)-[:LIVES_IN]-(Alice) | p=(Alice)-[:LIVES_IN]-(Paris)-[:LIVES_IN]-(Carol)"},
      {"MATCH p = (a:Person {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS*1..2]->(c) "
       "RETURN length(p) AS l, count(*) AS n ORDER BY l",
       "l=2, n=3 | l=3, n=3"},
      // Relationships reached through a path or a comprehension carry their properties.
      {"MATCH p = (a:Person {name: 'Dave'})-[:KNOWS*1..1]->(b) RETURN p",
       "p=(Dave)-[:KNOWS {since: 2020}]-(Eve)"},
      {"MATCH (a:Person {name: 'Alice'})-[r:KNOWS]->(b) RETURN [x IN [r] | x.since] AS s ORDER BY s",
       "s=[2010] | s=[2015]"},
  };
}

inline std::vector<Case> optional_match_and_nulls_cases() {
  return {
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) RETURN p.name AS n, f",
       "n='Eve', f=null"},
      // A NULL start node expands to nothing; OPTIONAL keeps the row.
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) "
       "OPTIONAL MATCH (f)-[:KNOWS]->(g) RETURN p.name AS n, f, g",
       "n='Eve', f=null, g=null"},
      {"MATCH (p:Person {name: 'Eve'}) OPTIONAL MATCH (p)-[:KNOWS]->(f) "
       "MATCH (f)-[:KNOWS]->(g) RETURN g",
       ""},
      {"MATCH (p:Person) WHERE p.name IN ['Dave', 'Eve'] OPTIONAL MATCH (p)-[:KNOWS]->(f) "
       "RETURN p.name AS n, f.name AS m ORDER BY n",
       "n='Dave', m='Eve' | n='Eve', m=null"},
      // An optional pattern that ends at the bound node walks backwards from it.
      {"MATCH (p:Person) WHERE p.name IN ['Alice', 'Bob'] OPTIONAL MATCH (q:Person)-[:KNOWS]->(p) "
       "RETURN p.name AS p, q.name AS q ORDER BY p",
       "p='Alice', q=null | p='Bob', q='Alice'"},
      // Labels written on a target bound before test it on a single optional hop too.
      {"MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Bob'}) OPTIONAL MATCH (a)-[k:KNOWS]->(b:Admin) "
       "RETURN k.since AS s",
       "s=null"},
      {"MATCH (a {name: 'Alice'}), (b {name: 'Bob'}) OPTIONAL MATCH (a)-[k:KNOWS]->(b:Person) RETURN k.since AS s",
       "s=2010"},
      {"MATCH (a {name: 'Alice'}), (b {name: 'Bob'}) OPTIONAL MATCH (a)-[k:KNOWS]->(b:Person:Admin) "
       "RETURN k.since AS s",
       "s=null"},
      {"MATCH (a:Person {name: 'Bob'}), (b:Person {name: 'Alice'}) OPTIONAL MATCH (a)-[k]-(b:Admin) "
       "RETURN a.name AS a, k.since AS s",
       "a='Bob', s=null"},
      {"MATCH (a:Person)-->(b) WITH a, b OPTIONAL MATCH (a)-[k]->(b:City) RETURN count(*) AS n, count(k) AS k",
       "n=8, k=2"},
      // A back-reference bound to NULL matches nothing.
      {"MATCH (a:Person {name: 'Eve'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) "
       "MATCH (c:Person {name: 'Dave'})-[:KNOWS]->(b) RETURN c.name AS n",
       ""},
  };
}

inline std::vector<Case> aggregation_ordering_and_limits_cases() {
  return {
      {"MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS a ORDER BY city",
       "city='Berlin', n=2, a=26.5f | city='Paris', n=2, a=32.5f | city='Rome', n=2, a=45f"},
      // count skips NULL, whether bound by OPTIONAL MATCH or computed.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City) "
       "RETURN count(c) AS n, count(a.missing) AS m, count(a) AS k",
       "n=2, m=0, k=6"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 2",
       "n='Alice', c=2 | n='Bob', c=2"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS n, collect(b.name) AS fs ORDER BY n",
       "n='Alice', fs=['Bob', 'Carol'] | n='Bob', fs=['Carol', 'Dave'] | n='Carol', fs=['Dave'] | "
       "n='Dave', fs=['Eve']"},
      {"MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi, sum(p.age) AS s", "lo=25, hi=50, s=208"},
      {"MATCH (p:Nobody) RETURN count(*) AS n, sum(p.age) AS s, collect(p) AS c", "n=0, s=null, c=[]"},
      {"MATCH (p:Nobody) RETURN p.city AS city, count(*) AS n", ""},
      {"UNWIND [1, 2, 3] AS x RETURN DISTINCT x ORDER BY x DESC", "x=3 | x=2 | x=1"},
      {"UNWIND [2, 1, 2, 3, 1] AS x RETURN DISTINCT x", "x=2 | x=1 | x=3"},
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x", "x=1 | x=3 | x=null"},
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC", "x=3 | x=1 | x=null"},
      {"UNWIND [1, 1.0, 1] AS x RETURN count(DISTINCT x) AS n", "n=2"},
      // Groups: equal values share one, values of other kinds or bits never do (1 and 1.0, -0.0
      // and 0.0, [1] and [1.0]; all NaNs are one); groups come out in the order of their key texts.
      {"UNWIND [2, 1.0, 'a', null, 1, 0.0/0.0, -0.0, 0.0, [1], [1.0], 'a', 1, true, [1], {k: 1}, "
       "null, -(0.0/0.0)] AS x WITH x, count(*) AS n "
       "RETURN CASE WHEN x <> x THEN 'NaN' ELSE x END AS x, n",
       "x=null, n=2 | x=[1f], n=1 | x=[1], n=2 | x=-0f, n=1 | x=0f, n=1 | x=1f, n=1 | x='NaN', n=2 | "
       "x=1, n=2 | x=2, n=1 | x='a', n=2 | x=true, n=1 | x={k: 1}, n=1"},
      {"UNWIND [[1, 'a'], [1.0, 'a'], [1, 'b'], [1, 'a']] AS p "
       "RETURN p[0] AS k, p[1] AS v, count(*) AS n, collect(p) AS ps",
       "k=1f, v='a', n=1, ps=[[1f, 'a']] | k=1, v='a', n=2, ps=[[1, 'a'], [1, 'a']] | "
       "k=1, v='b', n=1, ps=[[1, 'b']]"},
      {"UNWIND [1, 2.5] AS x RETURN sum(x) AS s", "s=3.5f"},
      {"UNWIND ['a', 'b'] AS x RETURN sum(x) AS s",
       "Cypher execution error: runtime: sum/avg requires numeric values, got STRING"},
      {"MATCH (p:Person) WITH p.city AS city, count(*) AS n WHERE n > 1 "
       "RETURN city ORDER BY city DESC LIMIT 1",
       "city='Rome'"},
  };
}

// Expansion targets read only the properties the plan reads of them: uses that need the node's
// identity alone, next to uses that need the whole node (which then show every property).
inline std::vector<Case> projected_targets_cases() {
  return {
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS n, count(b) AS c ORDER BY c DESC, n LIMIT 3",
       "n='Alice', c=2 | n='Bob', c=2 | n='Carol', c=1"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN b.city AS c, count(b) AS n, sum(b.age) AS s ORDER BY c",
       "c='Berlin', n=2, s=53 | c='Paris', n=2, s=70 | c='Rome', n=2, s=80"},
      {"MATCH (a:Person {name: 'Carol'})-[:KNOWS]->(b) WITH a, count(b) AS c "
       "MATCH (a)-[:KNOWS]->(b) RETURN c, b, properties(b) AS p",
       "c=1, b=(Dave), p={age: 40, city: 'Rome', name: 'Dave', score: 4}"},
      {"MATCH (a:Person {name: 'Bob'})-[:KNOWS]->(b) RETURN count(DISTINCT b) AS c, collect(b) AS bs",
       "c=2, bs=[(Carol), (Dave)]"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b) WHERE b IS NOT NULL "
       "RETURN labels(b) AS l, size(keys(b)) AS k, [b][0] AS x, {n: b}.n AS y",
       "l=['Person'], k=4, x=(Bob), y=(Bob) | l=['Person'], k=4, x=(Carol), y=(Carol)"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name AS n, count(b) AS c ORDER BY n",
       "n='Alice', c=2 | n='Bob', c=2 | n='Carol', c=1 | n='Dave', c=1 | n='Eve', c=0 | n='Frank', c=0"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b), (c:Person {name: 'Bob'}) WHERE b = c RETURN b",
       "b=(Bob)"},
      {"MATCH p = (a:Person)-[:KNOWS*1..1]->(b) WHERE a.age = 40 RETURN p, length(p) AS l",
       "p=(Dave)-[:KNOWS {since: 2020}]-(Eve), l=1"},
      {"MATCH (a:Person)-[:KNOWS*0..1]->(b) WHERE a.age = 50 RETURN b", "b=(Frank)"},
  };
}

inline std::vector<Case> subqueries_joins_and_unions_cases() {
  return {
      {"MATCH (p:Person) WHERE (p)-[:LIVES_IN]->(:City) RETURN p.name AS n ORDER BY n",
       "n='Alice' | n='Carol'"},
      {"MATCH (p:Person) WHERE NOT (p)-[:KNOWS]->() RETURN p.name AS n ORDER BY n",
       "n='Eve' | n='Frank'"},
      {"MATCH (p:Person) WHERE id(p) = '00000000-0000-0000-0000-000000000002' RETURN p.name AS n",
       "n='Bob'"},
      {"MATCH (n) WHERE id(n) = '00000000-0000-0000-0000-000000000007' RETURN n.name AS n", "n='Paris'"},
      {"MATCH (p:Person) WHERE id(p) = '00000000-0000-0000-0000-000000000007' RETURN p.name AS n", ""},
      // Id lookups over several input rows: misses drop their row, a repeated id comes back twice.
      {"UNWIND ['00000000-0000-0000-0000-000000000003', '00000000-0000-0000-0000-000000000007', "
       "'00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000003'] AS i "
       "MATCH (p:Person {_id: i}) RETURN p.name AS n",
       "n='Carol' | n='Alice' | n='Carol'"},
      {"MATCH (a:Person) MATCH (c:Admin {_id: id(a)}) RETURN a.name AS a, c.name AS c",
       "a='Frank', c='Frank'"},
      {"MATCH (a:Person)-[:KNOWS]->(b) MATCH (c:Person {_id: id(b)}) RETURN a.name AS a, c.name AS c",
       "a='Alice', c='Bob' | a='Alice', c='Carol' | a='Bob', c='Carol' | a='Bob', c='Dave' | "
       "a='Carol', c='Dave' | a='Dave', c='Eve'"},
      {"MATCH (p:Person) WHERE p.name IN ['Alice', 'Eve'] "
       "RETURN p.name AS n, [(p)-[:KNOWS]->(f) | f.name] AS fs ORDER BY n",
       "n='Alice', fs=['Bob', 'Carol'] | n='Eve', fs=[]"},
      // The join key compares with `=`: the integer 1 meets the float 1.0.
      {"MATCH (p:Person), (c:City) WHERE p.score = c.score RETURN p.name AS n, c.name AS m",
       "n='Alice', m='Paris'"},
      {"MATCH (a:Person), (b:Person) WHERE a.age = b.age + 5 RETURN a.name AS n, b.name AS m ORDER BY n",
       "n='Alice', m='Bob' | n='Carol', m='Alice' | n='Dave', m='Carol'"},
      {"MATCH (a:City), (b:City) RETURN count(*) AS n", "n=1"},
      {"RETURN 1 AS x UNION RETURN 1 AS x", "x=1"},
      {"RETURN 1 AS x UNION ALL RETURN 1 AS x", "x=1 | x=1"},
      {"RETURN 2 AS x UNION RETURN 1 AS x UNION ALL RETURN 2 AS x", "x=2 | x=1"},
      {"MATCH (p:Person {name: 'Bob'}) RETURN p.name AS n UNION MATCH (c:City) RETURN c.name AS n",
       "n='Bob' | n='Paris'"},
      {"EXPLAIN MATCH (p:Person) RETURN count(*) AS n", "n=6"},
      {"explain raw verbose RETURN 1 AS one", "one=1"},
      {"MATCH ()-[r:KNOWS]->() RETURN count(r) AS n", "n=6"},
      {"RETURN 1 AS x, 2 AS x", "x=2, x=2"},
      {"UNWIND [] AS x RETURN x", ""},
      {"UNWIND null AS x RETURN x", ""},
  };
}

// A MATCH of comma-separated pattern parts, the same patterns written as separate MATCH clauses
// (null where that form means something else), and the answer both give. A part that shares a
// variable with an earlier one is joined on it, wherever in the part the variable stands.
struct PatternListCase {
  const char* comma;
  const char* clauses;
  const char* expected;
};

inline std::vector<PatternListCase> pattern_list_pairs() {
  return {
      // Shared at the end of the second part: both ends of each in-edge pair.
      {"MATCH (a:Person)-[:KNOWS]->(b), (c:Person)-[:KNOWS]->(b) "
       "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
       "MATCH (a:Person)-[:KNOWS]->(b) MATCH (c:Person)-[:KNOWS]->(b) "
       "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a, b, c",
       "a='Alice', b='Bob', c='Alice' | a='Alice', b='Carol', c='Alice' | a='Alice', b='Carol', c='Bob' | "
       "a='Bob', b='Carol', c='Alice' | a='Bob', b='Carol', c='Bob' | a='Bob', b='Dave', c='Bob' | "
       "a='Bob', b='Dave', c='Carol' | a='Carol', b='Dave', c='Bob' | a='Carol', b='Dave', c='Carol' | "
       "a='Dave', b='Eve', c='Dave'"},
      // Shared at the start.
      {"MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) RETURN a.name AS a, b.name AS b, c.name AS c "
       "ORDER BY a, b, c",
       "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c) RETURN a.name AS a, b.name AS b, c.name AS c "
       "ORDER BY a, b, c",
       "a='Alice', b='Bob', c='Carol' | a='Alice', b='Bob', c='Dave' | a='Alice', b='Carol', c='Dave' | "
       "a='Bob', b='Carol', c='Dave' | a='Bob', b='Dave', c='Eve' | a='Carol', b='Dave', c='Eve'"},
      // Shared in the middle of a longer part.
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b), (c)-[:KNOWS]->(b)-[:KNOWS]->(d) "
       "RETURN b.name AS b, c.name AS c, d.name AS d ORDER BY b, c, d",
       "MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b) MATCH (c)-[:KNOWS]->(b)-[:KNOWS]->(d) "
       "RETURN b.name AS b, c.name AS c, d.name AS d ORDER BY b, c, d",
       "b='Bob', c='Alice', d='Carol' | b='Bob', c='Alice', d='Dave' | b='Carol', c='Alice', d='Dave' | "
       "b='Carol', c='Bob', d='Dave'"},
      // Three parts, the third joined on a node the second bound.
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b), (c)-[:KNOWS]->(b), (d)-[:KNOWS]->(c) "
       "RETURN b.name AS b, c.name AS c, d.name AS d",
       "MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b) MATCH (c)-[:KNOWS]->(b) MATCH (d)-[:KNOWS]->(c) "
       "RETURN b.name AS b, c.name AS c, d.name AS d",
       "b='Carol', c='Bob', d='Alice'"},
      {"MATCH (c:Person)-[:LIVES_IN]->(:City), (a)-[:KNOWS]->(c), (b:Person)-[:KNOWS]->(c) "
       "RETURN c.name AS c, a.name AS a, b.name AS b ORDER BY a, b",
       "MATCH (c:Person)-[:LIVES_IN]->(:City) MATCH (a)-[:KNOWS]->(c) MATCH (b:Person)-[:KNOWS]->(c) "
       "RETURN c.name AS c, a.name AS a, b.name AS b ORDER BY a, b",
       "c='Carol', a='Alice', b='Alice' | c='Carol', a='Alice', b='Bob' | c='Carol', a='Bob', b='Alice' | "
       "c='Carol', a='Bob', b='Bob'"},
      // A WHERE across the parts.
      {"MATCH (a:Person)-[:KNOWS]->(b), (c:Person)-[:KNOWS]->(b) WHERE a.age < c.age "
       "RETURN a.name AS a, c.name AS c, b.name AS b ORDER BY b",
       "MATCH (a:Person)-[:KNOWS]->(b) MATCH (c:Person)-[:KNOWS]->(b) WHERE a.age < c.age "
       "RETURN a.name AS a, c.name AS c, b.name AS b ORDER BY b",
       "a='Bob', c='Alice', b='Carol' | a='Bob', c='Carol', b='Dave'"},
      // A variable-length part and a named path ending at a shared node.
      {"MATCH (a:Person {name: 'Eve'}), (c:Person)-[:KNOWS*2..2]->(a) RETURN c.name AS c ORDER BY c",
       "MATCH (a:Person {name: 'Eve'}) MATCH (c:Person)-[:KNOWS*2..2]->(a) RETURN c.name AS c ORDER BY c",
       "c='Bob' | c='Carol'"},
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b), p = (c)-[:KNOWS]->(b) "
       "RETURN b.name AS b, c.name AS c, length(p) AS len ORDER BY b, c",
       "MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b) MATCH p = (c)-[:KNOWS]->(b) "
       "RETURN b.name AS b, c.name AS c, length(p) AS len ORDER BY b, c",
       "b='Bob', c='Alice', len=1 | b='Carol', c='Alice', len=1 | b='Carol', c='Bob', len=1"},
      {"MATCH (e:Person {name: 'Eve'}), p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*..5]->(e)) "
       "RETURN length(p) AS len",
       "MATCH (e:Person {name: 'Eve'}) MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*..5]->(e)) "
       "RETURN length(p) AS len",
       "len=3"},
      {"MATCH (a:Person {name: 'Dave'}), p = (c)-[:KNOWS]->(x)-[:KNOWS]->(a) RETURN p ORDER BY c.name, x.name",
       "MATCH (a:Person {name: 'Dave'}) MATCH p = (c)-[:KNOWS]->(x)-[:KNOWS]->(a) RETURN p ORDER BY c.name, x.name",
       "p=(Alice)-[:KNOWS {since: 2010}]-(Bob)-[:KNOWS {since: 2018}]-(Dave) | "
       "p=(Alice)-[:KNOWS {since: 2015}]-(Carol)-[:KNOWS {since: 2011}]-(Dave) | "
       "p=(Bob)-[:KNOWS {since: 2012}]-(Carol)-[:KNOWS {since: 2011}]-(Dave)"},
      {"MATCH (a:Person {name: 'Eve'}), (c:Person)-[:KNOWS*0..1]-(a) RETURN c.name AS c ORDER BY c",
       "MATCH (a:Person {name: 'Eve'}) MATCH (c:Person)-[:KNOWS*0..1]-(a) RETURN c.name AS c ORDER BY c",
       "c='Dave' | c='Eve'"},
      // A triangle written as three parts.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person), (c:Person)-[:KNOWS]->(b), (a)-[:KNOWS]->(c) "
       "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a",
       "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (c:Person)-[:KNOWS]->(b) MATCH (a)-[:KNOWS]->(c) "
       "RETURN a.name AS a, b.name AS b, c.name AS c ORDER BY a",
       "a='Alice', b='Carol', c='Bob' | a='Bob', b='Dave', c='Carol'"},
      // Shared only through an inline property value.
      {"MATCH (a:Person {name: 'Alice'}), (b:Person {city: a.city}) RETURN b.name AS b ORDER BY b",
       "MATCH (a:Person {name: 'Alice'}) MATCH (b:Person {city: a.city}) RETURN b.name AS b ORDER BY b",
       "b='Alice' | b='Carol'"},
      // No shared variable: a true cross product.
      {"MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b), (c:Person)-[:LIVES_IN]->(x) "
       "RETURN b.name AS b, c.name AS c ORDER BY b, c",
       "MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b) MATCH (c:Person)-[:LIVES_IN]->(x) "
       "RETURN b.name AS b, c.name AS c ORDER BY b, c",
       "b='Bob', c='Alice' | b='Bob', c='Carol' | b='Carol', c='Alice' | b='Carol', c='Carol'"},
      // OPTIONAL MATCH keeps the row when the joined parts find nothing together.
      {"MATCH (p:Person) WHERE p.name IN ['Bob', 'Eve'] "
       "OPTIONAL MATCH (p)-[:KNOWS]->(f), (g:Person)-[:KNOWS]->(f) "
       "RETURN p.name AS p, f.name AS f, g.name AS g ORDER BY p, f, g",
       nullptr,
       "p='Bob', f='Carol', g='Alice' | p='Bob', f='Carol', g='Bob' | p='Bob', f='Dave', g='Bob' | "
       "p='Bob', f='Dave', g='Carol' | p='Eve', f=null, g=null"},
      {"MATCH (p:Person {name: 'Alice'}) OPTIONAL MATCH (p)-[:KNOWS]->(f), (g:Admin)-[:KNOWS]->(f) "
       "RETURN p.name AS p, f, g",
       nullptr, "p='Alice', f=null, g=null"},
      // One relationship variable in two parts of a MATCH is refused.
      {"MATCH (a)-[r:KNOWS]->(b), (c)-[r]->(d) RETURN a",
       nullptr, "Cypher lower error: DoubleBinding: binding `r` is already in scope at [29..35)"},
  };
}

inline std::vector<Case> pattern_list_cases() {
  std::vector<Case> out;
  for (const auto& c : pattern_list_pairs()) out.push_back({c.comma, c.expected});
  return out;
}

// The social graph with a node that carries no label (8, Zed, whom Frank knows) and a
// self-loop (Eve LIKES herself).
inline GraphSpec unlabelled_and_loop_graph() {
  GraphSpec g = social_graph();
  g.nodes.push_back({8, {}, {{"name", RuntimeValue("Zed")}, {"age", RuntimeValue(std::int64_t{60})}}});
  g.edges.push_back({"KNOWS", 6, 8, {{"since", RuntimeValue(std::int64_t{2021})}}});
  g.edges.push_back({"LIKES", 5, 5, {{"since", RuntimeValue(std::int64_t{2022})}}});
  return g;
}

// Parameters of the cases below.
inline Params unlabelled_and_loop_params() {
  return {{"id", RuntimeValue("00000000-0000-0000-0000-000000000003")},
          {"ids", RuntimeValue(ValueList{RuntimeValue("00000000-0000-0000-0000-000000000008"),
                                         RuntimeValue("00000000-0000-0000-0000-000000000002")})}};
}

inline std::vector<Case> unlabelled_and_loop_cases() {
  return {
      // A node pattern without labels finds every live node once, the unlabelled ones last.
      {"MATCH (n) RETURN count(n) AS c", "c=8"},
      {"MATCH (n) RETURN n.name AS n SKIP 7", "n='Zed'"},
      {"MATCH (n) WHERE n.name = 'Zed' RETURN n.name AS n, labels(n) AS l", "n='Zed', l=[]"},
      {"MATCH (n) WHERE n.age > 45 RETURN n.name AS n ORDER BY n", "n='Frank' | n='Zed'"},
      {"MATCH (n) WHERE size(labels(n)) = 0 RETURN n.name AS n", "n='Zed'"},
      {"MATCH (n) RETURN n.age AS a ORDER BY a DESC LIMIT 1", "a=60"},
      {"MATCH (a)-[:KNOWS]->(z) WHERE z.name = 'Zed' RETURN a.name AS a", "a='Frank'"},
      {"MATCH (z {name: 'Zed'})<-[:KNOWS]-(f) RETURN f.name AS f", "f='Frank'"},
      {"MATCH (n) WHERE n._id IN $ids RETURN n.name AS n ORDER BY n", "n='Bob' | n='Zed'"},
      {"MATCH (n:Person) WHERE n._id = $id RETURN n.name AS n", "n='Carol'"},
      {"MATCH (n) WHERE n._id = $id RETURN n.name AS n", "n='Carol'"},
      {"MATCH (n:Person) WHERE n._id < $id RETURN n.name AS n", "n='Alice' | n='Bob'"},
      // An undirected hop matches a self-loop once.
      {"MATCH (n)-[r]-(n) RETURN count(r) AS c", "c=1"},
      {"MATCH (n)-[r:LIKES]-(m) RETURN n.name AS n, m.name AS m, r.since AS s", "n='Eve', m='Eve', s=2022"},
      {"MATCH (n:Person {name: 'Eve'})-[r]-(m) RETURN type(r) AS t, m.name AS m ORDER BY t",
       "t='KNOWS', m='Dave' | t='LIKES', m='Eve'"},
      {"MATCH (n:Person {name: 'Eve'})-[:LIKES*2..2]-(m) RETURN count(*) AS c", "c=1"},
      {"MATCH (n:Person {name: 'Eve'}) RETURN [(n)-[:LIKES]-(m) | m.name] AS ms", "ms=['Eve']"},
      {"MATCH (n:Person {name: 'Eve'}) OPTIONAL MATCH (n)-[r:LIKES]-(m) RETURN count(r) AS c", "c=1"},
      {"MATCH (n)-[r]->(n) RETURN count(r) AS c", "c=1"},
      {"MATCH (n)<-[r]-(n) RETURN count(r) AS c", "c=1"},
  };
}

// What EXPLAIN before a query that writes gives.
inline constexpr const char* kExplainRefusesWrites =
    "Cypher lower error: UnsupportedFeature: EXPLAIN of a query that writes is not supported: it would run the "
    "writes; remove EXPLAIN to run it at [0..7)";

inline std::vector<Case> error_texts_cases() {
  return {
      {"", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
      {"  // only a comment", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
      {"RETURN 1 )", "Cypher parse error [UnexpectedToken]: expected a clause keyword, found `)` at [9..10)"},
      {"MATCH (n) RETURN m", "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"},
      {"UNWIND 5 AS x RETURN x", "Cypher execution error: runtime: UNWIND requires a list; got INTEGER"},
      {"RETURN 1 AS x LIMIT $n", "Cypher execution error: runtime: LIMIT parameter `$n` not provided"},
      {"MATCH (p:Person {_id: 'nope'}) RETURN p",
       "Cypher execution error: EvalError: invalid NodeId `nope`: invalid length: expected 32 or 36 "
       "characters, found 4 at [22..28)"},
      {"MATCH (p:Person) WHERE p.nope.deeper = 1 RETURN p", ""},
      // EXPLAIN runs the query it prefixes: before one that writes it is refused.
      {"EXPLAIN CREATE (:Ghost)", kExplainRefusesWrites},
      {"explain verbose MATCH (n:Person {name: 'Eve'}) DETACH DELETE n", kExplainRefusesWrites},
      {"EXPLAIN MATCH (n:Person) SET n.x = 1 RETURN n.x AS x", kExplainRefusesWrites},
      // Alice lives in Paris; Bob lives nowhere, and his NULL id fails the lookup.
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:LIVES_IN]->(c) MATCH (x:City {_id: id(c)}) RETURN x",
       "Cypher execution error: EvalError: NodeId must be a UUID string or Node, got NULL at [73..78)"},
  };
}

}  // namespace velkor::query::testing
