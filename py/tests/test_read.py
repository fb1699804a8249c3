"""Read methods and the node and edge dictionaries, on memory:// and file://, before and after
a flush, and across a reopen."""
import datetime

import pytest

import velkor
from velkor import _testing

from conftest import client_with_lost_tables, new_id

A, B, C = sorted(new_id() for _ in range(3))


def settle(client, flushed):
    client.commit()
    if flushed:
        client.flush()


@pytest.fixture(params=[False, True], ids=["memtable", "flushed"])
def flushed(request):
    return request.param


def test_node_dict_shape_and_order(client, flushed):
    client.upsert_node_with_labels(["Person", "Admin"], A.upper(), {"b": 1, "a": "x", "B": [0.5, 0.1]})
    lsn = client.commit()
    if flushed:
        client.flush()
    node = client.lookup_node("Person", A)
    assert list(node) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    assert node == {
        "id": A,
        "label": "Admin",
        "labels": ["Admin", "Person"],
        "lsn": lsn,
        "schema_version": 0,
        "properties": {"B": [0.5, 0.10000000149011612], "a": "x", "b": 1},
    }
    assert list(node["properties"]) == ["B", "a", "b"]
    assert client.lookup_node("Admin", "{" + A + "}") == node
    assert client.lookup_node("Other", A) is None
    assert client.lookup_node("Person", B) is None


def test_node_without_labels_and_without_properties(client, flushed):
    client.upsert_node_with_labels([], A, {})
    client.upsert_node("L", "00112233-4455-6677-8899-AABBCCDDEEFF", {})
    settle(client, flushed)
    assert client.lookup_node("L", "00112233445566778899aabbccddeeff")["id"] == "00112233-4455-6677-8899-aabbccddeeff"
    assert client.scan_label("") == []
    [node] = client.scan_label("L")
    assert node["properties"] == {} and node["label"] == "L"


def test_edge_dicts_order_and_sorting(client, flushed):
    client.upsert_edge("KNOWS", A, C, {"w": 3})
    client.upsert_edge("KNOWS", A, B, {})
    client.upsert_edge("KNOWS", C, B, {"w": 1})
    client.upsert_edge("OTHER", A, B, {})
    settle(client, flushed)
    out = client.out_edges("KNOWS", A)
    assert [e["dst"] for e in out] == [B, C]
    assert list(out[0]) == ["edge_type", "src", "dst", "lsn", "properties"]
    assert out[1] == {"edge_type": "KNOWS", "src": A, "dst": C, "lsn": 1, "properties": {"w": 3}}
    assert [e["src"] for e in client.in_edges("KNOWS", B)] == [A, C]
    assert all(e["dst"] == B for e in client.in_edges("KNOWS", B))
    assert [(e["src"], e["dst"]) for e in client.scan_edge_type("KNOWS")] == [(A, B), (A, C), (C, B)]
    assert client.out_edges("KNOWS", B) == [] and client.in_edges("NONE", B) == []
    assert client.scan_edge_type("NONE") == []


def test_later_upserts_and_tombstones_win(client, flushed):
    client.upsert_node("P", A, {"v": 1})
    client.upsert_edge("E", A, B, {"v": 1})
    client.upsert_edge("E", A, C, {})
    client.upsert_node("P", B, {})
    client.commit()
    client.upsert_edge("E", A, B, {"v": 2})
    client.tombstone_edge("E", A, C)
    client.tombstone_node("Anything", B)
    lsn = client.commit()
    if flushed:
        client.flush()
    [edge] = client.out_edges("E", A)
    assert edge["properties"] == {"v": 2} and edge["lsn"] == lsn - 2
    assert client.in_edges("E", C) == [] and len(client.scan_edge_type("E")) == 1
    assert client.lookup_node("P", B) is None
    assert [n["id"] for n in client.scan_label("P")] == [A]
    # A newer version without the label drops the node from that label.
    client.upsert_node_with_labels(["Q"], A, {})
    client.commit()
    assert client.scan_label("P") == [] and client.lookup_node("Q", A)["labels"] == ["Q"]


def test_staged_writes_are_invisible_until_commit(client):
    client.upsert_node("P", A, {})
    client.upsert_edge("E", A, B, {})
    assert client.lookup_node("P", A) is None
    assert client.scan_label("P") == [] and client.out_edges("E", A) == []
    client.commit()
    assert client.lookup_node("P", A) is not None
    client.flush()
    assert client.lookup_node("P", A) is not None and len(client.out_edges("E", A)) == 1


@pytest.mark.parametrize("adjacency", [None, "0"])
def test_edge_properties_through_both_lookup_paths(client, monkeypatch, adjacency):
    if adjacency is None:
        monkeypatch.delenv("VELKOR_ADJACENCY", raising=False)
    else:
        monkeypatch.setenv("VELKOR_ADJACENCY", adjacency)
    client.upsert_edge("E", A, B, {"since": 2020, "tag": "x"})
    for step in (client.commit, client.flush):
        step()
        assert client.out_edges("E", A)[0]["properties"] == {"since": 2020, "tag": "x"}
        assert client.in_edges("E", B)[0]["properties"] == {"since": 2020, "tag": "x"}
        assert client.scan_edge_type("E")[0]["properties"] == {"since": 2020, "tag": "x"}


def test_merges_then_reads(client, flushed):
    assert client.merge_nodes("L", [{"id": A, "x": 1}, {"id": A, "y": 2}, {"id": B}]) == 3
    assert client.merge_edges("E", [{"src": A, "dst": B, "w": 1.5}, {"src": A, "dst": C}]) == 2
    settle(client, flushed)
    assert client.lookup_node("L", A)["properties"] == {"y": 2}
    assert [n["id"] for n in client.scan_label("L")] == [A, B]
    assert [e["properties"] for e in client.out_edges("E", A)] == [{"w": 1.5}, {}]


def test_read_argument_errors(client):
    with pytest.raises(ValueError, match=r"^invalid UUID 'x': invalid character: found `x` at 1$"):
        client.out_edges("E", "x")
    with pytest.raises(TypeError, match=r"^argument 'edge_type': 'int' object cannot be converted to 'str'$"):
        client.in_edges(1, A)
    with pytest.raises(TypeError, match=r"^Client.scan_edge_type\(\) missing 1 required positional argument: 'edge_type'$"):
        client.scan_edge_type()


def test_stored_values_of_every_kind_come_back(file_uri):
    props = (
        '{"d":{"$date":-1},"t":{"$datetime":-1},"l":{"$list":[1,"a",{"$map":{"z":null,"A":[0.5]}}]},'
        '"m":{"$map":{}},"b":{"$bytes":[1,2]}}'
    )
    _testing.commit_node(file_uri, "K", A, props)
    _testing.commit_edge(file_uri, "E", A, B, '{"when":{"$datetime":0}}')
    client = velkor.Client(file_uri)
    for step in (lambda: None, client.flush):
        step()
        got = client.lookup_node("K", A)["properties"]
        assert got == {
            "b": b"\x01\x02",
            "d": datetime.date(1969, 12, 31),
            "l": [1, "a", {"A": [0.5], "z": None}],
            "m": {},
            "t": datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc),
        }
        assert list(got["l"][2]) == ["A", "z"]
        when = client.out_edges("E", A)[0]["properties"]["when"]
        assert when == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def test_out_of_range_dates_fail_the_read_not_the_process(file_uri):
    _testing.commit_node(file_uri, "K", A, '{"t":{"$datetime":-9223372036854775808}}')
    _testing.commit_node(file_uri, "K", B, '{"d":{"$date":2147483647}}')
    client = velkor.Client(file_uri)
    for nid in (A, B):
        with pytest.raises(OverflowError, match="outside the years 1 to 9999"):
            client.lookup_node("K", nid)
    with pytest.raises(OverflowError):
        client.scan_label("K")
    client.upsert_node("K", A, {})
    client.commit()
    assert client.lookup_node("K", A)["properties"] == {}  # still usable
    with pytest.raises(OverflowError):
        client.scan_label("K")  # B alone fails it now


def test_persistence_across_reopen(file_uri):
    c = velkor.Client(file_uri)
    c.merge_nodes("P", [{"id": A, "n": 1}, {"id": B, "n": 2}])
    c.upsert_edge("E", A, B, {"w": 1})
    c.commit()
    c.flush()
    c.upsert_node("P", C, {"n": 3})  # committed after the flush: lives in the log only
    c.upsert_edge("E", A, C, {})
    c.commit()
    c.upsert_node("P", new_id(), {})  # staged only: lost
    del c
    c = velkor.Client(file_uri)
    assert [(n["id"], n["properties"]["n"]) for n in c.scan_label("P")] == [(A, 1), (B, 2), (C, 3)]
    assert [e["dst"] for e in c.out_edges("E", A)] == [B, C]
    c.flush()
    del c
    c = velkor.Client(file_uri)
    assert len(c.scan_label("P")) == 3 and c.lookup_node("P", C)["properties"] == {"n": 3}


def test_cache_stats_follow_table_reads(file_uri):
    c = velkor.Client(file_uri, cache_bytes=1 << 20)
    c.upsert_node("P", A, {})
    c.commit()
    c.lookup_node("P", A)
    assert c.cache_stats() == (0, 0, 0, 0)  # answered from the memtable
    c.flush()
    c2 = velkor.Client(file_uri)
    c2.scan_label("P")
    first = c2.cache_stats()
    hits, misses, inserts, usage = first
    assert misses >= 1 and inserts >= 1 and usage > 0
    for _ in range(2):
        c2.scan_label("P")
    # Later scans are served the table as the first one decoded it: a hit each, nothing fetched
    # or inserted again.
    assert c2.cache_stats() == (hits + 2, misses, inserts, usage)
    c2.lookup_node("P", A)
    assert c2.cache_stats() == (hits + 3, misses, inserts, usage)


def test_storage_failure_of_a_read_leaves_the_client_usable(tmp_path):
    c = client_with_lost_tables(tmp_path, A)
    with pytest.raises(RuntimeError, match="^velkor storage error: "):
        c.scan_label("P")
    c.upsert_node("Q", B, {})
    c.commit()
    assert c.lookup_node("Q", B)["id"] == B


_RESIDENT_SCRIPT = r"""
import sys, uuid
import velkor

uri, tables, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
budget = 8 << 20


def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


w = velkor.Client(uri)
for t in range(tables):
    ids = [str(uuid.uuid4()) for _ in range(rows)]
    # Compressible rows: a small file that decodes to many times its size.
    w.merge_nodes(f"T{t}", [{"id": i, "text": f"{t:04d}" + "x" * 1000, "n": k} for k, i in enumerate(ids)])
    w.commit()
    w.flush()  # a table of its own
del w

c = velkor.Client(uri, cache_bytes=budget)
before = resident()
for t in range(tables):
    assert len(c.scan_label(f"T{t}")) == rows
print((resident() - before) >> 20)
"""


def test_decoded_tables_stay_within_the_cache_budget(tmp_path):
    """Resident memory after reading many distinct compressible tables stays within what the
    cache may hold (8 MiB of bytes and 8 MiB of decoded artefacts) and a small constant."""
    import os
    import subprocess
    import sys

    # A fixed mmap threshold, so that freed table buffers go back to the system at once and the
    # figure shows what is still held, not what the allocator keeps for reuse.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072")
    p = subprocess.run([sys.executable, "-c", _RESIDENT_SCRIPT, f"file://{tmp_path}?ns=rss", "32", "2000"],
                       capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr[-3000:]
    grown_mib = int(p.stdout.split()[-1])
    assert grown_mib <= 2 * 8 + 12, p.stdout
