"""Cypher through the Python binding beside the same queries on the C++ pipeline.

Run from the repository root after `make build-bench` (`make build` is enough with --no-cpp; it
builds no benchmark program, so the C++ columns stay empty):
    PYTHONPATH=build/py /usr/bin/python3 bench/python_cypher.py [--seconds S] [--no-cpp]

Builds the graph of bench_query_walker (10,000 Person nodes with name and age, 100,000 KNOWS
edges between random persons, committed in batches of 20,000) in a memory:// namespace with
merge_nodes / merge_edges, then measures for S seconds each:
  - cypher("RETURN 1 AS one") calls per second;
  - the two-hop count from one person (its id as a parameter), on the memtable and after a flush;
  - the same two-hop query through acypher, eight in flight at a time.
Unless --no-cpp is given it runs build/bench/bench_query_walker on BM_ReturnOne and
BM_TwoHopCount and prints the binding's overhead per call: Python time minus C++ time.
"""
import argparse
import asyncio
import json
import os
import random
import subprocess
import time

import velkor

PERSONS = 10_000
FRIENDSHIPS = 100_000
RETURN_ONE = "RETURN 1 AS one"
TWO_HOP = "MATCH (a:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS n"


def person_id(n):
    return f"00000000-0000-0000-0000-0000{n:08x}"


def build(uri, flushed):
    client = velkor.Client(uri)
    client.merge_nodes("Person", [{"id": person_id(i), "name": f"p{i}", "age": 18 + i % 60} for i in range(PERSONS)])
    client.commit()
    rng = random.Random(42)
    for start in range(0, FRIENDSHIPS, 20_000):
        client.merge_edges("KNOWS", [{"src": person_id(rng.randrange(PERSONS)), "dst": person_id(rng.randrange(PERSONS)),
                                      "since": 2000 + i % 20} for i in range(start, start + 20_000)])
        client.commit()
    if flushed:
        client.flush()
    return client


def rate(fn, seconds):
    calls = 0
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        for _ in range(50):
            fn(calls)
            calls += 1
    return calls / (time.perf_counter() - t0)


def async_rate(client, seconds, in_flight=8):
    async def main():
        calls = 0
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            await asyncio.gather(*(client.acypher(TWO_HOP, {"id": person_id(((calls + k) * 7919) % PERSONS)})
                                   for k in range(in_flight)))
            calls += in_flight
        return calls / (time.perf_counter() - t0)

    return asyncio.run(main())


def cpp_rates(build_dir, seconds):
    binary = os.path.join(build_dir, "bench", "bench_query_walker")
    if not os.path.exists(binary):
        return {}
    out = subprocess.run([binary, "--benchmark_filter=BM_ReturnOne|BM_TwoHopCount", "--benchmark_format=json",
                          f"--benchmark_min_time={seconds}"], capture_output=True, text=True, check=True).stdout
    return {b["name"]: b["items_per_second"] for b in json.loads(out)["benchmarks"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--build", default="build")
    ap.add_argument("--no-cpp", action="store_true")
    args = ap.parse_args()

    t0 = time.perf_counter()
    memtable = build("memory://bench-cypher", flushed=False)
    tables = build("memory://bench-cypher-flushed", flushed=True)
    print(f"graph built twice ({PERSONS} persons, {FRIENDSHIPS} KNOWS) in {time.perf_counter() - t0:.1f} s")

    py = {
        "BM_ReturnOne/0": rate(lambda i: memtable.cypher(RETURN_ONE), args.seconds),
        "BM_TwoHopCount/0": rate(lambda i: memtable.cypher(TWO_HOP, {"id": person_id((i * 7919) % PERSONS)}),
                                 args.seconds),
        "BM_TwoHopCount/1": rate(lambda i: tables.cypher(TWO_HOP, {"id": person_id((i * 7919) % PERSONS)}),
                                 args.seconds),
    }
    cpp = {} if args.no_cpp else cpp_rates(args.build, args.seconds)
    if not args.no_cpp and not cpp:
        print(f"no {os.path.join(args.build, 'bench', 'bench_query_walker')}: the C++ columns need `make build-bench`")
    labels = {"BM_ReturnOne/0": "cypher RETURN 1", "BM_TwoHopCount/0": "2-hop count, memtable",
              "BM_TwoHopCount/1": "2-hop count, flushed"}
    print(f"{'query':<24} {'python calls/s':>15} {'C++ calls/s':>12} {'binding overhead':>18}")
    for name, label in labels.items():
        line = f"{label:<24} {py[name]:>15,.0f}"
        c = next((v for k, v in cpp.items() if k.startswith(name)), None)
        if c:
            overhead_us = (1 / py[name] - 1 / c) * 1e6
            line += f" {c:>12,.0f} {overhead_us:>10.1f} us/call ({py[name] / c:.2f}x)"
        print(line)
    print(f"{'2-hop via acypher x8':<24} {async_rate(memtable, args.seconds):>15,.0f}")


if __name__ == "__main__":
    main()
