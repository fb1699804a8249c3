"""A label predicate on a bound node, `(b:A)` in WHERE, is a test of that node's labels.

It finds what the labels written in the pattern find, and NOT keeps a row whose node is NULL (an
OPTIONAL MATCH that found nothing) or is no node at all, since no such node carries the label.
Every case runs on each executor and on memory:// and file://.
"""
import pytest

import velkor

GRAPH = (
    "CREATE (x1:X {k: 1}), (x2:X {k: 2}), (x3:X {k: 3}), (x4:X {k: 4}), "
    "(b1:B {k: 11}), (b2:B:A {k: 12}), (b3:B:A:C {k: 13}), (n:A {k: 14}), "
    "(x1)-[:S]->(b1), (x1)-[:S]->(b2), (x2)-[:S]->(b3), (x2)-[:S]->(b2), (x3)-[:S]->(n)"
)

OPT = "MATCH (a:X) OPTIONAL MATCH (a)-[:S]->(b:B)"
# A later MATCH reads b as the OPTIONAL MATCH left it, NULL included.
AFTER = OPT + " MATCH (a)"
ROWS = " RETURN a.k AS a, b.k AS b ORDER BY a, b"


def rows(*pairs):
    return [{"a": a, "b": b} for a, b in pairs]


# (query, its rows)
CASES = [
    (OPT + " WHERE (b:A)" + ROWS, rows((1, 12), (2, 12), (2, 13), (3, None), (4, None))),
    (OPT + " WHERE NOT (b:A)" + ROWS, rows((1, 11), (2, None), (3, None), (4, None))),
    (OPT + " WHERE (b:A:C)" + ROWS, rows((1, None), (2, 13), (3, None), (4, None))),
    (OPT + " WHERE NOT (b:A:C)" + ROWS, rows((1, 11), (1, 12), (2, 12), (3, None), (4, None))),
    (OPT + " WHERE NOT (b:A) AND b.k > 10" + ROWS, rows((1, 11), (2, None), (3, None), (4, None))),
    (AFTER + " WHERE (b:A)" + ROWS, rows((1, 12), (2, 12), (2, 13))),
    (AFTER + " WHERE NOT (b:A)" + ROWS, rows((1, 11), (3, None), (4, None))),
    (AFTER + " WHERE NOT (b:A:C)" + ROWS, rows((1, 11), (1, 12), (2, 12), (3, None), (4, None))),
    ("MATCH (a:X)-[:S]->(b) WHERE (b:A) AND NOT (b:C)" + ROWS, rows((1, 12), (2, 12), (3, 14))),
    ("UNWIND [1, null, 'x'] AS b MATCH (a:X {k: 1}) WHERE (b:A) RETURN b", []),
    ("UNWIND [1, null, 'x'] AS b MATCH (a:X {k: 1}) WHERE NOT (b:A) RETURN b", [{"b": 1}, {"b": None}, {"b": "x"}]),
    ("MATCH ()-[r:S]->() WHERE (r:A) RETURN count(*) AS n", [{"n": 0}]),
    ("MATCH ()-[r:S]->() WHERE NOT (r:A) RETURN count(*) AS n", [{"n": 5}]),
]


@pytest.fixture
def graph(uri, executor):
    c = velkor.Client(uri)
    c.cypher(GRAPH)
    return c


def test_label_predicates_on_bound_nodes(graph):
    for query, expected in CASES:
        assert graph.cypher(query).rows() == expected, query


def test_label_predicate_finds_what_the_pattern_label_finds(graph):
    for where, pattern in [("(b:A)", "(b:B:A)"), ("(b:A:C)", "(b:B:A:C)")]:
        query = f"{OPT} WHERE {where} RETURN count(*) AS n, count(b) AS m"
        twin = f"MATCH (a:X) OPTIONAL MATCH (a)-[:S]->{pattern} RETURN count(*) AS n, count(b) AS m"
        assert graph.cypher(query).rows() == graph.cypher(twin).rows(), query
