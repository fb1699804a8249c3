"""Equality with a number (`MATCH (n:P {v: $x})`, `WHERE n.v = $x`) answered through the label
column's equality index gives exactly the nodes a full scan compared with the language's `=`
gives: integers equal to floats of the same value, NaN equal to nothing, NULL and missing
properties never equal, other kinds never equal to numbers, newest versions only, across
tables, the memtable and several labels."""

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

@pytest.fixture
def store(uri):
    client = velkor.Client(uri)
    for label in ("P", "Q"):
        write(client, label, dict(enumerate(FIRST)))
    client.commit()
    client.flush()
    for label in ("P", "Q"):
        write(client, label, SECOND)
        for k in DELETED_SECOND:
            client.tombstone_node(label, node_id(label, k))
    client.commit()
    client.flush()
    write(client, "P", THIRD)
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
