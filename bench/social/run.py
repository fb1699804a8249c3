"""`make bench-peers`: velkor against Kùzu on the same social network, side by side.

Generates the network (bench/social/generate.py), loads it into both engines, runs the
workload (bench/social/queries.py) on Kùzu and on velkor's two read paths (the walker; the
factorised executor with the multiway join), checks that every answer agrees with the peer's
(sorted where the query leaves the order free), and prints a table of load times and median
query times with the ratio velkor / peer. Exits non-zero when an answer disagrees.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from generate import EDGE_FILES, NODE_FILES, generate  # noqa: E402
from queries import QUERIES, bind  # noqa: E402

MODES = {
    "walker": {"VELKOR_FACTORIZE": "0", "VELKOR_WCOJ": "0"},
    "factorised+wcoj": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"},
}


def workload(params, peer):
    return {
        "nodes": NODE_FILES,
        "edges": EDGE_FILES,
        "queries": [{"name": q["name"], "text": q.get("peer", q["text"]) if peer else q["text"],
                     "params": bind(q, params)} for q in QUERIES],
    }


def run_json(cmd, env=None):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def canonical(rows, ordered):
    rows = [[round(v, 9) if isinstance(v, float) else v for v in r] for r in rows or []]
    return rows if ordered else sorted(rows, key=json.dumps)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="velkor-social-") as tmp:
        data = os.path.join(tmp, "data")
        meta = generate(a.scale, a.seed, data)
        print(f"scale {a.scale}: " + ", ".join(f"{k} {v}" for k, v in meta["counts"].items()), flush=True)
        paths = {}
        for side in ("peer", "velkor"):
            paths[side] = os.path.join(tmp, f"workload_{side}.json")
            with open(paths[side], "w") as f:
                json.dump(workload(meta["params"], side == "peer"), f)

        results = {"kuzu": run_json(["node", os.path.join(HERE, "kuzu_side.mjs"), data, paths["peer"], str(a.repeat)])}
        env = dict(os.environ, PYTHONPATH=os.path.join(a.build, "py"))
        for i, (mode, switches) in enumerate(MODES.items()):
            store = os.path.join(tmp, f"store{i}")
            os.makedirs(store)
            results[mode] = run_json([sys.executable, os.path.join(HERE, "velkor_side.py"), data,
                                      paths["velkor"], str(a.repeat), store], dict(env, **switches))

    peer = results["kuzu"]
    disagreements = 0
    header = f"{'query':<20}{'kuzu ms':>10}" + "".join(f"{m + ' ms':>22}{'ratio':>8}" for m in MODES)
    print(header)
    print("-" * len(header))
    line = f"{'load (s)':<20}{peer['load_seconds']:>10.2f}"
    for m in MODES:
        s = results[m]["load_seconds"]
        line += f"{s:>22.2f}{s / peer['load_seconds']:>8.1f}"
    print(line)
    for q in QUERIES:
        name = q["name"]
        expected = canonical(peer["results"][name]["rows"], q["ordered"])
        pm = statistics.median(peer["results"][name]["times"]) * 1e3
        line = f"{name:<20}{pm:>10.2f}"
        for m in MODES:
            r = results[m]["results"][name]
            if r.get("error"):
                line += f"{'error':>22}{'':>8}"
                disagreements += 1
                print(f"  {m} {name}: {r['error']}", file=sys.stderr)
                continue
            ok = canonical(r["rows"], q["ordered"]) == expected
            disagreements += not ok
            vm = statistics.median(r["times"]) * 1e3
            line += f"{vm:>21.2f}{'' if ok else '!'}{vm / pm:>8.1f}"
        print(line)
    if disagreements:
        print(f"{disagreements} answers differ from the peer's (marked ! or error)")
        sys.exit(1)
    print("every answer agrees with the peer's")


if __name__ == "__main__":
    main()
