"""Python client throughput: batch merges with commit and flush, then point reads.

Run from the repository root after `make build`:
    PYTHONPATH=build/py /usr/bin/python3 bench/python_client.py [--nodes N] [--edges M] [--seconds S]

Loads N nodes with merge_nodes and M edges (three per node) with merge_edges into a file://
namespace in a temporary directory, commits, flushes, then calls lookup_node and out_edges on
random ids for S seconds each and prints the rates.
"""
import argparse
import random
import tempfile
import time
import uuid

import velkor


def timed(label, fn):
    t0 = time.perf_counter()
    result = fn()
    dt = time.perf_counter() - t0
    print(f"{label:<28} {dt * 1000:10.1f} ms")
    return result, dt


def rate(label, fn, ids, seconds):
    calls = 0
    rng = random.Random(7)
    deadline = time.perf_counter() + seconds
    t0 = time.perf_counter()
    while time.perf_counter() < deadline:
        for _ in range(200):
            fn(rng.choice(ids))
        calls += 200
    dt = time.perf_counter() - t0
    print(f"{label:<28} {calls / dt:10.0f} calls/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=300_000)
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as root:
        uri = f"file://{root}?ns=bench"
        client = velkor.Client(uri)
        ids = [str(uuid.uuid4()) for _ in range(args.nodes)]
        rows = [{"id": i, "name": f"node-{k}", "age": k % 90, "score": k * 0.5} for k, i in enumerate(ids)]
        rng = random.Random(1)
        edge_rows = [
            {"src": ids[k % args.nodes], "dst": rng.choice(ids), "weight": float(k % 10)} for k in range(args.edges)
        ]
        (_, t_nodes) = timed(f"merge_nodes {args.nodes}", lambda: client.merge_nodes("Person", rows))
        (_, t_edges) = timed(f"merge_edges {args.edges}", lambda: client.merge_edges("KNOWS", edge_rows))
        (_, t_commit) = timed("commit", client.commit)
        (_, t_flush) = timed("flush", client.flush)
        total = t_nodes + t_edges + t_commit + t_flush
        print(f"{'load total':<28} {total * 1000:10.1f} ms  ({(args.nodes + args.edges) / total:,.0f} rows/s)")

        rate("lookup_node", lambda i: client.lookup_node("Person", i), ids, args.seconds)
        rate("out_edges", lambda i: client.out_edges("KNOWS", i), ids, args.seconds)
        reopened = velkor.Client(uri)
        rate("lookup_node (reopened)", lambda i: reopened.lookup_node("Person", i), ids, args.seconds)
        rate("out_edges (reopened)", lambda i: reopened.out_edges("KNOWS", i), ids, args.seconds)


if __name__ == "__main__":
    main()
