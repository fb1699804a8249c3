"""Aggregates over walks from a label scan, answered without a row per walk, agree with the rows
they stand for: each query is run as written and with `WITH *` before its RETURN, which makes
the rows, on every executor, on memory:// and file://, before and after a flush."""
import pytest

import velkor
from conftest import new_id

# P nodes by key with their `v` (none where the node has no `v`), and the K edges between them:
# the two-cycles 1<->2 and 2<->3, the triangle 1->2->3->1, a two-cycle through 4 (which has no
# `v`), an edge out of 1 with no way back, and a self-loop on 5 (which closes on itself).
VALUES = {1: 1, 2: 2, 3: 3, 4: None, 5: 5.5, 6: 6}
EDGES = [(1, 2), (2, 1), (2, 3), (3, 2), (3, 1), (1, 4), (4, 1), (1, 6), (5, 5)]

AGGREGATES = "count(*) AS rows, count({x}) AS n, sum({x}) AS s, min({x}) AS lo, max({x}) AS hi, avg({x}) AS m"

QUERIES = [
    # The last new node closes back on the source.
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(a) RETURN a.k AS k, " + AGGREGATES.format(x="b.v"),
    "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(a) RETURN a.k AS k, " + AGGREGATES.format(x="b.v"),
    "MATCH (a:P)-[:K]->(b), (a)<-[:K]-(b) RETURN " + AGGREGATES.format(x="b.v"),
    "MATCH (a:P)-[:K]->(b), (b)-[:K]-(a) RETURN a.k AS k, " + AGGREGATES.format(x="b.v"),
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(a) WHERE a.v > 1 RETURN " + AGGREGATES.format(x="b.v"),
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(a) RETURN a.k AS k, count(b) AS n",
    # Triangles, labelled or not.
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN " + AGGREGATES.format(x="c.v"),
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a.k AS k, " + AGGREGATES.format(x="c.v"),
    "MATCH (a)-[:K]->(b)-[:K]->(c)-[:K]->(a) RETURN " + AGGREGATES.format(x="c.v"),
    "MATCH (a)-[:K]->(b)-[:K]->(c), (a)-[:K]->(c) RETURN " + AGGREGATES.format(x="c.v"),
    # The closing hop ends on the node bound just before the last one, or two hops close.
    "MATCH (a:P)-[:K]->(b)-[:K]->(c), (c)-[:K]->(b) RETURN a.k AS k, " + AGGREGATES.format(x="c.v"),
    "MATCH (a:P)-[:K]->(b)-[:K]->(c), (c)-[:K]->(a), (c)-[:K]->(b) RETURN " + AGGREGATES.format(x="c.v"),
    # The closing hop in the middle, a free node last.
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(a), (b)-[:K]->(c) RETURN a.k AS k, " + AGGREGATES.format(x="c.v"),
    # The aggregate reads a node the walk closes on, or the rows are grouped by the free end.
    "MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(a) RETURN c.k AS k, " + AGGREGATES.format(x="a.v"),
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(a) RETURN b.k AS k, " + AGGREGATES.format(x="a.v"),
    # Open walks, for contrast.
    "MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.k AS k, " + AGGREGATES.format(x="c.v"),
]


def twin(query):
    """The query with its rows made: `WITH *` between the MATCH and the RETURN."""
    match, ret = query.split(" RETURN ", 1)
    return f"{match} WITH * RETURN {ret}"


@pytest.fixture(params=[False, True], ids=["committed", "flushed"])
def graph(request, uri, executor):
    client = velkor.Client(uri)
    ids = {k: new_id() for k in VALUES}
    for k, v in VALUES.items():
        client.upsert_node("P", ids[k], {"k": k} if v is None else {"k": k, "v": v})
    for a, b in EDGES:
        client.upsert_edge("K", ids[a], ids[b], {})
    client.commit()
    if request.param:
        client.flush()
    return client


def test_closed_walk_aggregates_match_their_rows(graph):
    for query in QUERIES:
        assert graph.cypher(query).rows() == graph.cypher(twin(query)).rows(), query


def test_aggregate_of_the_node_a_two_cycle_closes_from(executor, uri):
    c = velkor.Client(uri)
    c.cypher("CREATE (a:P {v: 1}), (b:P {v: 2}), (a)-[:K]->(b), (b)-[:K]->(a)")
    got = c.cypher("MATCH (a:P)-[:K]->(b), (b)-[:K]->(a) RETURN a.v AS k, count(b.v) AS n, sum(b.v) AS s").rows()
    assert got == [{"k": 1, "n": 1, "s": 2}, {"k": 2, "n": 1, "s": 1}]
    got = c.cypher("MATCH (a)-[:K]->(b)-[:K]->(a) RETURN sum(b.v) AS s, max(b.v) AS hi, avg(b.v) AS m").rows()
    assert got == [{"s": 3, "hi": 2, "m": 1.5}]


# Group keys of every kind a source may carry: integers (alike, negative, past a double's exact
# range), a float equal to an integer (a group of its own), a text of digits, and none (NULL).
GROUP_KEYS = [1, 1.0, None, "1", 1, -7, 2**62 + 1, 2**62, -7, 0, 0.0, None, "1"]

GROUP_QUERIES = [
    "MATCH (a:G)-[:H]->(b) RETURN a.g AS g, count(b) AS n, sum(b.w) AS s",
    "MATCH (a:G)-[:H]->(b) WHERE a.i >= 0 RETURN a.g AS g, count(*) AS n",
    "MATCH (a:G)-[:H]->(b) RETURN a.g AS g, a.i % 2 AS odd, count(*) AS n",
    "MATCH (a:G)-[:H]->(b) RETURN a.g AS g, count(*) AS n ORDER BY n DESC LIMIT 3",
]


def grouped_graph(uri):
    c = velkor.Client(uri)
    ids = [new_id() for _ in GROUP_KEYS]
    for i, (g, node) in enumerate(zip(GROUP_KEYS, ids)):
        c.upsert_node("G", node, {"i": i} if g is None else {"i": i, "g": g})
        # Source i reaches i + 1 partners, so the groups' counts tell their members apart.
        for j in range(i + 1):
            partner = new_id()
            c.upsert_node("W", partner, {"w": j})
            c.upsert_edge("H", node, partner, {})
    c.commit()
    return c


def test_walk_groups_keep_the_identity_of_their_keys(executor, uri):
    c = grouped_graph(uri)
    for query in GROUP_QUERIES:
        got = c.cypher(query).rows()
        assert got == c.cypher(twin(query.split(" ORDER BY ")[0]) + (
            " ORDER BY " + query.split(" ORDER BY ")[1] if " ORDER BY " in query else "")).rows(), query
    got = c.cypher(GROUP_QUERIES[0]).rows()
    assert sorted((repr(r["g"]), r["n"]) for r in got) == sorted([
        ("-7", 6 + 9), ("0", 10), ("0.0", 11), ("1", 1 + 5), ("1.0", 2), ("'1'", 4 + 13),
        ("None", 3 + 12), (repr(2**62 + 1), 7), (repr(2**62), 8)])


# ORDER BY ... SKIP / LIMIT on the groups: only the window's groups become rows, and groups whose
# sort keys tie stay in the aggregate's own order. `lo` ties in every group (each source reaches
# a partner of w 0), `none` is NULL in every group, and `g` mixes integers, floats, a text and
# NULL (1 and 1.0 compare equal, and no order holds between a text and a number).
GROUP_WINDOWS = [
    "ORDER BY lo LIMIT 3",
    "ORDER BY lo DESC, n SKIP 2 LIMIT 4",
    "ORDER BY none, n DESC LIMIT 3",
    "ORDER BY n DESC LIMIT 2",
    "ORDER BY n DESC SKIP 3",
    "ORDER BY n LIMIT 100",
    "ORDER BY n DESC LIMIT 0",
    "ORDER BY hi DESC, g SKIP 1 LIMIT 3",
    "ORDER BY g LIMIT 4",
    "ORDER BY g DESC SKIP 2 LIMIT 5",
    "ORDER BY s, g LIMIT 2",
    "ORDER BY lo, g DESC SKIP 8 LIMIT 5",
]


def test_walk_group_windows_are_the_full_sorts(executor, uri):
    c = grouped_graph(uri)
    groups = ("MATCH (a:G)-[:H]->(b) RETURN a.g AS g, count(b) AS n, min(b.w) AS lo, max(b.w) AS hi, "
              "sum(b.w) AS s, max(b.none) AS none")
    for window in GROUP_WINDOWS:
        query = f"{groups} {window}"
        got = c.cypher(query).rows()
        want = c.cypher(f"{twin(groups)} {window}").rows()
        assert [list(r.items()) for r in got] == [list(r.items()) for r in want], query
    # A sum that fails fails the window too, whichever groups the window keeps.
    bad = new_id()
    c.upsert_node("W", bad, {"w": "x"})
    c.upsert_edge("H", c.cypher("MATCH (a:G {i: 0}) RETURN a._id AS id").rows()[0]["id"], bad, {})
    c.commit()
    query = "MATCH (a:G)-[:H]->(b) RETURN a.g AS g, count(b) AS n, sum(b.w) AS s ORDER BY n DESC LIMIT 1"
    with pytest.raises(RuntimeError) as got:
        c.cypher(query).rows()
    with pytest.raises(RuntimeError) as want:
        c.cypher(twin(query.split(" ORDER BY ")[0]) + " ORDER BY n DESC LIMIT 1").rows()
    assert str(got.value) == str(want.value)
