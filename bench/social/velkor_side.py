"""velkor's side of the social-network benchmark: a long-lived process that loads once, then
answers run requests, so the runner can interleave the engines query by query.

Loads the generator's CSV files through the Python API (merge_nodes, merge_edges, commit, then
one flush) unless STORE_DIR already holds the store (then the load seconds are 0), and reopens
the store, then speaks the protocol of bench/social/run.py as JSON lines
on stdin and stdout, as the peer's side does. The open seconds run from the call that opens the
store to the answer of a trivial query (`RETURN 1`), the same span on both sides:

  out  {"ready": true, "load_seconds": S, "open_seconds": O}   once, after the load and reopen
  in   {"run": I, "rows": true|false}                      run query I of the workload once
  out  {"seconds": S, "rows": [[...], ...] | null, "error": null | "text"}
  in   {"quit": true}
  out  {"maxrss_kib": K}                                   peak resident memory of this process

The executor is chosen by the environment of this process (VELKOR_FACTORIZE, VELKOR_WCOJ),
which the runner sets.

usage: python3 velkor_side.py DATA_DIR WORKLOAD_JSON STORE_DIR
"""
import csv
import datetime
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate import node_uuid  # noqa: E402

import velkor  # noqa: E402

BATCH = 50_000
# The client's table cache. The default (64 MiB) is far below the scale-10 working set (about
# 400 MB of tables, more decoded), where every query would re-read its tables; the peer keeps
# its own buffer pool at its default size, a share of the machine's memory.
CACHE_BYTES = 2 << 30
INT_COLUMNS = {"num", "length"}


def read_csv(data_dir, name, skip=0):
    """The file's rows as dicts of its columns after the first `skip`, each row with the skipped
    cells. The client stores no Python dates (the peer's DATE and TIMESTAMP columns): dates and
    times stay ISO texts, which order as the peer's values do; INT_COLUMNS become ints."""
    with open(os.path.join(data_dir, name + ".csv"), newline="", encoding="utf-8") as f:
        rows = csv.reader(f)
        header = next(rows)[skip:]
        ints = [c for c in header if c in INT_COLUMNS]
        for r in rows:
            row = dict(zip(header, r[skip:]))
            for c in ints:
                row[c] = int(row[c])
            yield r[:skip], row


def load(client, data_dir, workload):
    for file, label in workload["nodes"]:
        batch = []
        for _, row in read_csv(data_dir, file):
            row["id"] = node_uuid(label, row["num"])
            batch.append(row)
            if len(batch) == BATCH:
                client.merge_nodes(label, batch)
                client.commit()
                batch = []
        if batch:
            client.merge_nodes(label, batch)
            client.commit()
    for file, edge_type, src_label, dst_label in workload["edges"]:
        batch = []
        for (src, dst), row in read_csv(data_dir, file, skip=2):
            row["src"] = node_uuid(src_label, int(src))
            row["dst"] = node_uuid(dst_label, int(dst))
            batch.append(row)
            if len(batch) == BATCH:
                client.merge_edges(edge_type, batch)
                client.commit()
                batch = []
        if batch:
            client.merge_edges(edge_type, batch)
            client.commit()
    client.flush()


def plain(v):
    if isinstance(v, (datetime.date, datetime.datetime)):
        return v.isoformat()
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    return v


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def run_one(client, query, want_rows):
    s = time.perf_counter()
    try:
        res = client.cypher(query["text"], query["params"])
        got = res.rows()
    except (ValueError, RuntimeError) as e:
        return {"seconds": time.perf_counter() - s, "rows": None, "error": str(e)}
    seconds = time.perf_counter() - s
    rows = [[plain(r.get(c)) for c in res.columns] for r in got] if want_rows else None
    return {"seconds": seconds, "rows": rows, "error": None}


def main():
    data_dir, workload_path, store_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(workload_path) as f:
        workload = json.load(f)
    uri = "file://" + os.path.abspath(store_dir) + "?ns=social"
    load_seconds = 0.0
    if not os.path.exists(os.path.join(store_dir, "social")):
        t0 = time.perf_counter()
        load(velkor.Client(uri, cache_bytes=CACHE_BYTES), data_dir, workload)
        load_seconds = time.perf_counter() - t0

    t0 = time.perf_counter()
    client = velkor.Client(uri, cache_bytes=CACHE_BYTES)  # reopened: queries read the flushed tables
    client.cypher("RETURN 1").rows()
    send({"ready": True, "load_seconds": load_seconds, "open_seconds": time.perf_counter() - t0})
    for line in sys.stdin:
        request = json.loads(line)
        if request.get("quit"):
            break
        send(run_one(client, workload["queries"][request["run"]], request.get("rows", False)))
    send({"maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss})


if __name__ == "__main__":
    main()
