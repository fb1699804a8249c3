"""Counted triangles whose relationships are each compared with a fixed value (a parameter or a
literal, on either side) agree with the rows they stand for, whatever the kinds meeting there:
relationships without the property, integers meeting floats, texts, dates, a NULL bound. The
twin reads the property through `coalesce` and makes its rows after `WITH *`, so no relationship
is tested before its row is made. On every executor, on memory:// and file://, with the edges
committed, flushed, or flushed with later writes on top (a deleted edge and a deleted node
among them)."""
import datetime

import pytest

import velkor
from conftest import new_id

# P nodes by key with their `v`; every node reaches every other, so each triangle stands or
# falls by the bounds on its three edges.
NODES = {1: 1, 2: 2, 3: 3.5, 4: 4, 5: 0}
DAY = datetime.date(2020, 1, 1)
# (source, target, d): d missing (None), an integer, a float, a text or a date.
EDGES = [
    (1, 2, 1), (1, 3, 2.5), (2, 3, 2), (1, 4, None), (2, 4, 3), (3, 4, "b"), (4, 5, 1.0), (1, 5, 0),
    (2, 5, DAY), (3, 5, 2), (5, 1, 1), (3, 1, 4),
]
# Written after a flush: more edges, one of the edges above deleted, one node deleted.
LATER = [(4, 1, 2), (5, 2, 0.5), (5, 3, "a")]

TRIANGLE = ("MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WHERE {tests} AND a.v < b.v "
            "RETURN count(*) AS n")
TWIN = ("MATCH (a:P)-[r1:K]->(b:P)-[r2:K]->(c:P), (a)-[r3:K]->(c) WITH * WHERE {tests} AND a.v < b.v "
        "RETURN count(*) AS n")

# (the test on relationship r, the bound's parameter value where it reads $x)
BOUNDS = [
    ("r.d < $x", 3), ("r.d < $x", 2.5), ("r.d <= $x", 2), ("r.d > $x", 0), ("r.d >= $x", 1.0),
    ("r.d = $x", 2), ("r.d <> $x", 1), ("$x > r.d", 3), ("$x <= r.d", 1), ("r.d < $x", "c"),
    ("r.d >= $x", "a"), ("r.d < $x", None), ("r.d <> $x", None), ("r.d < $x", datetime.date(2021, 1, 1)),
    ("r.d = $x", DAY), ("r.d < 3", None), ("2 >= r.d", None), ("r.d <> 'b'", None), ("r.d < 2.75", None),
    ("r.d = NULL", None),
]


def where(bound, twin):
    read = "coalesce({}.d, NULL)" if twin else "{}.d"
    return " AND ".join(bound.replace("r.d", read.format(r)) for r in ("r1", "r2", "r3"))


@pytest.fixture(params=["committed", "flushed", "written after a flush"])
def graph(request, uri, executor):
    client = velkor.Client(uri)
    ids = {k: new_id() for k in NODES}
    for k, v in NODES.items():
        client.upsert_node("P", ids[k], {"k": k, "v": v})
    for a, b, d in EDGES:
        if isinstance(d, datetime.date):
            client.commit()
            client.cypher("MATCH (a:P {k: $a}), (b:P {k: $b}) CREATE (a)-[:K {d: $d}]->(b)", {"a": a, "b": b, "d": d})
        else:
            client.upsert_edge("K", ids[a], ids[b], {} if d is None else {"d": d})
    client.commit()
    if request.param != "committed":
        client.flush()
    if request.param == "written after a flush":
        for a, b, d in LATER:
            client.upsert_edge("K", ids[a], ids[b], {"d": d})
        client.commit()
        client.cypher("MATCH (a:P {k: 2})-[r:K]->(b:P {k: 3}) DELETE r")
        client.cypher("MATCH (a:P {k: 4}) DETACH DELETE a")
    return client


def test_bounded_triangles_match_their_rows(graph):
    for bound, x in BOUNDS:
        params = {"x": x} if "$x" in bound else {}
        got = graph.cypher(TRIANGLE.format(tests=where(bound, False)), params).rows()
        want = graph.cypher(TWIN.format(tests=where(bound, True)), params).rows()
        assert got == want, (bound, x)


def test_a_missing_bound_fails_as_the_rows_do(graph):
    query = TRIANGLE.format(tests=where("r.d < $y", False))
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: .*parameter `\$y` not provided"):
        graph.cypher(query).rows()
