"""A node that reaches a variable, a path, a result or a write holds all of it, on every
executor and in every storage state, even where an earlier step read it only for its id, its
labels or the one property a condition needed: a walk of no hop hands its source on as its
target, a path holds the nodes it passes, and a write changes only what it names."""
import pytest

import velkor

CHAIN = "CREATE (:A {k: 0})-[:T]->(:B {name: 'b', k: 1})-[:T]->(:C {name: 'c', k: 2})"
PATH = "CREATE (:P {name: 'A'})-[:K]->(:P {name: 'B'})-[:K]->(:P {name: 'D'})"
DETOUR = "CREATE (:S {k: 's'})-[:R]->(:M)-[:R]->(:E {k: 'e'})"
# A node deleted without its relationships: a walk over R must then read every node on its way to
# know it is live.
GONE = ["CREATE (:S {k: 'x'})-[:R]->(:G)", "MATCH (g:G) DELETE g"]


def node(n):
    return (tuple(n["labels"]), tuple(sorted(n["properties"].items())))


def walk(p):
    """A path's nodes by their labels and properties (relationships left out)."""
    return [node(x) for x in p if x["_kind"] == "node"]


STATES = ["committed", "flushed", "reopened"]


def open_with(uri, state, fill):
    """A client of `uri` holding what `fill` creates, in one storage state."""
    c = velkor.Client(uri)
    c.cypher(fill)
    if state != "committed":
        c.flush()
    if state == "reopened":
        del c
        c = velkor.Client(uri)
    return c


@pytest.fixture(scope="module", params=STATES)
def graph(request, tmp_path_factory):
    """The three small graphs of the reads, in one store, in each storage state."""
    uri = f"file://{tmp_path_factory.mktemp('reads')}?ns=reads"
    c = open_with(uri, request.param, CHAIN)
    for fill in [PATH, DETOUR, *GONE]:
        c.cypher(fill)
    if request.param != "committed":
        c.flush()
    return c


@pytest.fixture(params=STATES)
def store(request, tmp_path):
    """Opens a fresh client holding what `fill` creates, in one storage state."""
    return lambda fill: open_with(f"file://{tmp_path}?ns=writes", request.param, fill)


READS = [
    # A walk of no hop from a node nothing else reads.
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) RETURN c.name AS v", ["b"]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) RETURN properties(c) AS v", [{"name": "b", "k": 1}]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) RETURN keys(c) AS v", [["k", "name"]]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) RETURN labels(c) AS v", [["B"]]),
    ("MATCH (:A)-[:T]->(x)-[:T*0..1]->(c) WHERE c.k >= 1 RETURN count(*) AS v", [2]),
    ("MATCH (:A)-[:T]->(x)-[:T*0..1]->(c) RETURN sum(c.k) AS v", [3]),
    ("MATCH (:A)-[:T]->(x)-[:T*0..1]->(c) RETURN count(c.name) AS v", [2]),
    ("MATCH (:A)-[:T]->(x)-[:T*0..1]->(c) RETURN c.name AS v ORDER BY c.k DESC", ["c", "b"]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) WITH c RETURN c.name AS v", ["b"]),
    # Through a second MATCH, a pattern comprehension, a cycle, and conditions of a join.
    ("MATCH (a:A)-[:T]->(x) MATCH (x)-[:T*0..1]->(c) RETURN c.name AS v ORDER BY v", ["b", "c"]),
    ("MATCH (:A)-[:T]->(b) RETURN [(b)-[:T*0..1]->(y) | y.name] AS v", [["b", "c"]]),
    ("MATCH (a:A)-[:T]->(b)-[:T]->(c), (a)-[:T]->(b) MATCH (c)-[:T*0]->(d) RETURN d.name AS v", ["c"]),
    ("MATCH (a:A), (b:B), (a)-[:T]->(b) WHERE b.k = 1 MATCH (b)-[:T*0..1]->(y) RETURN y.name AS v ORDER BY v",
     ["b", "c"]),
    # Paths hold every node they pass, with its labels and properties.
    ("MATCH (x:P {name:'A'}), (y:P {name:'D'}) MATCH p = shortestPath((x)-[:K*..5]->(y)) RETURN p AS v",
     [[(("P",), (("name", "A"),)), (("P",), (("name", "B"),)), (("P",), (("name", "D"),))]]),
    ("MATCH (x:P {name:'A'}), (y:P {name:'D'}) MATCH p = (x)-[:K*2]->(y) RETURN p AS v",
     [[(("P",), (("name", "A"),)), (("P",), (("name", "B"),)), (("P",), (("name", "D"),))]]),
    ("MATCH (x:P {name:'A'})-[:K]->(a) MATCH p = (a)-[:K*1..1]->(b) RETURN p AS v",
     [[(("P",), (("name", "B"),)), (("P",), (("name", "D"),))]]),
    # A walk to a bound, labelled end through a node without that label.
    ("MATCH (a:S {k:'s'}), (b:E {k:'e'}) MATCH (a)-[:R*2]->(b:E) RETURN count(*) AS v", [1]),
    ("MATCH (a:S {k:'s'}), (b:E {k:'e'}) MATCH (a)-[:R*1..3]->(b:E) RETURN count(*) AS v", [1]),
    ("MATCH (a:S {k:'s'}), (b:E {k:'e'}) MATCH p = shortestPath((a)-[:R*..3]->(b:E)) RETURN length(p) AS v",
     [2]),
]


@pytest.mark.parametrize("query,want", READS)
def test_nodes_reached_through_steps_are_whole(graph, executor, query, want):
    got = [r["v"] for r in graph.cypher(query).rows()]
    got = [walk(v) if isinstance(v, list) and v and isinstance(v[0], dict) and "_kind" in v[0] else v for v in got]
    assert got == want


def shape(v):
    """A value with each path in it as `walk` gives it."""
    if isinstance(v, list) and v and all(isinstance(x, dict) and "_kind" in x for x in v):
        return walk(v)
    if isinstance(v, list):
        return [shape(x) for x in v]
    return v


PA, PB, PD = ((("P",), (("name", n),)) for n in "ABD")

# A path nothing reads but its number, its length or whether it is bound holds its nodes as the
# hops made them; one read in any other way, beside such a read or after it, holds them whole.
PATHS = [
    ("MATCH p = (:P {name:'A'})-[:K*1..2]->() RETURN count(p) AS n", [{"n": 2}]),
    ("MATCH p = (:P {name:'A'})-[:K*0..2]->() RETURN length(p) AS n, size(p) AS s ORDER BY n",
     [{"n": 0, "s": 0}, {"n": 1, "s": 1}, {"n": 2, "s": 2}]),
    ("MATCH p = (:P)-[:K*1..2]->() WHERE p IS NOT NULL RETURN count(*) AS n", [{"n": 3}]),
    ("OPTIONAL MATCH p = (:E)-[:R]->() RETURN p IS NULL AS n", [{"n": True}]),
    # A walk through a node deleted without its relationships ends nowhere.
    ("MATCH p = (:S)-[:R*1..2]->() RETURN count(p) AS n", [{"n": 2}]),
    ("MATCH (x:P {name:'A'}), (y:P {name:'D'}) MATCH p = (x)-[:K*1..3]->(y) RETURN count(p) AS n", [{"n": 1}]),
    ("MATCH (a:S {k:'s'}), (b:E {k:'e'}) MATCH p = shortestPath((a)-[:R*..3]->(b:E)) RETURN count(p) AS n",
     [{"n": 1}]),
    # Read beside a count, or after one: equality, a result, a list, a later clause.
    ("MATCH p = (:P)-[:K*1..2]->() RETURN count(p) AS n, count(DISTINCT p) AS d", [{"n": 3, "d": 3}]),
    ("MATCH p = (:P {name:'A'})-[:K*1..2]->() RETURN count(p) AS n, collect(p) AS ps",
     [{"n": 2, "ps": [[PA, PB], [PA, PB, PD]]}]),
    ("MATCH p = (:P {name:'A'})-[:K*1..2]->() WITH p WHERE length(p) = 2 RETURN p AS ps", [{"ps": [PA, PB, PD]}]),
    ("MATCH p = (:P {name:'A'})-[:K*1..2]->() WITH p, size(p) AS s WHERE s = 2 RETURN count(p) AS n, collect(p) AS ps",
     [{"n": 1, "ps": [[PA, PB, PD]]}]),
    ("MATCH (x:P {name:'A'}), (y:P {name:'D'}) MATCH p = (x)-[:K*1..3]->(y) RETURN length(p) AS n, p AS ps",
     [{"n": 2, "ps": [PA, PB, PD]}]),
    ("MATCH (x:P {name:'A'}), (y:P {name:'D'}) MATCH p = (x)-[:K*1..3]->(y) RETURN count(p) AS n, collect(p) AS ps",
     [{"n": 1, "ps": [[PA, PB, PD]]}]),
    ("MATCH (x:P {name:'A'}), (y:P {name:'D'}) MATCH p = shortestPath((x)-[:K*..3]->(y)) "
     "RETURN count(p) AS n, collect(p) AS ps", [{"n": 1, "ps": [[PA, PB, PD]]}]),
    ("MATCH p = (:P {name:'A'})-[:K*2]->() UNWIND [p, p] AS q RETURN count(q) AS n, collect(q) AS ps",
     [{"n": 2, "ps": [[PA, PB, PD], [PA, PB, PD]]}]),
    ("MATCH p = (:P {name:'A'})-[:K*2]->() UNWIND [p, p] AS q RETURN count(DISTINCT q) AS n, count(q) AS ps",
     [{"n": 1, "ps": 2}]),
    ("MATCH p = (:P)-[:K*1..2]->() WITH DISTINCT p RETURN count(p) AS n", [{"n": 3}]),
    ("OPTIONAL MATCH p = (:P {name:'A'})-[:K]->() RETURN p IS NULL AS n, p AS ps", [{"n": False, "ps": [PA, PB]}]),
]


@pytest.mark.parametrize("query,want", PATHS)
def test_paths_hold_whole_nodes_where_read(graph, executor, query, want):
    got = [{k: shape(v) for k, v in r.items()} for r in graph.cypher(query).rows()]
    assert got == want


WRITES = [
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) SET c.k = 5", {"name": "b", "k": 5}, ["B"]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) SET c.k = c.k + 1", {"name": "b", "k": 2}, ["B"]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) REMOVE c.k", {"name": "b"}, ["B"]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) SET c:Z", {"name": "b", "k": 1}, ["B", "Z"]),
    ("MATCH (:A)-[:T]->()-[:T*0]->(c) REMOVE c:Z", {"name": "b", "k": 1}, ["B"]),
    ("MATCH (:A)-[:T]->(x) MATCH (x)-[:T*0]->(c) SET c.j = 1", {"name": "b", "k": 1, "j": 1}, ["B"]),
    ("MATCH p = (:A)-[:T*1..2]->(c) WHERE length(p) = 1 SET c.j = size(p)", {"name": "b", "k": 1, "j": 1}, ["B"]),
]


@pytest.mark.parametrize("write,props,labels", WRITES)
def test_writes_through_steps_change_only_what_they_name(store, executor, write, props, labels):
    c = store(CHAIN)
    c.cypher(write)
    c.flush()
    rows = c.cypher("MATCH (n) WHERE n.name = 'b' RETURN properties(n) AS p, labels(n) AS l").rows()
    assert rows == [{"p": props, "l": labels}]


def test_merge_from_a_node_reached_through_a_step_reads_it_whole(store, executor):
    c = store(CHAIN)
    c.cypher("MATCH (:A)-[:T]->()-[:T*0]->(c) MERGE (c)-[:U]->(d:D {name: c.name})")
    assert c.cypher("MATCH (:B)-[:U]->(d:D) RETURN properties(d) AS p").rows() == [{"p": {"name": "b"}}]
    assert c.cypher("MATCH (n:B) RETURN properties(n) AS p").rows() == [{"p": {"name": "b", "k": 1}}]
