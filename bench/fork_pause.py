"""How long `os.fork()` takes while a client's background listing runs, against a fork with no
background work.

Run against a build:

    PYTHONPATH=build/py /usr/bin/python3 bench/fork_pause.py [--nodes N] [--tables T] [--rounds R]

The graph: N `L` nodes (`{v: i, pad: 40 x 'x'}`, `v` declared nowhere) flushed into T node
tables of a `file://` namespace in a temporary directory.

Each round opens a client on it, runs `MATCH (n:L) WHERE n.v = $k RETURN count(n)`, which finds
`v` by walking the tables and asks the client to list the label with `v` in the background, and
forks twice: at once, meeting that listing under way, then again, meeting no background work (the
first fork stopped it) in a process of the same size. The child exits at once; the time is that
of the `os.fork()` call in the parent. A fork stops the background work first and waits for it,
with the interpreter lock held: every thread of the parent waits as long. The report
gives the median (and spread) of each, the ratio of the medians and the load average. The goal is
a ratio near 1: a job leaves its work within one small step of it.
"""
import argparse
import os
import statistics
import tempfile
import time
import uuid

import velkor

QUERY = "MATCH (n:L) WHERE n.v = $k RETURN count(n) AS n"


def load(uri, nodes, tables):
    c = velkor.Client(uri)
    per = -(-nodes // tables)
    for t in range(tables):
        start, end = t * per, min(nodes, (t + 1) * per)
        for s in range(start, end, 50000):
            c.merge_nodes("L", [{"id": str(uuid.UUID(int=i + 1)), "v": i, "pad": "x" * 40}
                                for i in range(s, min(end, s + 50000))])
        c.flush()


def timed_fork():
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took = time.perf_counter() - t
    os.waitpid(pid, 0)
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--tables", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as root:
        uri = f"file://{root}?ns=bench"
        t = time.perf_counter()
        load(uri, args.nodes, args.tables)
        print(f"loaded {args.nodes} nodes in {args.tables} tables in {time.perf_counter() - t:.1f} s")
        times = {"with": [], "without": []}
        for r in range(args.rounds):
            c = velkor.Client(uri, cache_bytes=1 << 30)
            c.cypher(QUERY, {"k": r})
            times["with"].append(timed_fork())
            # The fork stopped the listing: the next one meets no background work, in a process
            # of the same size.
            times["without"].append(timed_fork())
            del c
        med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
        for k, v in times.items():
            print(f"fork {k:>7} a listing: median {med[k]:8.1f} ms  (min {min(v) * 1e3:.1f}, "
                  f"max {max(v) * 1e3:.1f}, {len(v)} forks)")
        print(f"ratio with / without: {med['with'] / med['without']:.2f}")
        print("load average: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
