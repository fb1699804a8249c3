"""Parquet files and Arrow IPC streams against independent peers (tools/peers).

The C++ side is parquet_interop_tool (writes sample files, dumps what our reader sees); the
peers run through tests/interop/peers.mjs. Values are compared after normalising both sides
by the Arrow type our reader reports.
"""
import datetime
import json
import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VELKOR_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "platform" / "parquet_interop_tool"
PEERS = ROOT / "tests" / "interop" / "peers.mjs"

pytestmark = pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")


@pytest.fixture(scope="module", autouse=True)
def prerequisites():
    assert TOOL.exists(), f"build the project first: {TOOL} is missing"
    assert (ROOT / "tools" / "peers" / "node_modules").exists(), "run `make setup-test` to install the npm peers"
    assert shutil.which("zstd"), "the zstd command is needed by the peers for ZSTD pages"


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout) if out.stdout.strip() else None


def peer(*args):
    out = subprocess.run(["node", str(PEERS), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", float(v)))[0]


def child_type(t):
    m = re.match(r"(?:fixed_size_)?list<\w+: ([^>]*?)(?: not null)?>", t)
    return m.group(1) if m else None


def norm(v, t):
    """A value as our dump writes it for Arrow type text `t`, from any peer's JSON form."""
    if v is None:
        return None
    inner = child_type(t)
    if inner is not None:
        return [norm(x, inner) for x in v]
    if t == "bool":
        return bool(v)
    if t == "float":
        return f32(v)
    if t == "double":
        return float(v)
    if t in ("string", "large_string"):
        return str(v)
    if t == "binary" or t.startswith("fixed_size_binary"):
        return str(v).lower()
    return str(int(v))  # integers, dates, timestamps


def norm_rows(rows, schema):
    return [[norm(v, f["type"]) for v, f in zip(row, schema)] for row in rows]


def leaf_type(schema, path):
    top = next(f for f in schema if f["name"] == path.split(".")[0])
    return child_type(top["type"]) or top["type"]


def duckdb_stat(v, t):
    """DuckDB's parquet_metadata text of a statistics value, as our dump writes it."""
    if v is None:
        return None
    if t == "binary" or t.startswith("fixed_size_binary"):
        raw = re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), v)
        return raw.encode("latin-1").hex()
    if t == "bool":
        return v == "true"
    if t.startswith("date"):
        return str((datetime.date.fromisoformat(v) - datetime.date(1970, 1, 1)).days)
    if t.startswith("timestamp[us"):
        at = datetime.datetime.fromisoformat(re.sub(r"([+-]\d\d)$", r"\1:00", v))
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return str((at - epoch) // datetime.timedelta(microseconds=1))
    return norm(v, t)


@pytest.mark.parametrize("codec", ["zstd", "none"])
def test_peers_read_our_parquet(tmp_path, codec):
    path = tmp_path / "ours.parquet"
    tool("write-parquet", path, 2500, codec, 1000)
    ours = tool("dump-parquet", path)
    schema = ours["schema"]
    expected = norm_rows(ours["rows"], schema)
    assert len(expected) == 2500

    duck = peer("duckdb-read", path)
    assert [c["name"] for c in duck["schema"]] == [f["name"] for f in schema]
    assert norm_rows(duck["rows"], schema) == expected
    # Row groups, statistics and physical layout as DuckDB reads them from the footer.
    md = duck["metadata"]
    assert sorted({int(m["row_group_id"]) for m in md}) == [0, 1, 2]
    for m in md:
        group = ours["row_groups"][int(m["row_group_id"])]
        assert int(m["row_group_num_rows"]) == group["num_rows"]
        col = next(c for c in group["columns"] if c["path"] == m["path_in_schema"].replace(", ", "."))
        t = leaf_type(schema, col["path"])
        assert int(m["stats_null_count"]) == col["null_count"], col["path"]
        assert m["compression"] == ("ZSTD" if codec == "zstd" else "UNCOMPRESSED")
        assert duckdb_stat(m["stats_min_value"], t) == norm(col["min"], t), col["path"]
        assert duckdb_stat(m["stats_max_value"], t) == norm(col["max"], t), col["path"]
    pschema = {e["name"]: e for e in duck["pschema"]}
    assert pschema["node_id"]["type"] == "FIXED_LEN_BYTE_ARRAY"
    assert pschema["lsn"]["converted_type"] == "UINT_64"
    assert pschema["prop_d"]["converted_type"] == "DATE"
    assert "isAdjustedToUTC=1" in pschema["prop_ts"]["logical_type"]
    assert "MICROS=MicroSeconds()" in pschema["prop_ts"]["logical_type"]
    assert pschema["__labels"]["converted_type"] == "LIST"
    assert pschema["prop_s"]["converted_type"] == "UTF8"

    hyp = peer("hyparquet-read", path)
    assert norm_rows(hyp["rows"], schema) == expected
    assert [g["num_rows"] for g in hyp["row_groups"]] == [g["num_rows"] for g in ours["row_groups"]]
    for hg, og in zip(hyp["row_groups"], ours["row_groups"]):
        for hc, oc in zip(hg["columns"], og["columns"]):
            t = leaf_type(schema, oc["path"])
            assert hc["path"] == oc["path"]
            assert hc["null_count"] == oc["null_count"]
            # hyparquet shows dates and timestamps as Date objects and unannotated byte arrays
            # as (lossy) text; DuckDB's view above covers those bounds.
            if t.startswith("date") or t.startswith("timestamp") or t == "binary":
                continue
            assert norm(hc["min"], t) == norm(oc["min"], t), oc["path"]
            assert norm(hc["max"], t) == norm(oc["max"], t), oc["path"]


@pytest.mark.parametrize("writer", ["duckdb-write", "hyparquet-write"])
@pytest.mark.parametrize("codec", ["zstd", "uncompressed"])
def test_we_read_peer_parquet(tmp_path, writer, codec):
    path = tmp_path / "peer.parquet"
    peer(writer, path, codec)
    ours = tool("dump-parquet", path)
    schema = ours["schema"]
    theirs = peer("duckdb-read" if writer == "duckdb-write" else "hyparquet-read", path)
    assert len(ours["rows"]) == 3000
    assert norm_rows(ours["rows"], schema) == norm_rows(theirs["rows"], schema)
    if writer == "duckdb-write":
        groups = {}
        for m in theirs["metadata"]:
            groups.setdefault(int(m["row_group_id"]), int(m["row_group_num_rows"]))
        assert [groups[g] for g in sorted(groups)] == [g["num_rows"] for g in ours["row_groups"]]
        types = {f["name"]: f["type"] for f in schema}
        assert types["lsn"] == "uint64" and types["labels"] == "list<element: uint32>"
        assert types["ts"] == "timestamp[us, tz=UTC]" and types["d"] == "date32[day]"
    else:
        assert [g["num_rows"] for g in theirs["row_groups"]] == [g["num_rows"] for g in ours["row_groups"]]
        for hg, og in zip(theirs["row_groups"], ours["row_groups"]):
            for hc, oc in zip(hg["columns"], og["columns"]):
                t = leaf_type(schema, oc["path"])
                assert hc["null_count"] == oc["null_count"]
                if not t.startswith("timestamp") and t != "binary":
                    assert norm(hc["min"], t) == norm(oc["min"], t), oc["path"]
                    assert norm(hc["max"], t) == norm(oc["max"], t), oc["path"]


def test_arrow_reads_our_ipc_stream(tmp_path):
    path = tmp_path / "ours.arrows"
    tool("write-ipc", path, 2500)
    ours = tool("dump-ipc", path)
    theirs = peer("arrow-read", path)
    assert theirs["schema"] == [{"name": "text", "type": "Utf8", "nullable": True}]
    assert theirs["batches"] == [1024, 1024, 452] == ours["batches"]
    assert theirs["rows"] == ours["rows"]
    assert sum(r[0] is None for r in theirs["rows"]) == 500


def test_we_read_arrow_ipc_stream(tmp_path):
    path = tmp_path / "theirs.arrows"
    written = peer("arrow-write", path)
    ours = tool("dump-ipc", path)
    assert ours["schema"] == [{"name": "text", "type": "string", "nullable": True}]
    assert ours["batches"] == [1000, 1000, 500]
    assert ours["rows"] == written["rows"]
