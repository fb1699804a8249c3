"""Peak resident memory of one large value through the Python API, phase by phase.

Each case runs in a child interpreter on a file:// namespace of its own: the value is made, then
written (upsert_node), committed, flushed, and read back (lookup_node) by a fresh client after a
reopen. Before each phase the child resets its peak resident size (/proc/self/clear_refs "5") and
reads VmHWM after it, so every phase gets its own peak. Two figures per phase:

  above start  the phase's peak above the child's resident size once velkor was imported and
               before the value was made (what the process costs at that moment);
  added        the phase's peak above the resident size when the phase began (what the phase
               itself costs, the value and whatever the caller holds left out).

The goal is a peak of at most 4x the value's size on every phase ("stored" is the value's own
size for the large values, and the write record's size in the log for the many-property node).
Two more goals are printed: for a large value a node table at most the value's record (its
encoded form, as the log holds it) plus a few KB, and for the bytes value flush and read peaks
of at most 3x that record.
Cases run one after another, never side by side (the largest ones used to peak above 3 GiB).
Run against a build:

    PYTHONPATH=build/py /usr/bin/python3 bench/large_values_memory.py [CASE ...] [--mb N]

CASE is one of: bytes, text, properties (default: all)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, uuid
import velkor

case, size, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
KIB = 1024

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * KIB
    raise KeyError(field)

def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False

resettable = reset_peak()
start = status("VmRSS")
phases = []

def phase(name, fn):
    reset_peak()
    before = status("VmRSS")
    result = fn()
    peak = status("VmHWM")
    phases.append({"phase": name, "above_start": peak - start, "added": peak - before})
    return result

uri = f"file://{root}?ns=big"
node = str(uuid.uuid4())
def make():
    if case == "bytes":
        return {"v": os.urandom(size)}
    if case == "text":
        letters = (bytes(range(97, 123)) * 10)[:252] + b"    "
        return {"v": os.urandom(size).translate(letters).decode("ascii")}
    return {f"p{i}": i * 7919 for i in range(size)}

props = phase("make", make)
c = velkor.Client(uri)
phase("write", lambda: c.upsert_node("V", node, props))
del props
phase("commit", c.commit)
def largest(suffix):
    return max((os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(root, "big")) for f in fs
                if f.endswith(suffix)), default=0)
wal = largest(".wal")
phase("flush", c.flush)
del c
table, manifest = largest(".parquet"), largest(".json")
def read():
    c = velkor.Client(uri)
    got = c.lookup_node("V", node)
    return len(got["properties"])
count = phase("read", read)
print(json.dumps({"case": case, "size": size, "record": wal, "table": table, "manifest": manifest, "resettable": resettable, "count": count, "phases": phases}))
"""

MIB = 1 << 20


def run(case, size):
    with tempfile.TemporaryDirectory() as root:
        child = subprocess.run([sys.executable, "-c", CHILD, case, str(size), root], capture_output=True, text=True)
        if child.returncode != 0:
            raise SystemExit(f"{case}: child failed\n{child.stderr[-3000:]}")
        return json.loads(child.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", default=["bytes", "text", "properties"])
    parser.add_argument("--mb", type=int, default=100, help="size of the bytes and text values in MB")
    parser.add_argument("--properties", type=int, default=100_000, help="integer properties of the one node")
    args = parser.parse_args()
    for case in args.cases:
        size = args.properties if case == "properties" else args.mb * 1_000_000
        out = run(case, size)
        # The value's own size for bytes and text; the write record in the log for properties.
        stored = out["record"] if case == "properties" else size
        if not out["resettable"]:
            print("note: /proc/self/clear_refs is not writable here; each peak is the highest so far")
        print(f"{case}: {size:,} {'properties' if case == 'properties' else 'bytes'}, stored {stored / MIB:,.1f} MiB "
              f"(log segment {out['record'] / MIB:,.1f} MiB, node table {out['table'] / MIB:,.1f} MiB, "
              f"manifest {out['manifest'] / MIB:,.1f} MiB), read back {out['count']} properties")
        print(f"  {'phase':8} {'above start MiB':>16} {'x stored':>9} {'added MiB':>10} {'x stored':>9}")
        for p in out["phases"]:
            print(f"  {p['phase']:8} {p['above_start'] / MIB:16,.1f} {p['above_start'] / stored:9.1f} "
                  f"{p['added'] / MIB:10,.1f} {p['added'] / stored:9.1f}")
        path = [p for p in out["phases"] if p["phase"] != "make"]
        worst = max(path, key=lambda p: p["above_start"])
        print(f"  peak above start on the path: {worst['above_start'] / MIB:,.1f} MiB "
              f"({worst['above_start'] / stored:.1f}x stored, in {worst['phase']}); goal 4x")
        if case != "properties":
            record = out["record"]
            print(f"  node table {out['table'] / MIB:,.1f} MiB, {(out['table'] - record) / 1024:+,.0f} KiB beside the "
                  f"record; goal at most the record plus a few KB")
            for p in (p for p in path if case == "bytes" and p["phase"] in ("flush", "read")):
                print(f"  {p['phase']} peak above start {p['above_start'] / record:.1f}x the record; goal 3x")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
