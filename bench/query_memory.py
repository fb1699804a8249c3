"""Peak memory, time and outcome of queries that used to exhaust the process.

Each case runs in a child interpreter under an address-space limit and a time limit; the peak
resident memory comes from wait4. Run against a build:

    PYTHONPATH=build/py /usr/bin/python3 bench/query_memory.py [--budget BYTES] [--limit-gb N]

--budget sets VELKOR_MAX_QUERY_MEMORY in the children (default: the library's own default, or the
budget a case names)."""
import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time

GRAPH = """
import uuid
ids = [str(uuid.UUID(int=i + 1)) for i in range(40)]
for i in ids:
    c.upsert_node("D", i, {})
for a in ids:
    for b in ids:
        if a != b:
            c.upsert_edge("E", a, b, {})
c.commit()
"""

CHILD = """
import json, time, velkor
c = velkor.Client("memory://bench")
if GRAPH:
    exec(GRAPH_CODE)
t = time.monotonic()
try:
    rows = c.cypher(QUERY, PARAMS).rows()
    out = {"outcome": f"{len(rows)} rows: {json.dumps(rows)[:60]}"}
except BaseException as e:
    out = {"outcome": f"{type(e).__name__}: {str(e)[:90]}"}
out["seconds"] = time.monotonic() - t
try:
    c.cypher("RETURN 1 AS x")
    out["after"] = "client answers"
except BaseException as e:
    out["after"] = f"{type(e).__name__}"
print(json.dumps(out))
"""

# A text doubled by each of 64 nested replacements.
NESTED = "RETURN size(" + "replace(" * 64 + "'a'" + ", 'a', 'aa')" * 64 + ") AS n"

WALKER = {}
FACTOR = {"VELKOR_FACTORIZE": "1"}
WCOJ = {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"}

CASES = [
    ("WITH $ids AS ids UNWIND ids AS id RETURN count(id) (10,000 ids)",
     "WITH $ids AS ids UNWIND ids AS id RETURN count(id) AS n", {"ids": list(range(10_000))}, False, WALKER),
    ("WITH range(1, 100000) AS l UNWIND l AS a RETURN count(*)",
     "WITH range(1, 100000) AS l UNWIND l AS a RETURN count(*) AS n", None, False, WALKER),
    ("range(1, 1000) UNWIND l x3, count(*)",
     "WITH range(1, 1000) AS l UNWIND l AS a UNWIND l AS b UNWIND l AS c RETURN count(*) AS n", None, False, WALKER),
    ("*1..12 on K40, walker", "MATCH p = (a:D)-[*1..12]->(b:D) RETURN length(p) AS l", None, True, WALKER),
    ("*1..12 on K40, factorised", "MATCH p = (a:D)-[*1..12]->(b:D) RETURN length(p) AS l", None, True, FACTOR),
    ("*1..12 on K40, multiway", "MATCH p = (a:D)-[*1..12]->(b:D) RETURN length(p) AS l", None, True, WCOJ),
    ("count(*) over 5 M rows", "UNWIND range(1, 5000000) AS i RETURN count(*) AS n", None, False, WALKER),
    ("range(1, 1000) UNWIND l x3, RETURN a + b + c",
     "WITH range(1, 1000) AS l UNWIND l AS a UNWIND l AS b UNWIND l AS c RETURN a + b + c AS n", None, False, WALKER),
    ("range(1, 300) UNWIND l x3, count(*)",
     "WITH range(1, 300) AS l UNWIND l AS a UNWIND l AS b UNWIND l AS c RETURN count(*) AS n", None, False, WALKER),
    # Values built by functions, under the budgets they are charged to.
    ("replace of a 100 M text, budget 256 MiB", "RETURN size(replace($t, 'a', 'b')) AS n",
     '{"t": "a" * 100_000_000}', False, {"VELKOR_MAX_QUERY_MEMORY": "268435456"}),
    (f"{len(NESTED)}-character nested replace, budget 1 GiB", NESTED, None, False,
     {"VELKOR_MAX_QUERY_MEMORY": "1073741824"}),
]


def run_child(args, env, limit_bytes, timeout):
    """Runs `python args...` under an address-space limit of `limit_bytes` (None: no limit),
    killed after `timeout` seconds; a variable that `env` sets to None is left out of the child's
    environment. Returns (output, wait status, rusage, seconds, killed); the peak resident memory
    is usage.ru_maxrss (KiB)."""

    def limit():
        if limit_bytes is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    start = time.monotonic()
    child = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env={k: v for k, v in {**os.environ, **env}.items() if v is not None},
                             preexec_fn=limit)
    killed = []
    timer = threading.Timer(timeout, lambda: (killed.append(1), child.kill()))
    timer.start()
    out = child.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(child.pid, 0)
    timer.cancel()
    return out, status, usage, time.monotonic() - start, bool(killed)


def run(case, env, limit_bytes, timeout):
    name, query, params, graph, exec_env = case
    # Parameters given as a string are the Python expression that makes them in the child.
    params_text = params if isinstance(params, str) else repr(params)
    script = f"QUERY = {query!r}\nPARAMS = {params_text}\nGRAPH = {graph!r}\nGRAPH_CODE = {GRAPH!r}\n" + CHILD
    out, status, usage, wall, killed = run_child(["-c", script], {**exec_env, **env}, limit_bytes, timeout)
    peak_mb = usage.ru_maxrss / 1024
    lines = [l for l in out.strip().splitlines() if l.startswith("{")]
    if killed:
        result = {"outcome": f"killed at {timeout} s", "seconds": wall, "after": "-"}
    elif not lines:
        result = {"outcome": f"child died (status {status}): {out.strip()[-90:]}", "seconds": wall, "after": "-"}
    else:
        result = json.loads(lines[-1])
    return name, peak_mb, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--budget")
    ap.add_argument("--limit-gb", type=float, default=4)
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--only", type=int, nargs="*")
    a = ap.parse_args()
    env = {"VELKOR_MAX_QUERY_MEMORY": a.budget} if a.budget else {}
    print("| case | peak RSS | query time | outcome | then |")
    print("|---|---|---|---|---|")
    for i, case in enumerate(CASES):
        if a.only and i not in a.only:
            continue
        name, peak, r = run(case, env, int(a.limit_gb * (1 << 30)), a.timeout)
        print(f"| {name} | {peak:,.0f} MB | {r['seconds']:.2f} s | {r['outcome']} | {r['after']} |", flush=True)


if __name__ == "__main__":
    main()
