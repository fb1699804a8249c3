"""Large values and damaged node tables, through the public API on file://.

A value the staging accepts is flushed into a table its readers accept, and reads back after a
reopen by lookup, scan and Cypher; a value too large to store is refused when it is staged. A large
value, or a node with thousands of property names, is not carried into every later manifest. A bit
flipped in a flushed node table's pages is an error, never a different answer.

The large-value run happens in a child process, so that its memory (some GB at peak) is returned
at once and the child's peak resident size can be read.
"""
import json
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

import velkor

from conftest import new_id

LARGE_RUN = textwrap.dedent(r"""
    import hashlib, json, os, resource, sys, time
    import velkor

    root, limit = sys.argv[1], int(sys.argv[2])
    uri = f"file://{root}?ns=big"
    ids = json.loads(sys.argv[3])
    out = {}
    started = time.monotonic()

    def digest(v):
        return hashlib.sha256(v if isinstance(v, bytes) else v.encode()).hexdigest()

    c = velkor.Client(uri)
    # One byte more than a record may hold (the record adds its own JSON around the text).
    try:
        c.upsert_node("V", ids["huge"], {"t": "h" * limit})
        out["huge"] = "staged"
    except RuntimeError as e:
        out["huge"] = str(e)
    for i, small in enumerate(ids["small"]):
        c.upsert_node("V", small, {"x": i})
    blob = os.urandom(80_000_000)
    out["blob"] = digest(blob)
    c.upsert_node("V", ids["blob"], {"b": blob, "x": 100})
    del blob
    # Random letters and spaces: 300 MB of text that does not compress away.
    letters = (bytes(range(97, 123)) * 10)[:252] + b"    "
    text = os.urandom(300_000_000).translate(letters).decode("ascii")
    out["text"] = digest(text)
    c.upsert_node("V", ids["text"], {"t": text, "x": 101})
    del text
    c.commit()
    c.flush()
    out["flushed"] = True
    del c

    c = velkor.Client(uri)
    looked = {}
    for key in ("small", "blob", "text"):
        for node_id in ids[key] if key == "small" else [ids[key]]:
            n = c.lookup_node("V", node_id)
            p = n["properties"]
            looked[node_id] = {k: (digest(v) if k in ("b", "t") else v) for k, v in p.items()}
    out["lookup"] = looked
    out["huge_lookup"] = c.lookup_node("V", ids["huge"])
    scanned = {}
    for n in c.scan_label("V"):
        scanned[n["id"]] = {k: (digest(v) if k in ("b", "t") else v) for k, v in n["properties"].items()}
    out["scan"] = scanned
    rows = c.cypher("MATCH (n:V) RETURN n.x AS x, n.b AS b, n.t AS t ORDER BY x").rows()
    out["cypher"] = [{k: (digest(v) if k in ("b", "t") and v is not None else v) for k, v in r.items()} for r in rows]
    del rows
    out["seconds"] = round(time.monotonic() - started, 1)
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(json.dumps(out))
""")

# The largest write record a node may have (nodes::kMaxRecordBytes).
MAX_RECORD_BYTES = 512 << 20


def test_large_values_flush_and_read_back_after_reopen(tmp_path):
    ids = {"small": [str(uuid.uuid4()) for _ in range(5)], "blob": str(uuid.uuid4()),
           "text": str(uuid.uuid4()), "huge": str(uuid.uuid4())}
    run = subprocess.run([sys.executable, "-c", LARGE_RUN, str(tmp_path), str(MAX_RECORD_BYTES), json.dumps(ids)],
                         capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout)
    print(f"large values: {out['seconds']} s, peak {out['peak_mib']} MiB")

    assert out["huge"].startswith("velkor storage error: ")
    assert "is too large to store: a node or edge record may take at most 536870912 bytes" in out["huge"]
    assert out["huge_lookup"] is None

    want = {node_id: {"x": i} for i, node_id in enumerate(ids["small"])}
    want[ids["blob"]] = {"b": out["blob"], "x": 100}
    want[ids["text"]] = {"t": out["text"], "x": 101}
    assert out["lookup"] == want
    assert out["scan"] == want
    assert out["cypher"] == (
        [{"x": i, "b": None, "t": None} for i in range(len(ids["small"]))]
        + [{"x": 100, "b": out["blob"], "t": None}, {"x": 101, "b": None, "t": out["text"]}])


def _newest_body(root):
    bodies = sorted((root / "big" / "manifest").glob("v*.json"))
    return bodies[-1].stat().st_size


# Text, and bytes made only of 0xFF (whose statistics have no short upper bound).
@pytest.mark.parametrize("value", ["x" * (50 << 20), b"\xff" * (50 << 20)], ids=["text", "bytes"])
def test_commit_after_a_large_value_writes_a_small_manifest(tmp_path, value):
    c = velkor.Client(f"file://{tmp_path}?ns=big")
    c.upsert_node("P", new_id(), {"x": "small"})
    c.commit()
    before = _newest_body(tmp_path)
    big = new_id()
    c.upsert_node("P", big, {"x": value})
    c.commit()
    c.flush()
    c.upsert_node("P", new_id(), {"x": "small"})
    c.commit()
    after = _newest_body(tmp_path)
    # Same order of size: the table's descriptor and statistics, not the value.
    assert after < before + 64 * 1024, (before, after)
    if isinstance(value, str):
        # The table still answers for the value its statistics only bound.
        assert velkor.Client(f"file://{tmp_path}?ns=big").cypher(
            "MATCH (n:P) WHERE n.x = $v RETURN count(n) AS c", {"v": value}
        ).first()["c"] == 1


def test_commit_after_a_node_with_many_properties_writes_a_small_manifest(tmp_path):
    """Thousands of property names on one node: later commits do not carry a statistic for each."""
    c = velkor.Client(f"file://{tmp_path}?ns=big")
    c.upsert_node("P", new_id(), {"x": 1})
    c.commit()
    before = _newest_body(tmp_path)
    c.upsert_node("P", new_id(), {f"p{i}": i for i in range(3000)})
    c.commit()
    c.flush()
    c.upsert_node("P", new_id(), {"x": 2})
    c.commit()
    after = _newest_body(tmp_path)
    # One sketch is about 2 KB of manifest text: a few hundred KB for the label's kept
    # statistics, where one statistic per name would take some 6 MB.
    assert after < before + 512 * 1024, (before, after)
    # Properties left without statistics are still found.
    reopened = velkor.Client(f"file://{tmp_path}?ns=big")
    assert reopened.cypher("MATCH (n:P) WHERE n.p2999 = 2999 RETURN count(n) AS c").first()["c"] == 1


def node_tables(root):
    return sorted(Path(root).rglob("*-nodes.parquet"))


def test_flipped_bits_in_a_flushed_node_table_are_errors(tmp_path):
    """Bits flipped across the pages of a node table: every read fails or answers as before."""
    uri = f"file://{tmp_path}?ns=flip"
    c = velkor.Client(uri)
    ids = [str(uuid.UUID(int=i * 7919 + 1)) for i in range(300)]
    for i, node_id in enumerate(ids):
        c.upsert_node("N", node_id, {"i": i, "s": f"value {i} " * (i % 7), "f": i / 3})
    c.commit()
    c.flush()
    [table] = node_tables(tmp_path)
    good = table.read_bytes()

    def answers():
        r = velkor.Client(uri)
        return (r.lookup_node("N", ids[123]), sorted((n["id"], n["properties"]["i"]) for n in r.scan_label("N")),
                r.cypher("MATCH (n:N) RETURN sum(n.i) AS s, count(*) AS c").rows())

    expected = answers()
    # Offsets through the data pages (the footer, metadata without a checksum of its own, lies
    # after them); the file starts with the 4-byte magic.
    footer = int.from_bytes(good[-8:-4], "little") + 8
    data_end = len(good) - footer
    offsets = sorted({4 + (data_end - 4) * k // 24 for k in range(24)} | {data_end - 1})
    errors = 0
    for offset in offsets:
        for bit in (0x01, 0x10, 0x80):
            damaged = bytearray(good)
            damaged[offset] ^= bit
            table.write_bytes(bytes(damaged))
            try:
                got = answers()
            except RuntimeError as e:
                errors += 1
                assert "velkor storage error" in str(e)
                continue
            assert got == expected, f"bit {bit:#x} at {offset} changed the answer"
    table.write_bytes(good)
    assert answers() == expected
    assert errors >= len(offsets), "flips in pages should be caught"
