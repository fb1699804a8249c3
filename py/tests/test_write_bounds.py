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
