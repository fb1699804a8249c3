"""Variable-length expansion stays within the row cap and stops at LIMIT on every executor.

A walk of up to 12 hops over a complete graph of 40 nodes has 39^12 ends; built hop by hop it
exhausts memory long before an answer. Each query runs in a child under an address-space limit
(bounded.py), so a regression fails the test instead of taking the machine down."""
import json

import pytest

from bounded import COMPLETE_GRAPH, EXECUTORS, run_bounded

CHILD = """
import json
import velkor
c = velkor.Client("memory://bounds")
""" + COMPLETE_GRAPH + """
try:
    rows = c.cypher(QUERY)
    print(json.dumps({"rows": [r["l"] for r in rows.rows()]}))
except Exception as e:
    print(json.dumps({"error": f"{type(e).__name__}: {e}", "notes": getattr(e, "__notes__", [])}))
"""

ADDRESS_SPACE = 3 << 30  # far below what the unbounded expansion reaches
RESIDENT = 600 << 20


def run_query(query, env):
    status, out, peak = run_bounded(f"QUERY = {query!r}\n" + CHILD, address_space=ADDRESS_SPACE, env=env)
    assert status == 0, out
    return json.loads(out.strip().splitlines()[-1]), peak


@pytest.mark.parametrize("executor", EXECUTORS)
def test_limit_stops_the_expansion(executor):
    answer, peak = run_query("MATCH p = (a:D)-[*1..12]->(b:D) RETURN length(p) AS l LIMIT 5", EXECUTORS[executor])
    assert answer == {"rows": [1, 1, 1, 1, 1]}
    assert peak < RESIDENT


@pytest.mark.parametrize("executor", EXECUTORS)
def test_row_cap_fails_while_walks_are_made(executor):
    env = dict(EXECUTORS[executor], VELKOR_MAX_LIST_ELEMENTS="100000")
    answer, peak = run_query("MATCH p = (a:D)-[*1..12]->(b:D) RETURN length(p) AS l", env)
    assert "error" in answer, answer
    assert answer["error"] == "RuntimeError: Cypher execution error: query exceeded the configured row cap of 100000"
    # The message is fixed; the note beside it names the variable that sets the cap.
    [note] = answer["notes"]
    assert "VELKOR_MAX_LIST_ELEMENTS" in note and "100000" in note
    assert peak < RESIDENT
