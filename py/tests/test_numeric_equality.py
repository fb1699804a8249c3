"""Equality with a number (`MATCH (n:P {v: $x})`, `WHERE n.v = $x`) answered through the label
column's equality index gives exactly the nodes a full scan compared with the language's `=`
gives: integers equal to floats of the same value, NaN equal to nothing, NULL and missing
properties never equal, other kinds never equal to numbers, newest versions only, across
tables, the memtable and several labels, on every executor. Walks from such an anchor read their
partners' properties by projection and give what a walk from a full scan gives."""

import math

import pytest

import velkor

BIG = 2**53

# Property values of nodes 0.. of each label (None: the property is left out).
FIRST = [1, 1.0, 2, 2.5, 0, -0.0, float("nan"), BIG, BIG + 1, float(BIG), "1", True, None, 7, 7, -3]
# Rewrites after the first flush: node -> new value (None: property dropped), and deletions.
SECOND = {0: 2, 2: 1.0, 4: "0", 13: 1}
DELETED_SECOND = {3, 14}
# Committed but not flushed.
THIRD = {1: 9, 5: 1, 15: -3.0}
DELETED_THIRD = {7}

KEYS = [1, 1.0, 2, 2.0, 2.5, 0, -0.0, 0.0, BIG, BIG + 1, float(BIG), -3, -3.0, 7, 9, 42,
        float("nan"), "1", True, None]

def cypher_equal(a, b):
    """The language's `=` where it is true: numbers by value (an integer against a float as
    doubles), other kinds only with their own kind."""
    if a is None or b is None:
        return False
    numeric = lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
    if numeric(a) and numeric(b):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        return float(a) == float(b)
    return type(a) is type(b) and a == b

# R edges from P node k to Q nodes: flushed with the first tables, then more in the memtable.
# Some end at Q nodes deleted later or lacking `v`.
EDGES_FIRST = [(k, (k + 1) % 16) for k in range(16)] + [(k, (k + 3) % 16) for k in range(0, 16, 2)]
EDGES_THIRD = [(k, (k + 5) % 16) for k in (0, 1, 2, 9, 13)]

def node_id(label, k):
    return f"{'0' if label == 'P' else '1'}{k:07d}-0000-4000-8000-000000000000"

def write(client, label, values):
    rows = []
    for k, v in values.items():
        row = {"id": node_id(label, k), "k": k}
        if v is not None:
            row["v"] = v
        rows.append(row)
    client.merge_nodes(label, rows)

def write_edges(client, edges):
    client.merge_edges("R", [{"src": node_id("P", a), "dst": node_id("Q", b)} for a, b in edges])

def same_value(a, b):
    """Equality of returned values with NaN equal to NaN and 1 unequal to 1.0 or True."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b

@pytest.fixture
def store(uri, executor):
    client = velkor.Client(uri)
    for label in ("P", "Q"):
        write(client, label, dict(enumerate(FIRST)))
    write_edges(client, EDGES_FIRST)
    client.commit()
    client.flush()
    for label in ("P", "Q"):
        write(client, label, SECOND)
        for k in DELETED_SECOND:
            client.tombstone_node(label, node_id(label, k))
    client.commit()
    client.flush()
    write(client, "P", THIRD)
    write_edges(client, EDGES_THIRD)
    for k in DELETED_THIRD:
        client.tombstone_node("P", node_id("P", k))
    client.commit()
    return client

def test_numeric_equality_matches_the_scan(store):
    for label in ("P", "Q"):
        every = store.cypher(f"MATCH (n:{label}) RETURN n.k AS k, n.v AS v").rows()
        assert len(every) == len(FIRST) - len(DELETED_SECOND) - (len(DELETED_THIRD) if label == "P" else 0)
        for x in KEYS:
            want = sorted(r["k"] for r in every if cypher_equal(r["v"], x))
            for text in (f"MATCH (n:{label} {{v: $x}}) RETURN n.k AS k",
                         f"MATCH (n:{label}) WHERE n.v = $x RETURN n.k AS k",
                         f"MATCH (n:{label} {{v: $x}}) RETURN n"):
                got = store.cypher(text, {"x": x}).rows()
                keys = sorted(r["k"] if "k" in r else r["n"]["properties"]["k"] for r in got)
                assert keys == want, (label, x, text)
    # The index is kept between queries and still follows later writes.
    assert sorted(r["k"] for r in store.cypher("MATCH (n:P {v: 1}) RETURN n.k AS k").rows()) == [2, 5, 13]
    write(store, "P", {5: 3})
    store.commit()
    assert sorted(r["k"] for r in store.cypher("MATCH (n:P {v: 1}) RETURN n.k AS k").rows()) == [2, 13]

def test_walks_from_a_numeric_anchor_match_the_full_walk(store):
    """`MATCH (n:P {v: $x})-[:R]->(m:Q)` gives exactly the walks of a scan of every P node whose
    `v` is `=` to x, with each partner's `v` as stored (null where it lacks one), whatever the
    anchor's versions (rewritten in the memtable, deleted, number kinds) and wherever the edges
    and partners live."""
    anchors = {r["k"]: r["v"] for r in store.cypher("MATCH (n:P) RETURN n.k AS k, n.v AS v").rows()}
    walks = store.cypher("MATCH (n:P)-[:R]->(m:Q) RETURN n.k AS k, m.k AS mk, m.v AS v").rows()
    # The full walk itself: live ends only, the memtable's edges included.
    live_q = {r["k"] for r in store.cypher("MATCH (m:Q) RETURN m.k AS k").rows()}
    assert sorted((r["k"], r["mk"]) for r in walks) == sorted(
        (a, b) for a, b in EDGES_FIRST + EDGES_THIRD if a in anchors and b in live_q)
    assert any(r["v"] is None for r in walks)
    for x in KEYS:
        want = sorted(((r["k"], r["mk"]) for r in walks if cypher_equal(anchors[r["k"]], x)))
        for text in ("MATCH (n:P {v: $x})-[:R]->(m:Q) RETURN n.k AS k, m.k AS mk, m.v AS v",
                     "MATCH (m:Q)<-[:R]-(n:P) WHERE n.v = $x RETURN n.k AS k, m.k AS mk, m.v AS v"):
            got = store.cypher(text, {"x": x}).rows()
            assert sorted((r["k"], r["mk"]) for r in got) == want, (x, text)
            stored = {(r["k"], r["mk"]): r["v"] for r in walks}
            for r in got:
                assert same_value(r["v"], stored[(r["k"], r["mk"])]), (x, text, r)
        # Ordered and limited, as the workload's anchored reads are.
        got = store.cypher("MATCH (n:P {v: $x})-[:R]->(m:Q) RETURN m.k AS mk ORDER BY mk DESC LIMIT 2",
                           {"x": x}).rows()
        assert [r["mk"] for r in got] == sorted((mk for _, mk in want), reverse=True)[:2], x
