"""Node tables against DuckDB: flushed node tables open with the documented columns, types,
row order, codec and statistics, and a table DuckDB writes in that layout reads back.

The C++ side is node_table_interop_tool (writes a table in the flush's layout with the node
table writer; reads one with the node table reader); DuckDB runs through tests/interop/peers.mjs.
"""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VELKOR_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "storage" / "node_table_interop_tool"
PEERS = ROOT / "tests" / "interop" / "peers.mjs"

pytestmark = pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")


@pytest.fixture(scope="module", autouse=True)
def prerequisites():
    assert TOOL.exists(), f"build the project first: {TOOL} is missing"
    assert (ROOT / "tools" / "peers" / "node_modules").exists(), "run `make setup-test` to install the npm peers"


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def peer(*args):
    out = subprocess.run(["node", str(PEERS), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def duck_row(row):
    """A DuckDB row (peers.mjs normal form) in the tool's row form, properties aside."""
    node_id, tombstone, lsn, labels, overflow, version = row
    return [node_id, tombstone, int(lsn), [int(x) for x in labels], overflow, int(version)]


def test_duckdb_reads_our_node_table(tmp_path):
    path = tmp_path / "nodes.parquet"
    ours = tool("write", path, 2000)
    duck = peer("duckdb-read", path)

    assert duck["schema"] == [
        {"name": "node_id", "type": "BLOB"},
        {"name": "tombstone", "type": "BOOLEAN"},
        {"name": "lsn", "type": "UBIGINT"},
        {"name": "__labels", "type": "UINTEGER[]"},
        {"name": "__overflow_json", "type": "VARCHAR"},
        {"name": "__schema_version", "type": "UBIGINT"},
    ]
    rows = [duck_row(r) for r in duck["rows"]]
    # Same rows, in the same (ascending id) order; overflow texts parse to the same objects.
    assert [r[:4] + r[5:] for r in rows] == [r[:4] + r[5:] for r in ours]
    assert [json.loads(r[4]) if r[4] else None for r in rows] == [json.loads(r[4]) if r[4] else None for r in ours]
    assert [r[0] for r in rows] == sorted(r[0] for r in rows)
    assert len({r[0] for r in rows}) == len(rows)

    pschema = {e["name"]: e for e in duck["pschema"]}
    assert pschema["node_id"]["type"] == "FIXED_LEN_BYTE_ARRAY"
    assert pschema["node_id"]["repetition_type"] == "REQUIRED"
    assert pschema["lsn"]["converted_type"] == "UINT_64"
    assert pschema["__schema_version"]["converted_type"] == "UINT_64"
    assert pschema["__labels"]["converted_type"] == "LIST"
    assert pschema["element"]["converted_type"] == "UINT_32"
    assert pschema["__overflow_json"]["converted_type"] == "UTF8"
    assert pschema["__overflow_json"]["repetition_type"] == "OPTIONAL"

    md = duck["metadata"]
    assert {m["compression"] for m in md} == {"ZSTD"}
    assert {int(m["row_group_id"]) for m in md} == {0}
    by_path = {m["path_in_schema"]: m for m in md}
    ids = by_path["node_id"]
    assert ids["stats_min_value"].replace("\\x", "").lower() == ours[0][0]
    assert ids["stats_max_value"].replace("\\x", "").lower() == ours[-1][0]
    assert int(by_path["lsn"]["stats_min_value"]) == min(r[2] for r in ours)
    assert int(by_path["lsn"]["stats_max_value"]) == max(r[2] for r in ours)
    assert int(by_path["__overflow_json"]["stats_null_count"]) == sum(1 for r in ours if r[4] is None)
    assert int(by_path["tombstone"]["stats_null_count"]) == 0


def test_peers_read_a_node_table_with_cut_statistics(tmp_path):
    """Overflow texts longer than the statistics' bound: the footer keeps short bounds, which
    DuckDB and hyparquet read, which enclose every text, and by which DuckDB's own row-group
    pruning still finds the rows."""
    path = tmp_path / "long.parquet"
    ours = tool("write", path, 300, 3000)

    duck = peer("duckdb-read", path)
    rows = [duck_row(r) for r in duck["rows"]]
    assert [r[:4] + r[5:] for r in rows] == [r[:4] + r[5:] for r in ours]
    assert [json.loads(r[4]) if r[4] else None for r in rows] == [json.loads(r[4]) if r[4] else None for r in ours]
    stored = [r for r in rows if r[4] is not None]
    texts = [r[4].encode() for r in stored]
    assert min(len(t) for t in texts) > 3000
    overflow = next(m for m in duck["metadata"] if m["path_in_schema"] == "__overflow_json")
    low, high = overflow["stats_min_value"].encode(), overflow["stats_max_value"].encode()
    assert len(low) <= 64 and len(high) <= 64
    assert all(low <= t <= high for t in texts)
    assert low == min(texts)[:len(low)]
    for row in (stored[0], stored[-1], min(stored, key=lambda r: r[4].encode()), max(stored, key=lambda r: r[4].encode())):
        assert peer("duckdb-ids-equal", path, "__overflow_json", row[4]) == [r[0] for r in stored if r[4] == row[4]]

    hyp = peer("hyparquet-read", path)
    assert [r[4] for r in hyp["rows"]] == [r[4] for r in rows]
    (column,) = [c for c in hyp["row_groups"][0]["columns"] if c["path"] == "__overflow_json"]
    assert (column["min"].encode(), column["max"].encode()) == (low, high)


def test_we_read_a_duckdb_node_table(tmp_path):
    path = tmp_path / "duck.parquet"
    peer("duckdb-write-node-table", path)
    theirs = [duck_row(r) for r in peer("duckdb-read", path)["rows"]]
    ours = tool("read", path)
    assert len(ours) == 500
    for mine, duck in zip(ours, theirs):
        node_id, tombstone, lsn, labels, overflow, version = duck
        assert mine[0] == node_id.replace("-", "")
        assert mine[1:3] == [tombstone, lsn]
        if tombstone:
            assert mine[3:] == [[], None, 0]
            continue
        assert mine[3] == sorted(set(labels))
        assert (json.loads(mine[4]) if mine[4] else None) == (json.loads(overflow) if overflow else None)
        assert mine[5] == version
