"""Bulk load of the social network: velkor's Python API against Kùzu's COPY, alternated.

Generates the network once (bench/social/generate.py), then loads it `--rounds` times into each
engine, alternating the engines so that both see the same load on a shared machine. Each load
runs in a process of its own; its peak resident memory is taken from wait4. velkor's side loads
as bench/social/velkor_side.py does (merge_nodes / merge_edges in batches of 50,000, a commit
after each batch, one flush) and reports the time of each phase: reading the CSV rows in Python,
merge calls, commits and the flush.

usage: python3 bench/load_compare.py [--scale N] [--rounds R] [--build DIR] [--only velkor|kuzu]
       python3 bench/load_compare.py --child DATA_DIR STORE_DIR     (one velkor load; prints JSON)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOCIAL = os.path.join(HERE, "social")
sys.path.insert(0, SOCIAL)
from generate import EDGE_FILES, NODE_FILES, generate, node_uuid  # noqa: E402

BATCH = 50_000


def resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def velkor_child(data_dir, store_dir):
    import velkor
    from velkor_side import read_csv

    rss_start = resident_bytes()
    phases = {"read": 0.0, "merge": 0.0, "commit": 0.0, "flush": 0.0}
    rows_staged = 0
    t_all = time.perf_counter()
    client = velkor.Client("file://" + os.path.abspath(store_dir) + "?ns=social")

    def stage(call, name, batch):
        nonlocal rows_staged
        t = time.perf_counter()
        call(name, batch)
        t1 = time.perf_counter()
        client.commit()
        t2 = time.perf_counter()
        phases["merge"] += t1 - t
        phases["commit"] += t2 - t1
        rows_staged += len(batch)

    def batches(rows):
        batch = []
        t = time.perf_counter()
        for row in rows:
            batch.append(row)
            if len(batch) == BATCH:
                phases["read"] += time.perf_counter() - t
                yield batch
                batch = []
                t = time.perf_counter()
        phases["read"] += time.perf_counter() - t
        if batch:
            yield batch

    for file, label in NODE_FILES:
        def node_rows():
            for _, row in read_csv(data_dir, file):
                row["id"] = node_uuid(label, row["num"])
                yield row
        for batch in batches(node_rows()):
            stage(client.merge_nodes, label, batch)
    for file, edge_type, src_label, dst_label in EDGE_FILES:
        def edge_rows():
            for (src, dst), row in read_csv(data_dir, file, skip=2):
                row["src"] = node_uuid(src_label, int(src))
                row["dst"] = node_uuid(dst_label, int(dst))
                yield row
        for batch in batches(edge_rows()):
            stage(client.merge_edges, edge_type, batch)
    rss_staged = resident_bytes()
    t = time.perf_counter()
    client.flush()
    phases["flush"] = time.perf_counter() - t
    total = time.perf_counter() - t_all
    print(json.dumps({"load_seconds": total, "phases": phases, "rows": rows_staged,
                      "rss_before_flush": rss_staged, "rss_at_start": rss_start}))


def run_measured(cmd, env=None):
    """Runs `cmd` with nothing on its standard input, returns (the last line of its output that
    reports the load, as JSON; peak RSS in bytes). The peer's side reports the load first, then
    serves queries until its input ends, then reports its memory."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise SystemExit(f"{cmd[:2]} failed with {p.returncode}")
        out.seek(0)
        lines = [json.loads(line) for line in out.read().decode().strip().splitlines() if line.startswith("{")]
        return next(r for r in reversed(lines) if "load_seconds" in r), usage.ru_maxrss * 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", choices=["velkor", "kuzu"])
    ap.add_argument("--baseline", metavar="PY_DIR",
                    help="also load with the velkor package in this folder (another build's py/)")
    ap.add_argument("--data", help="reuse generated data in this folder")
    ap.add_argument("--child", nargs=2, metavar=("DATA_DIR", "STORE_DIR"))
    a = ap.parse_args()
    if a.child:
        velkor_child(*a.child)
        return

    with tempfile.TemporaryDirectory(prefix="velkor-load-") as tmp:
        data = a.data or os.path.join(tmp, "data")
        if not os.path.exists(os.path.join(data, "meta.json")):
            generate(a.scale, a.seed, data)
        with open(os.path.join(data, "meta.json")) as f:
            counts = json.load(f)["counts"]
        print(", ".join(f"{k} {v}" for k, v in counts.items()), flush=True)
        workload = os.path.join(tmp, "workload.json")
        with open(workload, "w") as f:
            json.dump({"nodes": NODE_FILES, "edges": EDGE_FILES, "queries": []}, f)
        env = dict(os.environ, PYTHONPATH=os.path.join(a.build, "py"))
        engines = [e for e in ("kuzu", "velkor") if a.only in (None, e)]
        if a.baseline:
            engines.append("base")
        results = {e: [] for e in engines}
        for r in range(a.rounds):
            for engine in engines if r % 2 == 0 else engines[::-1]:
                load_before = os.getloadavg()[0]
                if engine == "kuzu":
                    got, rss = run_measured(["node", os.path.join(SOCIAL, "kuzu_side.mjs"), data, workload, "1"])
                else:
                    store = tempfile.mkdtemp(dir=tmp)
                    child_env = dict(env, PYTHONPATH=a.baseline) if engine == "base" else env
                    got, rss = run_measured([sys.executable, os.path.abspath(__file__), "--child", data, store], child_env)
                line = f"round {r} {engine:<7} load {got['load_seconds']:7.2f} s  peak {rss / 2**20:7.0f} MiB  " \
                       f"loadavg {load_before:5.1f}"
                if "phases" in got:
                    line += "  " + " ".join(f"{k} {v:.2f}" for k, v in got["phases"].items())
                    per_row = (got["rss_before_flush"] - got["rss_at_start"]) / got["rows"]
                    line += f"  resident per committed row before the flush {per_row:.0f} B"
                print(line, flush=True)
                results[engine].append((got["load_seconds"], rss))
        best = {e: min(t for t, _ in results[e]) for e in engines}
        print(f"best of {a.rounds}: " + ", ".join(f"{e} {t:.2f} s" for e, t in best.items()))
        if "kuzu" in best:
            print("ratios to kuzu: " + ", ".join(f"{e} {t / best['kuzu']:.2f}" for e, t in best.items() if e != "kuzu"))


if __name__ == "__main__":
    main()
