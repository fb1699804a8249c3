"""Counting paths against counting rows over the same walks, and the memory a path-heavy query
holds when it meets its budget.

Run against a build:

    PYTHONPATH=build/py /usr/bin/python3 bench/path_count.py [--rounds N] [--hops H] [--budget BYTES]
                                                            [--executors walker factorised multiway]
                                                            [--long]

The graph: 12 `D` nodes, each `{i, pad: 100 x 'x'}`, with an `E` relationship each way between
every pair, committed in a memory:// namespace (`--flushed`: flushed to tables first).

Timing (one child per executor): `MATCH p = (a:D)-[*1..H]->(b:D) RETURN count(p)` and the same
with `count(*)`, interleaved round by round; the report gives the median of each and the median
of the per-round ratios. A path nothing reads but its existence should cost no more than the
row it is counted in: the goal is count(p) within 1.2x of count(*).

Memory (one child per executor and case): resident memory above what the child held before the
query (its peak from getrusage minus its resident size just before), when `*1..6` fails at its
budget (VELKOR_MAX_QUERY_MEMORY, `--budget`, 300 MB by default) with its paths counted, returned
and counted distinct. What a query holds is charged as held: the goal is the peak within 1.2x of
the budget. `--long` adds `*1..12` under the library's default budget and an
8 GiB address-space cap (slow: it walks until the default budget is met).
"""
import argparse
import json
import os
import statistics

import query_memory  # beside this file

SETUP = """
import json, os, resource, time, uuid, velkor
c = velkor.Client("memory://paths")
ids = [str(uuid.UUID(int=i + 1)) for i in range(12)]
for n, i in enumerate(ids):
    c.upsert_node("D", i, {"i": n, "pad": "x" * 100})
for a in ids:
    for b in ids:
        if a != b:
            c.upsert_edge("E", a, b, {})
c.commit()
if FLUSHED:
    c.flush()

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""

TIMING = SETUP + """
out = []
for r in range(ROUNDS):
    row = {}
    # Alternate which query goes first, so neither always runs on a warmer cache.
    order = ["p", "*"] if r % 2 == 0 else ["*", "p"]
    for arg in order:
        t = time.perf_counter()
        rows = c.cypher(f"MATCH p = (a:D)-[*1..{HOPS}]->(b:D) RETURN count({arg}) AS n").rows()
        row[arg] = (time.perf_counter() - t, rows[0]["n"])
    out.append(row)
print(json.dumps(out))
"""

MEMORY = SETUP + """
c.cypher("RETURN 1 AS x")
start = resident()
t = time.perf_counter()
try:
    rows = c.cypher(QUERY).rows()
    outcome = f"{len(rows)} rows: {json.dumps(rows)[:40]}"
except BaseException as e:
    outcome = f"{type(e).__name__}: {str(e)[:70]}"
seconds = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"outcome": outcome, "above": peak - start, "seconds": seconds}))
"""

EXECUTORS = {
    "walker": {},
    "factorised": {"VELKOR_FACTORIZE": "1"},
    "multiway": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"},
}


def run_child(script, env, address_space, timeout):
    """Runs `script` in a child interpreter; returns its last JSON line, or a description of how
    it ended."""
    out, status, _, _, killed = query_memory.run_child(["-c", script], env, address_space, timeout)
    lines = [l for l in out.strip().splitlines() if l.startswith(("{", "["))]
    if killed:
        return f"killed after {timeout} s"
    if not lines:
        return f"child died (status {status}): {out.strip()[-200:]}"
    return json.loads(lines[-1])


def executor_env(name, budget=None):
    env = {"VELKOR_FACTORIZE": None, "VELKOR_WCOJ": None, "VELKOR_MAX_QUERY_MEMORY": None, **EXECUTORS[name]}
    if budget is not None:
        env["VELKOR_MAX_QUERY_MEMORY"] = str(budget)
    return env


def timing(name, a):
    script = f"ROUNDS = {a.rounds}\nHOPS = {a.hops}\nFLUSHED = {a.flushed}\n" + TIMING
    got = run_child(script, executor_env(name), None, a.timeout)
    if isinstance(got, str):
        print(f"| {name} | {got} | | | |", flush=True)
        return
    p = [r["p"][0] for r in got]
    star = [r["*"][0] for r in got]
    counts = {r["p"][1] for r in got} | {r["*"][1] for r in got}
    ratio = statistics.median(r["p"][0] / r["*"][0] for r in got)
    same = "same" if len(counts) == 1 else f"DIFFER {sorted(counts)}"
    print(f"| {name} | {statistics.median(p):.2f} s | {statistics.median(star):.2f} s | {ratio:.2f}x | "
          f"{same} ({min(counts):,}) |", flush=True)


def memory(name, query, budget, address_space, a):
    script = f"QUERY = {query!r}\nFLUSHED = {a.flushed}\n" + MEMORY
    got = run_child(script, executor_env(name, budget), address_space, a.timeout)
    if isinstance(got, str):
        print(f"| {name} | `{query}` | | {got} | |", flush=True)
        return
    # The library's default budget: a quarter of physical memory.
    weighed = budget or os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4
    mib = got["above"] / (1 << 20)
    print(f"| {name} | `{query}` | {weighed / (1 << 20):,.0f}{'' if budget else ' (default)'} | "
          f"{mib:,.0f} MiB ({got['above'] / weighed:.2f}x) | "
          f"{got['outcome']} ({got['seconds']:.1f} s) |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--hops", type=int, default=5)
    ap.add_argument("--budget", type=int, default=300_000_000)
    ap.add_argument("--executors", nargs="*", default=list(EXECUTORS))
    ap.add_argument("--flushed", action="store_true")
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--no-timing", action="store_true")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--timeout", type=float, default=900)
    a = ap.parse_args()
    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    if not a.no_timing:
        print(f"\n`MATCH p = (a:D)-[*1..{a.hops}]->(b:D)`, {a.rounds} interleaved rounds (medians)\n")
        print("| executor | count(p) | count(*) | count(p) / count(*) | answers |")
        print("|---|---|---|---|---|")
        for name in a.executors:
            timing(name, a)
    if not a.no_memory:
        print("\nMemory above the start at the budget error\n")
        print("| executor | query | budget (MiB) | above start | outcome |")
        print("|---|---|---|---|---|")
        for name in a.executors:
            for query in ["MATCH p = (a:D)-[*1..6]->(b:D) RETURN count(p) AS n",
                          "MATCH p = (a:D)-[*1..6]->(b:D) RETURN p AS n",
                          "MATCH p = (a:D)-[*1..6]->(b:D) RETURN count(DISTINCT p) AS n"]:
                memory(name, query, a.budget, 4 << 30, a)
            if a.long:
                memory(name, "MATCH p = (a:D)-[*1..12]->(b:D) RETURN count(p) AS n", None, 8 << 30, a)
    print(f"\nload average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
