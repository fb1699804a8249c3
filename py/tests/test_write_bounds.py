"""Write queries stream their rows and leave nothing behind when they fail.

Each case runs in a child interpreter under an address-space limit (bounded.py), so a regression
fails the test instead of exhausting the machine."""
import json

import pytest

from bounded import run_bounded

STREAM = """
import json, resource, velkor
c = velkor.Client("memory://stream")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
r = c.cypher("UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b WITH a, b WHERE a = b CREATE (:B {a: a})")
made = len(r.rows())
count = c.cypher("MATCH (n:B) RETURN count(n) AS c").rows()[0]["c"]
print(json.dumps({"made": made, "count": count, "before": before}))
"""


def test_rows_between_unwind_and_create_are_not_all_held():
    """Four million rows pass through the filter on their way to two thousand creates: built all
    at once they took over 800 MB; streamed a batch at a time, next to nothing."""
    status, out, peak = run_bounded(STREAM, address_space=3 << 30, timeout=120)
    assert status == 0, out
    answer = json.loads(out.strip().splitlines()[-1])
    assert answer["made"] == 2000 and answer["count"] == 2000
    assert peak - answer["before"] < 200 << 20, (peak - answer["before"]) >> 20


FAIL_MIDWAY = """
import json, uuid, velkor
c = velkor.Client("memory://midway")
c.cypher("CREATE (:Keep {k: 1})")
c.upsert_node("Pending", str(uuid.UUID(int=7)), {})  # staged by the caller before the query
outcome = "no failure"
try:
    c.cypher(QUERY, {"s": "x" * 2000})
except MemoryError as e:
    outcome = "MemoryError"
c.commit()
counts = {label: c.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").rows()[0]["c"] for label in ("B", "Keep", "Pending")}
print(json.dumps({"outcome": outcome, "counts": counts}))
"""


@pytest.mark.parametrize("query", [
    # memory runs out while the nodes are staged
    "UNWIND range(1, 3000000) AS i CREATE (:B {i: i, s: $s})",
    # memory runs out while rows are gathered after the nodes were staged
    "UNWIND range(1, 1000) AS i CREATE (:B {i: i}) WITH i UNWIND range(1, 5000000) AS j RETURN count(*)",
])
def test_write_query_that_runs_out_of_memory_leaves_none_of_its_writes(query):
    """The query fails with MemoryError, none of its nodes is committed by the next commit, and
    what the caller staged before it stays."""
    status, out, _ = run_bounded(f"QUERY = {query!r}\n" + FAIL_MIDWAY, address_space=1536 << 20,
                                 env={"VELKOR_MAX_LIST_ELEMENTS": str(10**10)}, timeout=120)
    assert status == 0, out
    answer = json.loads(out.strip().splitlines()[-1])
    assert answer == {"outcome": "MemoryError", "counts": {"B": 0, "Keep": 1, "Pending": 1}}, answer


BUDGETED = """
import json, uuid, velkor
c = velkor.Client("memory://budgeted")
c.cypher("CREATE (:Keep {k: 1})")
c.upsert_node("Pending", str(uuid.UUID(int=7)), {})  # staged by the caller before the query
out = {}
try:
    out["rows"] = len(c.cypher(QUERY, {"n": N}).rows())
except Exception as e:
    out["error"] = f"{type(e).__name__}: {e}"
c.commit()
out["counts"] = {label: c.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").rows()[0]["c"]
                 for label in ("B", "Keep", "Pending")}
out["edges"] = c.cypher("MATCH ()-[r:R]->() RETURN count(r) AS c").rows()[0]["c"]
out["keep"] = c.cypher("MATCH (k:Keep) RETURN k.v AS v").rows()
print(json.dumps(out))
"""

WRITE_BUDGET = 50_000_000

# What grows with a write query's rows: the nodes, relationships and versions it stages, and
# the rows it answers with (a write without RETURN answers one row per input row). Each with
# what it leaves for $n = 10,000: (B nodes, R relationships, the Keep node's v).
GROWING_WRITES = [
    ("UNWIND range(1, $n) AS i CREATE (:B {i: i})", (10_000, 0, None)),
    ("CREATE (a:B) WITH a UNWIND range(1, $n) AS i CREATE (a)-[:R {i: i}]->(:B)", (10_001, 10_000, None)),
    ("MATCH (k:Keep) UNWIND range(1, $n) AS i SET k.v = i", (0, 0, 10_000)),
    ("CREATE (:B) WITH 1 AS x UNWIND range(1, $n) AS i RETURN i", (1, 0, None)),
]


def run_budgeted(query, n):
    script = f"QUERY = {query!r}\nN = {n}\n" + BUDGETED
    status, out, peak = run_bounded(script, address_space=3 << 30,
                                    env={"VELKOR_MAX_QUERY_MEMORY": str(WRITE_BUDGET)}, timeout=120)
    assert status == 0, out
    return json.loads(out.strip().splitlines()[-1]), peak


@pytest.mark.parametrize("query,_", GROWING_WRITES)
def test_write_query_past_its_budget_fails_and_keeps_none_of_its_writes(query, _):
    """Two million rows pass the budget: the query fails with the budget's error before memory
    grows far past it, none of its writes reaches the next commit, what the caller staged before
    it does, and the client goes on."""
    answer, peak = run_budgeted(query, 2_000_000)
    assert answer["error"].startswith("RuntimeError"), answer
    assert f"query exceeded its memory budget of {WRITE_BUDGET} bytes" in answer["error"]
    assert answer["counts"] == {"B": 0, "Keep": 1, "Pending": 1}
    assert answer["edges"] == 0 and answer["keep"] == [{"v": None}]
    assert peak < 500 << 20, peak >> 20


@pytest.mark.parametrize("query,left", GROWING_WRITES)
def test_write_query_within_its_budget_succeeds(query, left):
    answer, _ = run_budgeted(query, 10_000)
    b, r, v = left
    assert answer == {"rows": 10_000, "counts": {"B": b, "Keep": 1, "Pending": 1}, "edges": r,
                      "keep": [{"v": v}]}, answer
