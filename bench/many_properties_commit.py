"""One-node commits after a node with very many property names.

Run from the repository root after `make build`:
    PYTHONPATH=build/py /usr/bin/python3 bench/many_properties_commit.py [--properties N] [--commits C]

On a file:// namespace in a temporary directory: flushes one small node, then times C one-node
commits (`CREATE (:Q)`, which also plans the statement); then stages, commits and flushes one node
with N property names and times C one-node commits again. Prints the median commit time and the
size of the last manifest body written, before and after the large node, beside the goal: under
1 MB of manifest, and at most twice the time each commit took before.
"""
import argparse
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import velkor


def newest_body(root):
    return sorted((Path(root) / "bench" / "manifest").glob("v*.json"))[-1].stat().st_size


def one_node_commits(client, root, commits):
    times = []
    for _ in range(commits):
        t0 = time.perf_counter()
        client.cypher("CREATE (:Q)")
        times.append(time.perf_counter() - t0)
    return statistics.median(times), newest_body(root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--properties", type=int, default=100_000)
    ap.add_argument("--commits", type=int, default=20)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as root:
        c = velkor.Client(f"file://{root}?ns=bench")
        c.upsert_node("P", str(uuid.uuid4()), {"x": 1})
        c.commit()
        c.flush()
        t_before, m_before = one_node_commits(c, root, args.commits)

        t0 = time.perf_counter()
        c.upsert_node("P", str(uuid.uuid4()), {f"p{i}": i for i in range(args.properties)})
        c.commit()
        c.flush()
        t_load = time.perf_counter() - t0
        t_after, m_after = one_node_commits(c, root, args.commits)

    print(f"node with {args.properties} properties: stage, commit, flush {t_load * 1000:.0f} ms")
    print(f"{'':<24} {'commit ms':>10} {'manifest bytes':>15}")
    print(f"{'before':<24} {t_before * 1000:10.2f} {m_before:15d}")
    print(f"{'after':<24} {t_after * 1000:10.2f} {m_after:15d}")
    ratio = t_after / t_before
    print(f"time ratio {ratio:.2f} (goal <= 2.0), manifest {m_after / 1e6:.3f} MB (goal < 1 MB): "
          f"{'met' if ratio <= 2.0 and m_after < 1_000_000 else 'NOT met'}")


if __name__ == "__main__":
    main()
