"""`make bench-peers`: velkor against Kùzu on the same social network, side by side.

Generates the network (bench/social/generate.py) and starts one long-lived process per engine:
Kùzu, and velkor's two read paths (the walker; the factorised executor with the multiway join).
Each loads the data once, one after another so the loads do not compete. Then the engines are
interleaved: in every round each query of the workload runs once on each engine in turn, and
the order of the engines rotates from round to round. The workload is the interactive reads of
bench/social/queries.py (`--workload social`, the default) or the whole-graph shapes of
bench/social/shapes.py (`--workload shapes`), on the same data and stores. A busy machine
then slows every engine alike, so the ratios hold even when the absolute times do not.

After the warm rounds, each query also runs first on a freshly opened store: per query, every
engine starts a new process that opens the loaded store (no load) and runs that query once,
engines in turn with their order rotating from query to query. The "first" columns show those
times with the open apart; the "open" line shows the median of each engine's opens, timed the
same way on every side: from the call that opens the store to the answer of a trivial query
(Kùzu's package would otherwise open its database inside the first query). The first runs are
compared both ways: "ratio" with the opens apart, "+open" with each run's own open added to it.
`--keep DIR` keeps the generated data and every engine's store there and reuses them on a later
run with the same scale and seed.

Every answer is checked against the peer's (sorted where the query leaves the order free). The
table shows load times, median query times with the ratio velkor / peer, and the peak resident
memory of each engine's process (load and queries); the load average is printed at the start
and the end. Exits non-zero when an answer disagrees.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from generate import EDGE_FILES, NODE_FILES, generate, shape_params  # noqa: E402
from queries import QUERIES, bind  # noqa: E402
from shapes import SHAPES  # noqa: E402

WORKLOADS = {"social": QUERIES, "shapes": SHAPES}

PEER = "kuzu"
MODES = {
    "walker": {"VELKOR_FACTORIZE": "0", "VELKOR_WCOJ": "0"},
    "factorised+wcoj": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"},
}


def workload(queries, params, peer):
    return {
        "nodes": NODE_FILES,
        "edges": EDGE_FILES,
        "queries": [{"name": q["name"], "text": q.get("peer", q["text"]) if peer else q["text"],
                     "params": bind(q, params)} for q in queries],
    }


class Engine:
    """One engine's process, spoken to in JSON lines (protocol: bench/social/velkor_side.py)."""

    def __init__(self, name, cmd, env=None):
        self.name = name
        self.cmd, self.env = cmd, env
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        ready = self.receive()
        if not ready.get("ready"):
            raise RuntimeError(f"{name} did not start: {ready}")
        self.load_seconds = ready["load_seconds"]
        self.open_seconds = ready["open_seconds"]
        self.maxrss_kib = None

    def fresh(self):
        """A new process of this engine on the same (loaded) store."""
        return Engine(self.name, self.cmd, self.env)

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name} ended early (exit status {self.proc.wait()})")
        return json.loads(line)

    def request(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        return self.receive()

    def close(self):
        if self.proc.poll() is None:
            self.maxrss_kib = self.request({"quit": True}).get("maxrss_kib")
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def canonical(rows, ordered):
    rows = [[round(v, 9) if isinstance(v, float) else v for v in r] for r in rows or []]
    return rows if ordered else sorted(rows, key=json.dumps)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def interleave(queries, engines, repeat):
    """times[engine][query]: the seconds of each run; first[engine][query]: the first answer."""
    times = {e.name: {q["name"]: [] for q in queries} for e in engines}
    first = {e.name: {} for e in engines}
    for r in range(repeat):
        order = engines[r % len(engines):] + engines[:r % len(engines)]
        for i, q in enumerate(queries):
            for e in order:
                if first[e.name].get(q["name"], {}).get("error"):
                    continue  # a query that failed once is not run again on that engine
                answer = e.request({"run": i, "rows": r == 0})
                if r == 0:
                    first[e.name][q["name"]] = answer
                if not answer.get("error"):
                    times[e.name][q["name"]].append(answer["seconds"])
    return times, first


def first_runs(queries, engines):
    """first[engine][query]: the seconds of the query's run on a freshly opened store, one new
    process per engine and query, engines in turn with the order rotating per query;
    opens[engine][query]: the seconds of the open in that process."""
    first = {e.name: {} for e in engines}
    opens = {e.name: {} for e in engines}
    for i, q in enumerate(queries):
        order = engines[i % len(engines):] + engines[:i % len(engines)]
        for e in order:
            f = e.fresh()
            try:
                answer = f.request({"run": i, "rows": False})
            finally:
                f.close()
            opens[e.name][q["name"]] = f.open_seconds
            if answer.get("error"):
                print(f"  first run of {q['name']} on {e.name}: {answer['error']}", file=sys.stderr)
            else:
                first[e.name][q["name"]] = answer["seconds"]
    return first, opens


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--keep", metavar="DIR", help="keep the data and the stores in DIR and reuse them")
    ap.add_argument("--workload", choices=sorted(WORKLOADS), default="social",
                    help="the interactive reads (queries.py) or the whole-graph shapes (shapes.py)")
    a = ap.parse_args()
    queries = WORKLOADS[a.workload]

    print(f"load average at start: {load_average()}", flush=True)
    engines = []
    with tempfile.TemporaryDirectory(prefix="velkor-social-") as scratch:
        tmp = scratch
        if a.keep:
            tmp = os.path.join(os.path.abspath(a.keep), f"scale{a.scale}-seed{a.seed}")
            stamp = os.path.join(tmp, "complete")
            if not os.path.exists(stamp):
                shutil.rmtree(tmp, ignore_errors=True)
            os.makedirs(tmp, exist_ok=True)
        data = os.path.join(tmp, "data")
        if a.keep and os.path.exists(stamp):
            with open(os.path.join(data, "meta.json")) as f:
                meta = json.load(f)
            meta["params"] = {**shape_params(a.scale), **meta["params"]}
        else:
            meta = generate(a.scale, a.seed, data)
        print(f"scale {a.scale}: " + ", ".join(f"{k} {v}" for k, v in meta["counts"].items()), flush=True)
        paths = {}
        for side in ("peer", "velkor"):
            paths[side] = os.path.join(tmp, f"workload_{side}.json")
            with open(paths[side], "w") as f:
                json.dump(workload(queries, meta["params"], side == "peer"), f)
        try:
            peer_db = os.path.join(tmp, "peer")
            os.makedirs(peer_db, exist_ok=True)
            engines.append(Engine(PEER, ["node", os.path.join(HERE, "kuzu_side.mjs"), data, paths["peer"], peer_db]))
            env = dict(os.environ, PYTHONPATH=os.path.join(a.build, "py"))
            for i, (mode, switches) in enumerate(MODES.items()):
                store = os.path.join(tmp, f"store{i}")
                os.makedirs(store, exist_ok=True)
                engines.append(Engine(mode, [sys.executable, os.path.join(HERE, "velkor_side.py"), data,
                                             paths["velkor"], store], dict(env, **switches)))
            if a.keep:
                with open(stamp, "w") as f:
                    f.write("loaded\n")
            times, first = interleave(queries, engines, a.repeat)
        finally:
            for e in engines:
                e.close()
        # After the warm rounds, with every long-lived process ended: an engine may hold a lock
        # on its store while it runs.
        cold, opens = first_runs(queries, engines)

    load = {e.name: e.load_seconds for e in engines}
    disagreements = 0
    header = (f"{'query':<20}{PEER + ' ms':>10}" + "".join(f"{m + ' ms':>22}{'ratio':>8}" for m in MODES)
              + f"{'first ' + PEER:>14}" + "".join(f"{'first ' + m:>24}{'ratio':>8}{'+open':>8}" for m in MODES))
    print(header)
    print("-" * len(header))
    if load[PEER]:
        line = f"{'load (s)':<20}{load[PEER]:>10.2f}"
        for m in MODES:
            line += f"{load[m]:>22.2f}{load[m] / load[PEER]:>8.1f}"
        print(line)
    else:
        print(f"{'load (s)':<20}{'kept':>10}")
    open_ms = {e.name: statistics.median(opens[e.name].values()) * 1e3 for e in engines}
    line = f"{'open (ms)':<20}{'':>10}" + "".join(f"{'':>30}" for m in MODES) + f"{open_ms[PEER]:>14.1f}"
    for m in MODES:
        line += f"{open_ms[m]:>24.1f}{open_ms[m] / open_ms[PEER]:>8.1f}{'':>8}"
    print(line)
    # Over the queries every engine ran first, so that the totals count the same work.
    cold_total = {e.name: 0.0 for e in engines}
    opened_total = {e.name: 0.0 for e in engines}
    for q in queries:
        name = q["name"]
        peer = first[PEER][name]
        if peer.get("error"):
            print(f"{name:<20}{'error':>10}")
            print(f"  {PEER} {name}: {peer['error']}", file=sys.stderr)
            disagreements += 1
            continue
        expected = canonical(peer["rows"], q["ordered"])
        pm = statistics.median(times[PEER][name]) * 1e3
        line = f"{name:<20}{pm:>10.2f}"
        for m in MODES:
            r = first[m][name]
            if r.get("error"):
                line += f"{'error':>22}{'':>8}"
                disagreements += 1
                print(f"  {m} {name}: {r['error']}", file=sys.stderr)
                continue
            ok = canonical(r["rows"], q["ordered"]) == expected
            disagreements += not ok
            vm = statistics.median(times[m][name]) * 1e3
            line += f"{vm:>21.2f}{'' if ok else '!'}{vm / pm:>8.1f}"
        pc = cold[PEER].get(name)
        line += f"{pc * 1e3:>14.1f}" if pc is not None else f"{'error':>14}"
        po = opens[PEER][name]
        for m in MODES:
            vc, vo = cold[m].get(name), opens[m][name]
            if vc is None or pc is None:
                line += f"{'error':>24}{'':>16}"
                continue
            line += f"{vc * 1e3:>24.1f}{vc / pc:>8.1f}{(vo + vc) / (po + pc):>8.1f}"
        if all(name in cold[e.name] for e in engines):
            for e in engines:
                cold_total[e.name] += cold[e.name][name]
                opened_total[e.name] += opens[e.name][name] + cold[e.name][name]
        print(line)
    line = f"{'first, all (ms)':<20}{'':>10}" + "".join(f"{'':>30}" for m in MODES)
    line += f"{cold_total[PEER] * 1e3:>14.1f}"
    for m in MODES:
        line += (f"{cold_total[m] * 1e3:>24.1f}{cold_total[m] / cold_total[PEER]:>8.1f}"
                 f"{opened_total[m] / opened_total[PEER]:>8.1f}")
    print(line)
    rss = {e.name: e.maxrss_kib for e in engines}
    line = f"{'peak RSS (MiB)':<20}{rss[PEER] / 1024:>10.0f}"
    for m in MODES:
        line += f"{rss[m] / 1024:>22.0f}{rss[m] / rss[PEER]:>8.1f}"
    print(line)
    print(f"load average at end: {load_average()}")
    print(f"{a.repeat} rounds; each query ran on each engine in turn, the engines' order rotating per round;"
          " first runs: one fresh process and open per engine and query, compared with the opens"
          " apart (ratio) and with each run's open added (+open)")
    if disagreements:
        print(f"{disagreements} answers differ from the peer's (marked ! or error)")
        sys.exit(1)
    print("every answer agrees with the peer's")


if __name__ == "__main__":
    main()
