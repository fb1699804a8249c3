"""Client.load_vault: arguments, the report, reloads, prune-loads and load errors."""
import os
import pathlib

import pytest

import velkor

from conftest import new_id

PRUNE_COUNTERS = [
    "notes_pruned", "links_pruned", "embeds_pruned",
    "tags_pruned", "tag_links_pruned", "subtag_edges_pruned",
]


def write_vault(root):
    """Three notes: a links to b, embeds c, links to a missing note; tags t, t/x and c."""
    root.mkdir(exist_ok=True)
    (root / "a.md").write_text("---\ntags: [t]\n---\nSee [[b]] and ![[c]] and [[missing]].\n")
    (root / "b.md").write_text("Back to [[a]] #t/x\n")
    (root / "c.md").write_text("#c only\n")
    return str(root)


def keys(client, label="Note"):
    return sorted(n["properties"]["key"] for n in client.scan_label(label))


def test_first_load_report_and_graph(client, tmp_path):
    report = client.load_vault(write_vault(tmp_path / "v"))
    assert list(report) == [
        "notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
        "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
        "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
        "subtag_edges", "subtag_edges_pruned", "commit_batches", "symlinks_skipped",
    ]
    assert report == {
        "notes_loaded": 3, "links_resolved": 2, "links_dangling": 1, "embeds_resolved": 1,
        "embeds_dangling": 0, "name_collisions": 0, "aliases_registered": 0, "notes_pruned": 0,
        "links_pruned": 0, "embeds_pruned": 0, "placeholders_created": 0, "tags_loaded": 3,
        "tag_links": 3, "tags_pruned": 0, "tag_links_pruned": 0, "subtag_edges": 1,
        "subtag_edges_pruned": 0, "commit_batches": 0, "symlinks_skipped": 0,
    }
    # Committed before returning: a second client on the same namespace sees it all.
    assert keys(client) == ["a", "b", "c"]
    assert len(client.scan_edge_type("LINKS_TO")) == 2
    assert len(client.scan_edge_type("EMBEDS")) == 1
    assert len(client.scan_label("Tag")) == 3
    assert len(client.scan_edge_type("TAGGED")) == 3
    assert len(client.scan_edge_type("SUBTAG_OF")) == 1
    assert client.commit() is None  # nothing left staged


def test_load_is_durable_for_a_new_client(file_uri, tmp_path):
    velkor.Client(file_uri).load_vault(write_vault(tmp_path / "v"))
    assert keys(velkor.Client(file_uri)) == ["a", "b", "c"]


def test_options(client, tmp_path):
    report = client.load_vault(
        write_vault(tmp_path / "v"), label="Doc", edge_type="REFS", commit_every=1, placeholders=True
    )
    assert report["placeholders_created"] == 1
    assert report["commit_batches"] > 1
    assert keys(client, "Doc") == ["a", "b", "c", "missing"]
    assert client.scan_label("Note") == []
    assert len(client.scan_edge_type("REFS")) == 3
    assert client.scan_edge_type("LINKS_TO") == []


def test_commit_every_zero_commits_once_at_the_end(client, tmp_path):
    report = client.load_vault(write_vault(tmp_path / "v"), commit_every=0)
    assert report["commit_batches"] == 0
    assert keys(client) == ["a", "b", "c"]


def test_earlier_staged_writes_are_committed_with_the_load(client, tmp_path):
    other = new_id()
    client.upsert_node("Person", other, {"name": "x"})
    client.load_vault(write_vault(tmp_path / "v"))
    assert client.commit() is None
    assert client.lookup_node("Person", other)["properties"] == {"name": "x"}


def test_unchanged_reload_then_prune_after_a_deleted_note(client, tmp_path):
    root = write_vault(tmp_path / "v")
    first = client.load_vault(root, prune=True)
    again = client.load_vault(root, prune=True)
    assert again == first
    assert all(again[k] == 0 for k in PRUNE_COUNTERS)

    os.remove(os.path.join(root, "c.md"))
    report = client.load_vault(root, prune=True)
    assert report["notes_loaded"] == 2
    assert report["notes_pruned"] == 1
    assert report["embeds_pruned"] == 1
    assert report["tags_pruned"] == 1  # c; t and t/x are still used
    assert report["tag_links_pruned"] == 1
    assert keys(client) == ["a", "b"]
    assert client.scan_edge_type("EMBEDS") == []
    assert len(client.scan_label("Tag")) == 2


def test_additive_load_keeps_a_deleted_note(client, tmp_path):
    root = write_vault(tmp_path / "v")
    client.load_vault(root)
    os.remove(os.path.join(root, "c.md"))
    report = client.load_vault(root)
    assert all(report[k] == 0 for k in PRUNE_COUNTERS)
    assert keys(client) == ["a", "b", "c"]


def test_prune_over_flushed_tables(file_uri, tmp_path):
    """The prune reads what it removes from sorted tables, not only from the memtable."""
    root = write_vault(tmp_path / "v")
    client = velkor.Client(file_uri)
    client.load_vault(root)
    client.flush()
    os.remove(os.path.join(root, "c.md"))
    (tmp_path / "v" / "b.md").write_text("No links left #t/x\n")

    client = velkor.Client(file_uri)  # reopened: the graph is only in the tables
    report = client.load_vault(root, prune=True)
    assert report["notes_pruned"] == 1
    assert report["links_pruned"] == 1  # b -> a
    assert report["embeds_pruned"] == 1
    assert report["tags_pruned"] == 1
    client.flush()

    reopened = velkor.Client(file_uri)
    assert keys(reopened) == ["a", "b"]
    links = reopened.scan_edge_type("LINKS_TO")
    assert len(links) == 1
    ids = {n["properties"]["key"]: n["id"] for n in reopened.scan_label("Note")}
    assert (links[0]["src"], links[0]["dst"]) == (ids["a"], ids["b"])
    assert reopened.scan_edge_type("EMBEDS") == []
    assert sorted(t["properties"]["name"] for t in reopened.scan_label("Tag")) == ["t", "t/x"]
    assert len(reopened.scan_edge_type("TAGGED")) == 2


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({}, TypeError, "Client.load_vault() missing 1 required positional argument: 'path'"),
        ({"path": pathlib.Path("v")}, TypeError, "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
        ({"label": 1}, TypeError, "argument 'label': 'int' object cannot be converted to 'str'"),
        ({"edge_type": None}, TypeError, "argument 'edge_type': 'NoneType' object cannot be converted to 'str'"),
        ({"commit_every": -1}, OverflowError, None),
        ({"commit_every": 2**64}, OverflowError, None),
        ({"commit_every": 1.0}, TypeError, "argument 'commit_every': "),
        ({"prune": 1}, TypeError, "argument 'prune': 'int' object cannot be converted to 'bool'"),
        ({"placeholders": 0}, TypeError, "argument 'placeholders': 'int' object cannot be converted to 'bool'"),
        ({"depth": 1}, TypeError, "Client.load_vault() got an unexpected keyword argument 'depth'"),
    ],
)
def test_argument_errors(client, tmp_path, kwargs, error, text):
    root = write_vault(tmp_path / "v")
    if "path" not in kwargs and kwargs:
        kwargs = {"path": root, **kwargs}
    with pytest.raises(error) as e:
        client.load_vault(**kwargs)
    assert type(e.value) is error
    if text is not None:
        assert str(e.value).startswith(text)
    assert client.scan_label("Note") == []


def test_signature_and_defaults(client, tmp_path):
    assert client.load_vault.__text_signature__ == (
        '($self, path, label="Note", edge_type="LINKS_TO", commit_every=1000, prune=False, placeholders=False)'
    )
    report = client.load_vault(write_vault(tmp_path / "v"), "Note", "LINKS_TO", 1000, False, False)
    assert report["notes_loaded"] == 3


def test_missing_vault_keeps_the_cause(client, tmp_path):
    missing = str(tmp_path / "nowhere")
    with pytest.raises(RuntimeError) as e:
        client.load_vault(missing)
    assert type(e.value) is RuntimeError
    assert str(e.value) == (
        f"vault load failed: walking vault at {missing}: {missing}: No such file or directory (os error 2)"
    )


def test_unreadable_note_fails_with_its_path(client, tmp_path):
    root = write_vault(tmp_path / "v")
    (tmp_path / "v" / "bad.md").write_bytes(b"ok \xff\xfe")
    with pytest.raises(RuntimeError) as e:
        client.load_vault(root)
    bad = os.path.join(root, "bad.md")
    assert str(e.value) == (
        f"vault load failed: walking vault at {root}: reading {bad}: {bad}: invalid UTF-8 at byte 3"
    )
    assert client.scan_label("Note") == []  # a failed walk stages nothing


def test_links_leading_outside_the_vault_are_not_followed(client, tmp_path):
    """Only what lies inside the vault reaches the graph: a note linked to a file outside (the
    process environment in /proc among them) or a linked directory outside is neither read nor
    walked, and is counted; a link inside is still followed; a FIFO named like a note is passed by."""
    outside = tmp_path / "outside"
    (outside / "far").mkdir(parents=True)
    (outside / "secret.md").write_text("token [[b]]\n")
    (outside / "far" / "far.md").write_text("far\n")
    root = write_vault(tmp_path / "v")
    v = tmp_path / "v"
    os.symlink(outside / "secret.md", v / "secret.md")
    os.symlink(outside / "far", v / "far")
    os.symlink("/proc/self/environ", v / "env.md")
    os.symlink("c.md", v / "inside.md")
    os.mkfifo(v / "x.md")

    report = client.load_vault(root)
    assert report["symlinks_skipped"] == 3
    assert report["notes_loaded"] == 4
    assert keys(client) == ["a", "b", "c", "inside"]
    bodies = {n["properties"]["key"]: n["properties"]["body"] for n in client.scan_label("Note")}
    assert bodies["inside"] == bodies["c"] == "#c only\n"


LINK_HEAVY = """
import os, resource, sys, tempfile, uuid
import velkor
root = tempfile.mkdtemp()
size = 0
with open(os.path.join(root, "big.md"), "w") as f:
    f.write("See [m](m.md) and `code`.\\n\\n")
    i = 0
    while size < 4_000_000:
        line = " ".join(f"[[note-{(i + k) % 1000}]]" for k in range(16)) + "\\n"
        f.write(line)
        size += len(line)
        i += 16
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
report = velkor.Client("memory://heavy").load_vault(root)
print(report["links_dangling"], size, before)
"""


def test_a_link_heavy_note_loads_in_memory_proportional_to_its_size():
    """A few MB of wikilinks beside a little code and one Markdown link: the note's parse holds
    a small multiple of its text, not a node of the CommonMark parser per bracket."""
    from bounded import run_bounded

    status, out, peak = run_bounded(LINK_HEAVY, address_space=4 << 30)
    assert status == 0, out
    dangling, size, before = map(int, out.split())
    assert dangling == 1001
    assert peak - before < 20 * size


TAG_HEAVY = """
import os, resource, sys, tempfile
import velkor
tags = int(sys.argv[1])
with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as store:
    # Written in pieces, so that the note's text never raises this process's peak.
    with open(os.path.join(root, "tags.md"), "w") as f:
        for start in range(0, tags, 1000):
            f.write("".join(f"#t{i} " for i in range(start, min(start + 1000, tags))))
    client = velkor.Client(f"file://{store}?ns=tags")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    report = client.load_vault(root)
    print(report["tags_loaded"], report["tag_links"], before)
    del client
"""


def test_a_tag_heavy_note_loads_in_memory_proportional_to_its_rows():
    """One note of many distinct tags: each tag is a Tag node and a TAGGED edge, whose records
    the log stores in about 290 bytes. Loading holds each tag's text once and each record
    without a heap buffer of its own: well under 700 bytes a tag in all (the parse, the
    vault's graph, the memtable), where it took over 750."""
    from bounded import run_bounded

    tags = 100_000
    script = TAG_HEAVY.replace("int(sys.argv[1])", str(tags))
    status, out, peak = run_bounded(script, address_space=4 << 30, timeout=300)
    assert status == 0, out
    loaded, linked, before = map(int, out.split())
    assert loaded == linked == tags
    assert (peak - before) / tags < 680
