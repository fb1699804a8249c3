"""A query of thousands of UNION parts answers, or past the parts a statement may join fails with
the parse error, on every executor; it never takes the process down. Each plan nests one Union
per part, so the queries run in a child (bounded.py), on a thread with a small stack as a host's
or a pool's thread may have: a crash fails the test instead of ending the test run."""
import json
from concurrent.futures import ThreadPoolExecutor

from bounded import EXECUTORS, run_bounded

CHILD = """
import json
import threading
import velkor

def run():
    c = velkor.Client("memory://unions")
    for parts in (5000, 10000, 50000):
        for joint in (" UNION ", " UNION ALL "):
            text = joint.join(f"RETURN {i % 1000} AS x" for i in range(parts))
            try:
                answer = {"rows": [r["x"] for r in c.cypher(text).rows()]}
            except Exception as e:
                answer = {"error": f"{type(e).__name__}: {e}"}
            print(json.dumps({"parts": parts, "all": "ALL" in joint, **answer}), flush=True)

threading.stack_size(512 << 10)
t = threading.Thread(target=run)
t.start()
t.join()
"""

TOO_MANY = "ValueError: Cypher parse error [RecursionLimit]: query joins more than 10000 parts by UNION"


def test_many_union_parts_answer_or_fail_cleanly():
    with ThreadPoolExecutor(len(EXECUTORS)) as pool:
        runs = dict(zip(EXECUTORS, pool.map(
            lambda env: run_bounded(CHILD, address_space=3 << 30, env=env, timeout=300), EXECUTORS.values())))
    for executor, (status, out, _) in runs.items():
        assert status == 0, (executor, status, out[-2000:])
        answers = [json.loads(line) for line in out.strip().splitlines()]
        assert [(a["parts"], a["all"]) for a in answers] == [
            (parts, every) for parts in (5000, 10000, 50000) for every in (False, True)]
        answered, too_many = answers[:4], answers[4:]
        for a in answered:
            # 10000 parts, the most a statement may join, need a stack grown with them.
            want = [i % 1000 for i in range(a["parts"])] if a["all"] else list(range(1000))
            assert a.get("rows") == want, (executor, a["parts"], a["all"], a.get("error"))
        for a in too_many:
            assert a.get("error", "").startswith(TOO_MANY), (executor, a)
