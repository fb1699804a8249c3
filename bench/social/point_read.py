"""Point reads by an integer property on the social network's nodes: `MATCH (p:Person {num: $n})`
and the same over Posts, timed from Python.

Loads the generator's node files (no edges) into a `file://` store once, with one flush, then
reopens it and runs each query for many different numbers. Prints the first call (which builds
the column and its equality index) and the median and 90th percentile of the calls after it.

usage: python3 point_read.py DATA_DIR STORE_DIR [CALLS]
  (DATA_DIR from: python3 generate.py --scale 10 --out DATA_DIR)
"""
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate import NODE_FILES  # noqa: E402
from velkor_side import CACHE_BYTES, load  # noqa: E402

import velkor  # noqa: E402

QUERIES = [
    ("Person", "MATCH (p:Person {num: $n}) RETURN p.firstName, p.lastName, p.gender, p.city"),
    ("Post", "MATCH (m:Post {num: $n}) RETURN m.length"),
]


def main():
    data_dir, store_dir = sys.argv[1], sys.argv[2]
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    uri = "file://" + os.path.abspath(store_dir) + "?ns=social"
    if not os.path.exists(os.path.join(store_dir, "social")):
        os.makedirs(store_dir, exist_ok=True)
        t0 = time.perf_counter()
        load(velkor.Client(uri, cache_bytes=CACHE_BYTES), data_dir, {"nodes": NODE_FILES, "edges": []})
        print(f"load: {time.perf_counter() - t0:.1f} s")
    client = velkor.Client(uri, cache_bytes=CACHE_BYTES)
    rng = random.Random(7)
    for label, text in QUERIES:
        count = client.cypher(f"MATCH (x:{label}) RETURN count(x) AS c").rows()[0]["c"]
        s = time.perf_counter()
        first = client.cypher(text, {"n": 1}).rows()
        first_ms = (time.perf_counter() - s) * 1e3
        assert len(first) == 1, first
        times = []
        for _ in range(calls):
            n = rng.randrange(count)
            s = time.perf_counter()
            rows = client.cypher(text, {"n": n}).rows()
            times.append(time.perf_counter() - s)
            assert len(rows) == 1, (n, rows)
        times.sort()
        print(f"{label} ({count} nodes): first {first_ms:.1f} ms, median {statistics.median(times) * 1e6:.0f} us, "
              f"p90 {times[int(0.9 * len(times))] * 1e6:.0f} us over {calls} calls")


if __name__ == "__main__":
    main()
