#!/usr/bin/env python3
"""Runs the executors' differential check (py/tests/differential.py) over many seeds: every
executor's answer to random read queries against the row path's answer to the query's twin.

    PYTHONPATH=build/py /usr/bin/python3 scripts/differential.py --seeds 2000 [--start 100] [--large]

With --oracle it runs the model check (py/tests/oracle.py) instead: every executor's answers, in
every storage state (a file store, reopened at the end), against a model of the graph evaluated
by brute force in Python, and writes through every kind of binding (SET, REMOVE, label changes,
MERGE) against the model's graph afterwards.

    PYTHONPATH=build/py /usr/bin/python3 scripts/differential.py --oracle --seeds 500 [--start 40]

Prints the first disagreement of each failing seed (every one, known ones too, with --all) and
exits 1 when a disagreement outside the known fault categories (--known, or DIFFTEST_KNOWN) was
found; the model check knows no categories: each of its disagreements fails."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py", "tests"))

import differential  # noqa: E402
import oracle  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--start", type=int, default=0, help="first seed (default 0)")
    p.add_argument("--seeds", type=int, default=1000, help="how many seeds (default 1000)")
    p.add_argument("--known", default=os.environ.get("DIFFTEST_KNOWN", ""),
                   help="comma-separated fault categories reported without failing: "
                        + ", ".join(differential.KNOWN_CATEGORIES))
    p.add_argument("--large", action="store_true", help="graphs of a thousand nodes and more")
    p.add_argument("--oracle", action="store_true",
                   help="check against the model of the graph instead of the row path's twins "
                        "(--large does not apply; every disagreement fails)")
    p.add_argument("--all", action="store_true",
                   help="print every disagreement, known ones included, not a failing seed's first")
    args = p.parse_args()
    known = {c.strip() for c in args.known.split(",") if c.strip()}
    unknown = known - set(differential.KNOWN_CATEGORIES)
    if unknown:
        p.error(f"unknown categories: {', '.join(sorted(unknown))}")
    if args.oracle and args.large:
        p.error("--oracle makes small graphs only: drop --large")
    started = time.monotonic()
    failing, known_seeds = [], []
    for seed in range(args.start, args.start + args.seeds):
        if args.oracle:
            found = oracle.check_seed(seed)
        else:
            found = differential.check_seed(seed, known=known, large=args.large)
        if not found:
            continue
        (known_seeds if all(m.known for m in found) else failing).append(seed)
        for m in found if args.all else [m for m in found if not m.known][:1]:
            print(m.report, end="\n\n", flush=True)
    print(f"{args.seeds} seeds from {args.start} in {time.monotonic() - started:.1f} s: "
          f"{len(failing)} failing{f', {len(known_seeds)} with known faults only' if known else ''}"
          + (f" (failing: {' '.join(map(str, failing[:20]))}{' ...' if len(failing) > 20 else ''})" if failing else ""))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
