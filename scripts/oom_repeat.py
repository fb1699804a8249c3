"""Runs the child script of test_running_out_of_memory_raises_memory_error many times, several at
once, and counts the runs that died (a non-zero status or a wrong output) and those that hung
(still running at the time limit). An allocation failure must be raised as MemoryError whichever
thread meets it, so the expected figure is 0 deaths and 0 hangs; a race shows only in some runs,
and more often on a busy machine.

    PYTHONPATH=build/py python3 scripts/oom_repeat.py [--runs 400] [--parallel 8] [--timeout 120]
        [--busy N] [--keep DIR [--stacks]] [--wrap 'gdb -batch ... --args']

--busy N keeps N processes spinning on the CPU for as long as the runs last (they stop with
the script). --keep DIR writes the stdout and stderr of every failed run there. --wrap runs each
child under a command (a debugger, say) given as one shell-quoted string. --stacks adds to a hung
run's output the stacks of its threads, taken with gdb before it is ended.
"""
import argparse
import ast
import os
import pathlib
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEST_FILE = ROOT / "py" / "tests" / "test_cypher.py"
EXPECTED = [
    "cypher MemoryError velkor: out of memory",
    "acypher MemoryError velkor: out of memory",
    "after {'y': 2}",
]


def child_script():
    """The test's own script, read from its module without importing it (which needs pytest)."""
    tree = ast.parse(TEST_FILE.read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "_OUT_OF_MEMORY_SCRIPT" for t in node.targets):
            return ast.literal_eval(node.value)
    sys.exit(f"no _OUT_OF_MEMORY_SCRIPT in {TEST_FILE}")


def spin(seconds):
    """A CPU-bound process that ends by itself after `seconds`."""
    code = f"import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end: pass\n"
    return subprocess.Popen([sys.executable, "-c", code])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=400)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--busy", type=int, default=0, help="CPU-spinning processes to run alongside")
    ap.add_argument("--keep", type=pathlib.Path, help="folder for the output of failed runs")
    ap.add_argument("--wrap", default="", help="a command to run each child under")
    ap.add_argument("--stacks", action="store_true", help="with --keep: the stacks of a hung run's threads (gdb)")
    args = ap.parse_args()

    script = child_script()
    # As the test sets it: neither the value cap nor the memory budget stops the query first.
    env = dict(os.environ, VELKOR_MAX_LIST_ELEMENTS=str(10**15), VELKOR_MAX_QUERY_MEMORY=str(10**18))
    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)

    def one(i):
        p = subprocess.Popen(shlex.split(args.wrap) + [sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
        try:
            out, err = p.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            stacks = ""
            if args.stacks:
                with open(f"/proc/{p.pid}/status") as f:
                    stacks = f.read()
                with open(f"/proc/{p.pid}/maps") as f:
                    stacks += f.read()
                stacks += subprocess.run(["gdb", "-q", "-batch", "-p", str(p.pid), "-ex", "thread apply all bt 40"],
                                         capture_output=True, text=True).stdout
            p.kill()
            out, err = p.communicate()
            return i, "hang", out, err + stacks
        lines = out.splitlines()
        if args.wrap:  # the wrapper's own lines left out
            lines = [line for line in lines if line.split(" ")[0] in {e.split(" ")[0] for e in EXPECTED}]
        ok = p.returncode == 0 and lines == EXPECTED
        return i, "ok" if ok else f"died (status {p.returncode})", out, err

    # Enough spinning time for every run; the spinners are ended when the runs are.
    spinners = [spin(args.runs * args.timeout) for _ in range(args.busy)]
    counts = {}
    loads = []
    start = time.monotonic()
    try:
        with ThreadPoolExecutor(args.parallel) as pool:
            for n, (i, outcome, out, err) in enumerate(pool.map(one, range(args.runs)), 1):
                kind = outcome.split(" ")[0]
                counts[kind] = counts.get(kind, 0) + 1
                if kind != "ok":
                    last = [line for line in err.splitlines() if line.strip()][-1:] if outcome != "hang" else []
                    print(f"run {i}: {outcome}: {last[0] if last else ''}", flush=True)
                    if args.keep:
                        (args.keep / f"run{i}.out").write_text(out)
                        (args.keep / f"run{i}.err").write_text(err)
                if n % max(1, args.parallel) == 0:
                    loads.append(os.getloadavg()[0])
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    elapsed = time.monotonic() - start
    mean_load = sum(loads) / len(loads) if loads else os.getloadavg()[0]
    print(f"{args.runs} runs, {args.parallel} at a time, {args.busy} spinners: {counts.get('ok', 0)} ok, "
          f"{counts.get('died', 0)} died, {counts.get('hang', 0)} hung; {elapsed:.0f} s, "
          f"1-minute load average {mean_load:.1f} (mean), {max(loads, default=mean_load):.1f} (max)")
    return 0 if counts.get("ok", 0) == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
