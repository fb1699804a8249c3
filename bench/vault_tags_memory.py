"""Peak memory of loading one note of many distinct tags, beside the bytes the load stores.

Each size is loaded by a child interpreter into a local-directory store, under an address-space
limit; the peak resident memory comes from wait4, the stored size from the store's directory
after the load (all of it, and the WAL segments alone: the rows; the rest is mostly the manifest
written by each of the load's commits, one every 1,000 writes). The note is one line of `#t<i>` tags separated by blanks (8 MB for 1 M tags).

    PYTHONPATH=build/py /usr/bin/python3 bench/vault_tags_memory.py [--tags 1000000 ...] [--limit-gb 4]

The baseline is a child that imports velkor, opens a client and loads a note with no tags.

Measured on the shared 8-core machine (load average 11-35; peaks are resident sizes, little
affected by load):

| tags | stored (of it WAL) | peak, each text twice, a heap buffer per record | peak now |
|---|---|---|---|
| 0 | 0 | 26 MB | 26 MB |
| 100,000 | 29.7 MB (28.3 MB) | - | 78 MB |
| 1,000,000 | 427 MB (286 MB) | 777 MB | 574 MB |
| 3,000,000 | 2,150 MB (864 MB) | - | 1,767 MB |

What a tag costs now, about 550 bytes: two memtable map entries (160 bytes each, key and value
in place), the Tag node's record (about 65 bytes; the TAGGED records are one shared run), the
text in the note's `tags` property (56) and a view of it (16), and the vault graph's entry (32).
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_memory import run_child  # noqa: E402

CHILD = """
import json, sys, time, velkor
vault, store = sys.argv[1], sys.argv[2]
c = velkor.Client("file://" + store + "?ns=bench")
t = time.monotonic()
try:
    report = c.load_vault(vault)
    out = {"outcome": f"{report['tags_loaded']} tags loaded"}
except BaseException as e:
    out = {"outcome": f"{type(e).__name__}: {str(e)[:90]}"}
out["seconds"] = time.monotonic() - t
print(json.dumps(out))
"""


def write_note(directory, tags):
    os.makedirs(directory)
    with open(os.path.join(directory, "note.md"), "w") as f:
        f.write("# Tags\n\n")
        f.write(" ".join(f"#t{i}" for i in range(tags)))
        f.write("\n")
    return os.path.getsize(os.path.join(directory, "note.md"))


def stored_bytes(directory):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(directory) for f in files)


def run(tags, limit_bytes, timeout):
    with tempfile.TemporaryDirectory() as tmp:
        note = write_note(os.path.join(tmp, "vault"), tags)
        store = os.path.join(tmp, "store")
        os.makedirs(store)

        out, status, usage, _, killed = run_child(["-c", CHILD, os.path.join(tmp, "vault"), store], {},
                                                  limit_bytes, timeout)
        lines = [l for l in out.strip().splitlines() if l.startswith("{")]
        if killed:
            result = {"outcome": f"killed at {timeout} s", "seconds": timeout}
        elif not lines:
            result = {"outcome": f"child died (status {status}): {out.strip()[-90:]}", "seconds": 0}
        else:
            result = json.loads(lines[-1])
        wal = sum(stored_bytes(os.path.join(store, ns, "wal")) for ns in os.listdir(store)
                  if os.path.isdir(os.path.join(store, ns, "wal")))
        return note, stored_bytes(store), wal, usage.ru_maxrss * 1024, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tags", type=int, nargs="*", default=[0, 100_000, 1_000_000])
    ap.add_argument("--limit-gb", type=float, default=4)
    ap.add_argument("--timeout", type=float, default=600)
    a = ap.parse_args()
    print("| tags | note | stored | of it WAL | peak RSS | peak / stored | load time | outcome |")
    print("|---|---|---|---|---|---|---|---|")
    for tags in a.tags:
        note, stored, wal, peak, r = run(tags, int(a.limit_gb * (1 << 30)), a.timeout)
        ratio = f"{peak / stored:.1f}" if stored else "-"
        print(f"| {tags:,} | {note / 1e6:.1f} MB | {stored / 1e6:.1f} MB | {wal / 1e6:.1f} MB | {peak / 1e6:,.0f} MB | "
              f"{ratio} | {r['seconds']:.1f} s | {r['outcome']} |", flush=True)


if __name__ == "__main__":
    main()
