"""A query holds shared values once and fails cleanly at its memory budget.

Rows copied from one another share the lists they carry, so UNWIND over a list bound in every
row costs one list, not one per row. A query that would hold more than its budget
(VELKOR_MAX_QUERY_MEMORY) fails with an error naming the budget, on every executor, and the
client then answers the next query. Each case runs in a child under an address-space limit
(bounded.py): a regression ends the child, not the test run."""
import json
import textwrap

import pytest

from bounded import COMPLETE_GRAPH, EXECUTORS, run_bounded

CHILD = """
import json
import velkor
c = velkor.Client("memory://budget")
if GRAPH is True:
""" + textwrap.indent(COMPLETE_GRAPH.strip("\n"), "    ") + """
elif GRAPH:
    exec(GRAPH)
out = {}
try:
    out["rows"] = c.cypher(QUERY, PARAMS).rows()
except Exception as e:
    out["error"] = f"{type(e).__name__}: {e}"
out["after"] = c.cypher("RETURN 1 AS x").rows()
print(json.dumps(out))
"""

ADDRESS_SPACE = 3 << 30
BUDGET = 100_000_000
RESIDENT = 500 << 20


def run_query(query, env, params=None, graph=False, params_code=None):
    """`graph` is True for COMPLETE_GRAPH, or the script lines that fill client `c`.
    `params_code`, when given, is the Python expression of the parameters, evaluated in the
    child (a large text is made there instead of being spelt out in the script)."""
    params_text = params_code if params_code is not None else repr(params)
    script = f"QUERY = {query!r}\nPARAMS = {params_text}\nGRAPH = {graph!r}\n" + CHILD
    status, out, peak = run_bounded(script, address_space=ADDRESS_SPACE, env=env, timeout=120)
    assert status == 0, out
    return json.loads(out.strip().splitlines()[-1]), peak


def assert_past_budget(answer, peak, budget=BUDGET):
    """The query failed with the budget's own error, the client answers the next query, and the
    child stayed far below what the query would have taken."""
    assert "error" in answer, str(answer)[:2000]
    assert answer["error"].startswith("RuntimeError"), answer
    assert f"query exceeded its memory budget of {budget} bytes" in answer["error"]
    assert "VELKOR_MAX_QUERY_MEMORY" in answer["error"]
    assert answer["after"] == [{"x": 1}]
    assert peak < RESIDENT


CARRIED = [
    ("WITH $ids AS ids UNWIND ids AS id RETURN count(id) AS n", {"ids": list(range(10_000))}, 10_000),
    ("WITH range(1, 100000) AS l UNWIND l AS a RETURN count(*) AS n", None, 100_000),
    ("WITH {xs: range(1, 20000)} AS m UNWIND m.xs AS a WITH m, a RETURN count(*) AS n", None, 20_000),
    ("WITH range(1, 20000) AS l UNWIND l AS a WITH l, a WHERE a > 10000 RETURN sum(size(l)) AS n", None,
     10_000 * 20_000),
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,params,n", CARRIED, ids=range(len(CARRIED)))
def test_a_list_carried_by_every_row_is_held_once(executor, query, params, n):
    answer, peak = run_query(query, EXECUTORS[executor], params)
    assert answer == {"rows": [{"n": n}], "after": [{"x": 1}]}, answer
    assert peak < RESIDENT


BLOWUPS = [
    ("WITH range(1, 1000) AS l UNWIND l AS a UNWIND l AS b UNWIND l AS c RETURN a + b + c AS n", False),
    ("WITH range(1, 1000) AS l UNWIND l AS a UNWIND l AS b UNWIND l AS c RETURN count(DISTINCT c) AS n", False),
    ("MATCH p = (a:D)-[*1..12]->(b:D) RETURN length(p) AS n", True),
    ("MATCH (a:D)-[*1..12]->(b:D) RETURN count(*) AS n", True),
    ("UNWIND range(1, 3000) AS a WITH collect(a) AS l UNWIND l AS x UNWIND l AS y "
     "RETURN collect([x, y]) AS n", False),
    ("MATCH (a:D)-[:E]->(b:D), (c:D)-[:E]->(d:D) WHERE b.k = d.k RETURN a, b, c, d", True),
    ("MATCH (a:D)-[:E]->(b:D)-[:E]->(c:D)-[:E]->(d:D)-[:E]->(a) RETURN a, b, c, d", True),
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,graph", BLOWUPS, ids=range(len(BLOWUPS)))
def test_a_query_past_its_budget_fails_and_the_client_goes_on(executor, query, graph):
    env = dict(EXECUTORS[executor], VELKOR_MAX_QUERY_MEMORY=str(BUDGET))
    answer, peak = run_query(query, env, graph=graph)
    assert_past_budget(answer, peak)


# 12 nodes of 16 KB each, with a relationship each way between every pair: a path that held a copy
# of each node it passes, uncharged, would take many times the budget before the budget error.
PADDED_GRAPH = """
import uuid
ids = [str(uuid.UUID(int=i + 1)) for i in range(12)]
for n, i in enumerate(ids):
    c.upsert_node("D", i, {"i": n, "pad": "x" * 16000})
for a in ids:
    for b in ids:
        if a != b:
            c.upsert_edge("E", a, b, {})
c.commit()
"""

# Paths read for their number alone, for what they compare equal by, and whole: each fails at the
# budget, what the paths hold of their nodes charged as it is held.
PATHS = [
    "MATCH p = (a:D)-[*1..8]->(b:D) RETURN count(p) AS n",
    "MATCH p = (a:D)-[*1..8]->(b:D) RETURN sum(size(p)) AS n",
    "MATCH p = (a:D)-[*1..8]->(b:D) RETURN count(DISTINCT p) AS n",
    "MATCH p = (a:D)-[*1..8]->(b:D) RETURN p",
    "MATCH (a:D {i: 0}), (b:D {i: 1}) MATCH p = (a)-[*1..8]->(b) RETURN count(DISTINCT p) AS n",
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query", PATHS, ids=range(len(PATHS)))
def test_paths_past_the_budget_fail_at_it(executor, query):
    env = dict(EXECUTORS[executor], VELKOR_MAX_QUERY_MEMORY=str(BUDGET))
    answer, peak = run_query(query, env, graph=PADDED_GRAPH)
    assert_past_budget(answer, peak)


# 24 nodes of 250 KB, each with 3 relationships out to others chosen at random (seeded). A path
# read whole holds its nodes whole, each read once for the hop and shared by every path through
# it: held, those nodes take about 6 MB, four times the budget, while the paths themselves take
# about 0.2 MB. Only the charge for the nodes held whole brings the query to the budget.
WIDE_NODE_GRAPH = """
import random
import uuid
rng = random.Random(20240611)
ids = [str(uuid.UUID(int=i + 1)) for i in range(24)]
for n, i in enumerate(ids):
    c.upsert_node("D", i, {"i": n, "pad": "x" * 250_000})
for a in ids:
    for b in rng.sample([x for x in ids if x != a], 3):
        c.upsert_edge("E", a, b, {})
c.commit()
"""


@pytest.mark.parametrize("executor", EXECUTORS)
def test_the_nodes_paths_hold_whole_count_against_the_budget(executor):
    env = dict(EXECUTORS[executor], VELKOR_MAX_QUERY_MEMORY="1500000")
    query = "MATCH p = (a:D)-[*1..2]->(b:D) WHERE b.i > 12 RETURN count(DISTINCT p) AS n"
    answer, peak = run_query(query, env, graph=WIDE_NODE_GRAPH)
    assert_past_budget(answer, peak, 1_500_000)


# UNION ALL holds the rows of the parts joined so far while it runs the next part: 65 parts of
# 2000 rows of about 100 bytes each pass a budget of 2 MB on every executor.
@pytest.mark.parametrize("executor", EXECUTORS)
def test_the_rows_of_a_union_are_held_within_the_budget(executor):
    part = "UNWIND range(1, 2000) AS x RETURN toString(x) + '" + "." * 100 + "' AS x"
    env = dict(EXECUTORS[executor], VELKOR_MAX_QUERY_MEMORY="2000000")
    answer, peak = run_query(" UNION ALL ".join([part] * 65), env)
    assert_past_budget(answer, peak, 2_000_000)


COUNTED = [
    # The list itself (2 M values, 80 MB) is charged while it is built; its rows are not held.
    ("UNWIND range(1, 2000000) AS i RETURN count(*) AS n", [{"n": 2_000_000}]),
    ("UNWIND range(1, 2000) AS a UNWIND range(1, 1000) AS b WITH a, b WHERE b % 2 = 0 "
     "RETURN count(*) AS n, count(CASE WHEN a > 1000 THEN a END) AS m", [{"n": 1_000_000, "m": 500_000}]),
    ("UNWIND [1, null, 2] AS i RETURN count(i) AS n, count(*) AS m", [{"n": 2, "m": 3}]),
    ("UNWIND [] AS i RETURN count(*) AS n", [{"n": 0}]),
]


# A count over a pipeline counts rows as they are made instead of holding them: these pass a
# budget the rows themselves would not fit in.
@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query,rows", COUNTED, ids=range(len(COUNTED)))
def test_a_count_holds_no_rows(executor, query, rows):
    env = dict(EXECUTORS[executor], VELKOR_MAX_QUERY_MEMORY=str(BUDGET))
    answer, peak = run_query(query, env)
    assert answer == {"rows": rows, "after": [{"x": 1}]}, answer
    assert peak < RESIDENT


def test_the_budget_leaves_a_query_within_it_alone():
    env = {"VELKOR_MAX_QUERY_MEMORY": str(BUDGET)}
    answer, _ = run_query("UNWIND range(1, 1000) AS a UNWIND range(1, 100) AS b RETURN count(*) AS n", env)
    assert answer == {"rows": [{"n": 100_000}], "after": [{"x": 1}]}


# Functions and operators that build a large value charge it to the budget before they build it:
# each of these fails with the budget's own error while the child stays far below what the value
# would take (a replacement's match list, a 100 MB result and its copies are never made).
TEXT = '{"t": "a" * 30_000_000, "s": "a" * 10_000_000, "u": "a" * 3_000_000}'
BUILT = [
    "RETURN size(replace($t, 'a', 'bbbb')) AS n",
    "RETURN size(replace(replace($s, 'a', 'aaaa'), 'a', 'aaaa')) AS n",
    "RETURN size(replace($t, '', 'bb')) AS n",
    "RETURN size(split($u, '')) AS n",
    "RETURN size(reverse($t + $t)) AS n",
    "RETURN size(toUpper($t + $t)) AS n",
    "RETURN size(substring($t + $t, 1)) AS n",
    "RETURN size($t + $t + $t + $t) AS n",
    "RETURN size(range(1, 5000000)) AS n",
    "RETURN size(range(1, 1500000) + range(1, 1500000)) AS n",
    "RETURN size([x IN range(1, 2000000) | toString(x) + ' and some more text']) AS n",
    "UNWIND range(1, 2) AS i RETURN size(keys(properties({a: $t, b: $t, c: $t, d: $t}))) AS n",
]


@pytest.mark.parametrize("query", BUILT, ids=range(len(BUILT)))
def test_a_large_value_is_charged_before_it_is_built(query):
    answer, peak = run_query(query, {"VELKOR_MAX_QUERY_MEMORY": str(BUDGET)}, params_code=TEXT)
    assert_past_budget(answer, peak)
