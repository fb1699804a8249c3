"""Relationships whose end node is gone.

Deleting a node without DETACH leaves its relationships stored. A query sees a relationship only
while both its end nodes are live, on every read path: one hop, variable length (the nodes on
the way included), shortestPath, the grouped and single counts answered without rows, the walk
aggregates, the multiway join, OPTIONAL MATCH, pattern comprehensions and EXISTS. Every case runs
on each executor and in each storage state, with DETACH DELETE as the control.
"""
import pytest

import velkor

EXECUTORS = {
    "walker": {},
    "factorised": {"VELKOR_FACTORIZE": "1"},
    "multiway": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"},
}

def set_executor(monkeypatch, env):
    for var in ("VELKOR_FACTORIZE", "VELKOR_WCOJ"):
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)


# (query, rows once `m` is gone). The graph: a -T-> m -T-> b, a -T-> b2 -T-> b, all :A, with
# m deleted, plus a triangle x -T-> y -T-> z, x -T-> z of :C whose z is deleted.
CASES = [
    ("MATCH ()-[r]->() RETURN count(r) AS n", [{"n": 2 + 1}]),
    ("MATCH ()-[r:T]->() RETURN count(r) AS n", [{"n": 3}]),
    ("MATCH ()-[r:T]->() RETURN count(*) AS n", [{"n": 3}]),
    ("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n", [{"t": "T", "n": 3}]),
    ("MATCH ()-[r]->() RETURN r.w AS w ORDER BY w", [{"w": 4}, {"w": 5}, {"w": 6}]),
    ("MATCH (a:A)-[:T]->(b) RETURN count(b) AS n", [{"n": 2}]),
    ("MATCH (a:A)-[:T]->(b:A) RETURN a.k AS k, count(*) AS n ORDER BY k", [{"k": "a", "n": 1}, {"k": "b2", "n": 1}]),
    ("MATCH (a:A)<-[:T]-(b:A) RETURN a.k AS k, count(*) AS n ORDER BY k", [{"k": "b", "n": 1}, {"k": "b2", "n": 1}]),
    ("MATCH (a:A)-[:T]-(b:A) RETURN count(*) AS n", [{"n": 4}]),
    ("MATCH (a {k: 'a'}), (b {k: 'b'}) MATCH (a)-[:T*2]->(b) RETURN count(*) AS n", [{"n": 1}]),
    ("MATCH (a {k: 'a'})-[:T*1..3]->(x) RETURN x.k AS k ORDER BY k", [{"k": "b"}, {"k": "b2"}]),
    ("MATCH (a {k: 'a'})-[:T*2]->(x) RETURN x.k AS k", [{"k": "b"}]),
    (
        "MATCH (a {k: 'a'}), (b {k: 'b'}) MATCH p = shortestPath((a)-[:T*1..5]->(b)) "
        "RETURN length(p) AS n",
        [{"n": 2}],
    ),
    (
        "MATCH (a {k: 'a'}), (b {k: 'b'}) MATCH p = shortestPath((a)-[:T*1..5]->(b)) "
        "RETURN length(p) AS n, p IS NULL AS z",
        [{"n": 2, "z": False}],
    ),
    (
        "MATCH (a {k: 'a'}), (b {k: 'b'}) MATCH p = allShortestPaths((a)-[:T*1..5]->(b)) RETURN count(p) AS n",
        [{"n": 1}],
    ),
    (
        "MATCH (a {k: 'a'}), (b {k: 'b'}) MATCH p = shortestPath((a)-[:T*..1]->(b)) RETURN count(p) AS n",
        [{"n": 0}],
    ),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) RETURN a.k AS k, count(b) AS n ORDER BY k",
     [{"k": "a", "n": 1}, {"k": "b", "n": 0}, {"k": "b2", "n": 1}]),
    ("MATCH (a:A) RETURN a.k AS k, [(a)-[:T]->(b) | b.k] AS l ORDER BY k",
     [{"k": "a", "l": ["b2"]}, {"k": "b", "l": []}, {"k": "b2", "l": ["b"]}]),
    ("MATCH (a:A) WHERE EXISTS((a)<-[:T]-()) RETURN a.k AS k ORDER BY k", [{"k": "b"}, {"k": "b2"}]),
    ("MATCH (a:A) WHERE NOT EXISTS((a)-[:T]->()) RETURN a.k AS k", [{"k": "b"}]),
    ("MATCH (x:C)-[:T]->(y:C)-[:T]->(z:C), (x)-[:T]->(z) RETURN count(*) AS n", [{"n": 0}]),
    ("MATCH (x:C)-[:T]->(y:C), (y)-[:T]->(z:C), (x)-[:T]->(z) RETURN x.k AS k", []),
    ("MATCH (x:C)-[:T]->(y:C) RETURN x.k AS k, count(y) AS n", [{"k": "x", "n": 1}]),
    # Partners nothing reads but a count: past a read node, at a walk's far end (the nodes on
    # the way too), labelled or not.
    ("MATCH (a:A {k: 'a'})-[:T]->(f:A)-[:T]->(m) RETURN f.k AS k, count(m) AS n", [{"k": "b2", "n": 1}]),
    ("MATCH (a:A {k: 'a'})-[:T]->(f)-[:T]->(m:A) RETURN f.k AS k, count(m) AS n", [{"k": "b2", "n": 1}]),
    ("MATCH (c:A)-[:T*1..3]->(b:A {k: 'b'}) RETURN count(c) AS n", [{"n": 2}]),
    ("MATCH (c)-[:T*1..3]->(b {k: 'b'}) RETURN count(c) AS n", [{"n": 2}]),
    ("MATCH (a {k: 'a'})-[:T*1..2]->(x) RETURN count(x) AS n", [{"n": 2}]),
    ("MATCH (a:A)-[:T]->(b:A) RETURN count(b) AS n", [{"n": 2}]),
]


def build(c, delete, state):
    """The graph of CASES with m and z deleted by `delete`: all in memory, the relationships
    flushed before the deletion, or everything flushed after it."""
    c.cypher(
        "CREATE (a:A {k: 'a'})-[:T {w: 1}]->(m:A {k: 'm'})-[:T {w: 2}]->(b:A {k: 'b'}), "
        "(a)-[:T {w: 4}]->(:A {k: 'b2'})-[:T {w: 5}]->(b), "
        "(x:C {k: 'x'})-[:T {w: 6}]->(y:C {k: 'y'})-[:T {w: 7}]->(z:C {k: 'z'}), (x)-[:T {w: 8}]->(z)"
    )
    if state == "flushed-before":
        c.flush()
    c.cypher(f"MATCH (n) WHERE n.k IN ['m', 'z'] {delete} n")
    if state == "flushed-after":
        c.flush()


@pytest.mark.parametrize("state", ["memtable", "flushed-before", "flushed-after"])
@pytest.mark.parametrize("delete", ["DELETE", "DETACH DELETE"])
def test_relationships_of_deleted_nodes_are_not_matched(uri, state, delete, monkeypatch):
    c = velkor.Client(uri)
    build(c, delete, state)
    for name, env in EXECUTORS.items():
        set_executor(monkeypatch, env)
        for query, expected in CASES:
            assert c.cypher(query).rows() == expected, (name, query)


def node_id(c, k):
    return c.cypher("MATCH (n {k: $k}) RETURN id(n) AS id", {"k": k}).rows()[0]["id"]


@pytest.mark.parametrize("flush", [False, True])
def test_a_recreated_node_brings_its_relationships_back(uri, flush, monkeypatch):
    c = velkor.Client(uri)
    c.cypher("CREATE (:A {k: 'a'})-[:T]->(:B {k: 'b'})")
    b = node_id(c, "b")
    c.cypher("MATCH (b:B) DELETE b")
    if flush:
        c.flush()
    c.upsert_node("B", b, {"k": "b"})
    c.commit()
    for env in EXECUTORS.values():
        set_executor(monkeypatch, env)
        assert c.cypher("MATCH ()-[r:T]->() RETURN count(r) AS n").rows() == [{"n": 1}]
        assert c.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n").rows() == [{"t": "T", "n": 1}]
        assert c.cypher("MATCH (a:A)-[:T]->(b:B) RETURN count(*) AS n").rows() == [{"n": 1}]


@pytest.mark.parametrize("flush_between", [False, True])
@pytest.mark.parametrize("flush_after", [False, True])
def test_an_edge_staged_to_a_deleted_or_unknown_node(uri, flush_between, flush_after, monkeypatch):
    """The storage API writes an edge to any id: one to a node deleted (in a flushed table or in
    memory) and one to an id that never was a node are stored but never matched."""
    c = velkor.Client(uri)
    c.cypher("CREATE (:A {k: 'a'}), (:A {k: 'gone'})")
    a, gone = node_id(c, "a"), node_id(c, "gone")
    c.cypher("MATCH (n {k: 'gone'}) DELETE n")
    if flush_between:
        c.flush()
    never = "00000000-0000-4000-8000-000000000001"
    c.upsert_edge("T", a, gone, {})
    c.upsert_edge("T", a, never, {})
    c.upsert_edge("U", never, a, {})
    c.commit()
    if flush_after:
        c.flush()
    for env in EXECUTORS.values():
        set_executor(monkeypatch, env)
        assert c.cypher("MATCH ()-[r:T]->() RETURN count(r) AS n").rows() == [{"n": 0}]
        assert c.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n").rows() == []
        assert c.cypher("MATCH (a:A)-[r]-() RETURN count(r) AS n").rows() == [{"n": 0}]
        # Partners nothing reads are still looked up: labelled or not, one hop or a walk.
        for query in ("MATCH (a:A)-[:T]->(b) RETURN count(b) AS n", "MATCH (a:A)-[:T]->(b:A) RETURN count(b) AS n",
                      "MATCH (a:A)-[:T*1..2]->(b) RETURN count(b) AS n", "MATCH (a:A)<-[:U]-(b) RETURN count(b) AS n",
                      "MATCH (b)-[:T*1..2]->(a:A) RETURN count(b) AS n"):
            assert c.cypher(query).rows() == [{"n": 0}], query
    # The storage reads list what is stored, whatever its ends.
    assert [e["dst"] for e in c.out_edges("T", a)] == sorted([gone, never])
    assert len(c.scan_edge_type("T")) == 2


COUNTS = [
    "MATCH ()-[r:T]->() RETURN count(r) AS n",
    "MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n",
    "MATCH (a:A)-[:T]->(b) RETURN count(b) AS n",
    "MATCH (a:A)<-[:T]-(b) RETURN a.k AS k, count(*) AS n ORDER BY k",
]


@pytest.mark.parametrize("flush", ["none", "edge", "all"])
def test_an_edge_to_an_id_never_written_counts_once_the_node_is(uri, flush, monkeypatch):
    """No node was deleted, but the storage API staged edges to and from an id that has no node:
    they are not matched until a node with that id is written."""
    c = velkor.Client(uri)
    c.cypher("CREATE (:A {k: 'a'})-[:T]->(:A {k: 'b'})")
    a = node_id(c, "a")
    never = "00000000-0000-4000-8000-000000000002"
    c.upsert_edge("T", a, never, {})
    c.upsert_edge("T", never, a, {})
    c.commit()
    if flush != "none":
        c.flush()
    before = {
        COUNTS[0]: [{"n": 1}],
        COUNTS[1]: [{"t": "T", "n": 1}],
        COUNTS[2]: [{"n": 1}],
        COUNTS[3]: [{"k": "b", "n": 1}],
    }
    after = {
        COUNTS[0]: [{"n": 3}],
        COUNTS[1]: [{"t": "T", "n": 3}],
        COUNTS[2]: [{"n": 3}],
        COUNTS[3]: [{"k": "a", "n": 1}, {"k": "b", "n": 1}, {"k": "n", "n": 1}],
    }
    for expected in (before, after):
        for name, env in EXECUTORS.items():
            set_executor(monkeypatch, env)
            for query, rows in expected.items():
                assert c.cypher(query).rows() == rows, (name, query)
        c.upsert_node("A", never, {"k": "n"})
        c.commit()
        if flush == "all":
            c.flush()


def test_storage_reads_keep_the_relationships_of_a_deleted_node(uri):
    """`out_edges`, `in_edges` and `scan_edge_type` read what storage holds: a DELETE leaves the
    relationship there (and a DETACH DELETE of the other end finds it through them)."""
    c = velkor.Client(uri)
    c.cypher("CREATE (:A {k: 'a'})-[:T]->(:B {k: 'b'})")
    a, b = node_id(c, "a"), node_id(c, "b")
    c.cypher("MATCH (b:B) DELETE b")
    assert [e["dst"] for e in c.out_edges("T", a)] == [b]
    assert [e["src"] for e in c.in_edges("T", b)] == [a]
    assert len(c.scan_edge_type("T")) == 1
    c.cypher("MATCH (a:A) DETACH DELETE a")
    assert c.out_edges("T", a) == []
    assert c.scan_edge_type("T") == []
