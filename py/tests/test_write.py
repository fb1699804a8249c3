"""Construction, introspection, staging, batch merges, commit and their exceptions."""
import asyncio
import os
import re
import socket
import urllib.parse

import pytest

import velkor

from conftest import new_id


def test_introspection(tmp_path):
    c = velkor.Client("memory://abc")
    assert c.namespace_prefix() == "abc"
    assert c.cache_stats() == (0, 0, 0, 0)
    f = velkor.Client(f"file://{tmp_path}?ns=xyz")
    assert f.namespace_prefix() == "xyz"
    assert f.store_repr() == f"LocalFileObjectStore({tmp_path.resolve()})"
    assert f.cache_stats() == (0, 0, 0, 0)


@pytest.mark.parametrize(
    "uri, error, start",
    [
        ("foo://x", ValueError, "unsupported URI scheme 'foo://x'"),
        ("memory://", ValueError, "invalid URI 'memory://': "),
        ("memory://Bad_Name", ValueError, "bad namespace 'Bad_Name': "),
        ("file:///tmp", ValueError, "URI 'file:///tmp' is missing required parameter: ns"),
    ],
)
def test_refused_uris(uri, error, start):
    with pytest.raises(error) as e:
        velkor.Client(uri)
    assert type(e.value) is error
    assert str(e.value).startswith(start)


def test_backend_that_cannot_be_opened_is_a_runtime_error(tmp_path):
    (tmp_path / "plain").write_text("x")
    uri = f"file://{tmp_path}/plain/sub?ns=a"
    with pytest.raises(RuntimeError) as e:
        velkor.Client(uri)
    assert str(e.value).startswith(f"failed to open backend for '{uri}': ")


@pytest.mark.parametrize("store, keyed", [("AmazonS3", False), ("AmazonS3", True), ("MicrosoftAzure", False),
                                          ("GoogleCloudStorage", False)])
def test_an_unanswered_cloud_store_names_its_endpoint_and_missing_credentials_in_a_note(monkeypatch, store, keyed):
    """The note names the endpoint without the user info and query of its URL, and says when the
    environment holds no credentials; the message stays the transport's own."""
    for name in list(os.environ):
        if name.startswith(("AWS_", "AZURE_", "GOOGLE_")) or name == "STORAGE_EMULATOR_HOST":
            monkeypatch.delenv(name)
    monkeypatch.setenv("VELKOR_OBJECT_STORE_CONNECT_TIMEOUT_MS", "2000")
    with socket.socket() as s:  # a loopback port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    endpoint = f"http://user:hunter2@127.0.0.1:{port}/base?sig=hunter3"
    quoted = urllib.parse.quote(endpoint, safe="")
    if store == "AmazonS3":
        uri = f"s3://bkt?ns=n&endpoint={quoted}&allow_http=true"
    elif store == "MicrosoftAzure":
        uri = f"az://acct/box?ns=n&endpoint={quoted}&allow_http=true"
    else:
        monkeypatch.setenv("STORAGE_EMULATOR_HOST", endpoint)
        uri = "gs://bkt?ns=n"
    if keyed:
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "hunter4")
    with pytest.raises(RuntimeError) as e:
        velkor.Client(uri)
    assert str(e.value) == (f"velkor storage error: object store error: generic {store} error: get "
                            "tenants/n/manifest/current.json: GET request failed: Couldn't connect to server")
    [note] = e.value.__notes__
    assert note.startswith(f"Endpoint tried: http://127.0.0.1:{port}/base."), note
    assert ("No credentials were found" in note) == (not keyed), note
    assert "hunter" not in note and "user" not in note


def test_staging_methods_return_none_and_commit_returns_last_lsn(client):
    a, b = new_id(), new_id()
    assert client.commit() is None
    assert client.upsert_node("Person", a, {"name": "Ada"}) is None
    assert client.upsert_node_with_labels(["B", "A", "B"], b, {}) is None
    assert client.upsert_edge("KNOWS", a, b, {"since": 2020}) is None
    assert client.tombstone_edge("KNOWS", b, a) is None
    assert client.tombstone_node("Whatever", b) is None
    assert client.commit() == 5
    assert client.commit() is None
    # Refused calls take no LSN.
    with pytest.raises(ValueError):
        client.upsert_node("L", "x", {})
    client.upsert_node_with_labels([], new_id(), {})
    assert client.commit() == 6


def test_labels_and_edge_types_are_taken_unchanged(client):
    client.upsert_node("", new_id(), {})
    client.upsert_node(" Mixed Case ", new_id(), {})
    client.upsert_edge("", new_id(), new_id(), {})
    assert client.commit() == 3


def test_merge_nodes_and_edges_count_and_stage(client):
    assert client.merge_nodes("L", []) == 0
    ids = [new_id() for _ in range(5)]
    assert client.merge_nodes("L", [{"id": i, "n": k} for k, i in enumerate(ids)]) == 5
    assert client.merge_edges("E", [{"src": ids[k], "dst": ids[k + 1], "w": 0.5} for k in range(4)]) == 4
    assert client.commit() == 9


@pytest.mark.parametrize(
    "rows, error, message",
    [
        ([{"id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"}, {"id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"}, 3],
         ValueError, "row #2 is not a dict"),
        ([{"ID": "6f9619ff-8b86-d011-b42d-00c04fc964ff"}], ValueError,
         "row #0 is missing the required 'id' key (UUID string)"),
        ([{"id": 5}], ValueError, "row #0 'id' is not a string"),
        ([{"id": "xyz"}], ValueError, "invalid UUID 'xyz': invalid character: found `x` at 1"),
        ([{"id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", 2: 1}], TypeError, "'int' object cannot be converted to 'str'"),
        ([{"id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "p": {}}], ValueError, "unsupported Python value: dict"),
    ],
)
def test_merge_nodes_row_errors_stage_nothing(client, rows, error, message):
    with pytest.raises(error) as e:
        client.merge_nodes("L", rows)
    assert type(e.value) is error and str(e.value) == message
    assert client.commit() is None


ID = "6f9619ff-8b86-d011-b42d-00c04fc964ff"


@pytest.mark.parametrize(
    "rows, error, message",
    [
        (["x"], ValueError, "row #0 is not a dict"),
        ([{}], ValueError, "row #0 is missing 'src'"),
        ([{"src": 5}], ValueError, "row #0 is missing 'dst'"),
        ([{"src": ID, "dst": ID}, {"src": 5, "dst": ID}], TypeError, "'int' object cannot be converted to 'str'"),
        ([{"src": ID, "dst": b"x"}], TypeError, "'bytes' object cannot be converted to 'str'"),
        ([{"src": ID, "dst": "nope"}], ValueError, "invalid UUID 'nope': invalid character: found `n` at 1"),
        ([{"src": ID, "dst": ID, "p": object()}], ValueError, "unsupported Python value: object"),
    ],
)
def test_merge_edges_row_errors_stage_nothing(client, rows, error, message):
    with pytest.raises(error) as e:
        client.merge_edges("E", rows)
    assert type(e.value) is error and str(e.value) == message
    assert client.commit() is None


def test_merge_rows_list_changing_while_read(client):
    rows = []

    class Shrinks:
        def __float__(self):
            rows.clear()
            return 1.0

    rows.extend([{"id": new_id(), "p": Shrinks()}, {"id": new_id()}, {"id": new_id()}])
    assert client.merge_nodes("L", rows) == 1

    more = []

    class Grows:
        def __float__(self):
            more.append({"id": new_id()})
            return 1.0

    more.extend([{"id": new_id(), "p": Grows()}, {"id": new_id()}])
    assert client.merge_nodes("L", more) == 2


def test_committed_batches_survive_reopen_and_staged_ones_do_not(file_uri):
    c = velkor.Client(file_uri)
    c.merge_nodes("L", [{"id": new_id()} for _ in range(3)])
    assert c.commit() == 3
    c.upsert_node("L", new_id(), {})  # never committed
    del c
    c = velkor.Client(file_uri)
    c.upsert_node("L", new_id(), {})
    # LSNs resume above everything stored: the lost staging used 4 only in memory.
    assert c.commit() == 4


def test_a_second_client_fences_the_first(file_uri):
    first = velkor.Client(file_uri)
    first.upsert_node("L", new_id(), {})
    second = velkor.Client(file_uri)
    fenced = r"writer fenced: local epoch \d+, current epoch \d+"
    # Commit and write query alike: the fixed text, and a note saying who owns the namespace now
    # and what to do.
    for write, prefix in ((first.commit, "velkor storage error: "),
                          (lambda: first.cypher("CREATE (:L)"), "Cypher execution error: storage: ")):
        with pytest.raises(RuntimeError) as e:
            write()
        assert re.fullmatch(prefix + fenced, str(e.value)), str(e.value)
        [note] = e.value.__notes__
        assert "Another client opened this namespace" in note and "Open a new Client" in note
    assert first.cypher("MATCH (n:L) RETURN count(n) AS c").first() == {"c": 0}  # reads still work
    second.upsert_node("L", new_id(), {})
    assert second.commit() == 1


@pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")
def test_the_copy_of_a_writer_that_commits_second_says_what_to_do(file_uri):
    """A forked child's copy of a client is the same writer as the parent's: whichever commits
    second loses the manifest's compare-and-swap, with a note, and writes nothing from then on."""
    c = velkor.Client(file_uri)
    c.cypher("CREATE (:L)")
    pid = os.fork()
    if pid == 0:
        try:
            c.cypher("CREATE (:L)")
        finally:
            os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE (:L)")
    assert re.fullmatch(r"Cypher execution error: storage: manifest commit lost CAS race; "
                        r"expected version \d+, found \d+", str(e.value)), str(e.value)
    [note] = e.value.__notes__
    assert "can no longer commit" in note and "Open a new Client" in note
    with pytest.raises(RuntimeError, match="writer session poisoned"):
        c.commit()
    assert velkor.Client(file_uri).cypher("MATCH (n:L) RETURN count(n) AS n").first() == {"n": 2}


def test_flush_commits_what_is_staged_first(client):
    assert client.flush() is None  # nothing at all: still fine
    a = new_id()
    client.upsert_node("P", a, {"x": 1})
    assert client.flush() is None
    assert client.commit() is None
    assert client.lookup_node("P", a)["properties"] == {"x": 1}
    client.upsert_node("P", a, {"x": 2})
    client.commit()
    client.flush()
    assert client.lookup_node("P", a)["properties"] == {"x": 2}


def test_fenced_flush_is_a_storage_error(file_uri):
    first = velkor.Client(file_uri)
    first.upsert_node("P", new_id(), {})
    first.commit()
    velkor.Client(file_uri)
    with pytest.raises(RuntimeError, match="^velkor storage error: "):
        first.flush()


def test_every_write_of_a_fenced_client_says_why_it_failed(file_uri, tmp_path):
    """The first write after the take-over meets the fence and poisons the session; every later
    write is refused as poisoned. Each keeps its text and carries the same advice."""
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "a.md").write_text("# A\n")
    first = velkor.Client(file_uri)
    second = velkor.Client(file_uri)
    second.upsert_node("L", new_id(), {})
    second.commit()  # takes the log segment the first client would write next
    fenced = r"writer fenced: local epoch \d+, current epoch \d+"
    poisoned = re.escape("precondition failed: writer session poisoned by a prior terminal commit failure; "
                         "drop and reopen")
    storage, query, vault_load = "velkor storage error: ", "Cypher execution error: storage: ", "vault load failed: "
    calls = [
        (lambda: first.load_vault(str(vault), commit_every=1), vault_load + fenced),  # the loader commits
        (lambda: first.load_vault(str(vault), commit_every=1), vault_load + poisoned),
        (lambda: first.load_vault(str(vault)), storage + poisoned),  # the call commits at its end
        (lambda: first.cypher("CREATE (:L)"), query + poisoned),
        (first.commit, storage + poisoned),
        (first.flush, storage + poisoned),
    ]
    notes = set()
    for call, text in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert re.fullmatch(text, str(e.value)), str(e.value)
        assert len(getattr(e.value, "__notes__", [])) == 1, str(e.value)
        notes.update(e.value.__notes__)
    [note] = notes
    assert "Another client opened this namespace" in note and "Open a new Client" in note


# A failed commit after which the batch stays pending. On a `file://` store a directory where the
# next log segment goes makes every commit fail (its create-only put finds the name taken, and so
# does the renumbered put after the relisting, which shows no segment there) without poisoning the
# session; removing the directory lets the next commit through.
TAKEN = "precondition failed: WAL segment 2 already exists; another writer raced ahead"


def block_next_segment(namespace_dir):
    """A directory where the namespace's next log segment goes; returns it."""
    wal = namespace_dir / "wal"
    last = max((int(p.stem, 16) for p in wal.glob("*.wal") if p.is_file()), default=0)
    blocker = wal / f"{last + 1:016x}.wal"
    blocker.mkdir(parents=True)
    return blocker


def assert_pending_note(exc):
    [note] = exc.__notes__
    assert note.startswith("These writes are still staged: the next commit() or write query"), note
    assert "retry with commit(), not by running the writes again" in note, note
    assert "To drop them instead, open a new Client" in note, note


def count_w(client):
    return client.cypher("MATCH (n:W) RETURN n.i AS i ORDER BY i").rows()


def test_a_write_query_whose_commit_failed_leaves_its_writes_for_commit(tmp_path):
    """The issue's reproduction: the failed write query says its writes are still staged, and the
    next commit() stores them once."""
    uri = f"file://{tmp_path}?ns=w"
    c = velkor.Client(uri)
    c.cypher("CREATE (:W {i: 0})")
    blocker = block_next_segment(tmp_path / "w")
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE (:W {i: 1})")
    assert str(e.value) == "Cypher execution error: storage: " + TAKEN  # the text as it was
    assert_pending_note(e.value)
    assert count_w(c) == [{"i": 0}]  # staged, not committed
    blocker.rmdir()
    assert c.commit() == 2
    assert c.commit() is None
    assert count_w(c) == [{"i": 0}, {"i": 1}]
    assert count_w(velkor.Client(uri)) == [{"i": 0}, {"i": 1}]


def _acypher(client, query):
    async def main():
        return await client.acypher(query)

    return asyncio.run(main())


@pytest.mark.parametrize("call", ["commit", "cypher", "acypher", "flush", "load_vault", "load_vault_batches"])
def test_every_commit_that_leaves_the_batch_pending_says_so(tmp_path, call):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "a.md").write_text("# A\n")
    uri = f"file://{tmp_path}?ns=w"
    c = velkor.Client(uri)
    c.cypher("CREATE (:W {i: 0})")
    blocker = block_next_segment(tmp_path / "w")
    storage, query = "velkor storage error: ", "Cypher execution error: storage: "
    calls = {
        "commit": (lambda: (c.upsert_node("W", new_id(), {"i": 1}), c.commit()), storage),
        "cypher": (lambda: c.cypher("CREATE (:W {i: 1})"), query),
        "acypher": (lambda: _acypher(c, "CREATE (:W {i: 1})"), query),
        "flush": (lambda: (c.upsert_node("W", new_id(), {"i": 1}), c.flush()), storage),
        # The call's own commit at its end, and the loader's commit of a batch.
        "load_vault": (lambda: c.load_vault(str(vault)), storage),
        "load_vault_batches": (lambda: c.load_vault(str(vault), commit_every=1), "vault load failed: "),
    }
    run, prefix = calls[call]
    with pytest.raises(RuntimeError) as e:
        run()
    assert str(e.value) == prefix + TAKEN
    assert_pending_note(e.value)
    # Still pending: a retry fails the same way, with the same note.
    with pytest.raises(RuntimeError) as again:
        c.commit()
    assert str(again.value) == "velkor storage error: " + TAKEN
    assert_pending_note(again.value)
    blocker.rmdir()
    assert c.commit() == 2
    reopened = velkor.Client(uri)
    if call.startswith("load_vault"):
        assert count_w(reopened) == [{"i": 0}]
        assert reopened.cypher("MATCH (n:Note) RETURN n.key AS key").rows() == [{"key": "a"}]
    else:
        assert count_w(reopened) == [{"i": 0}, {"i": 1}]


def test_a_flush_that_fails_after_its_commit_has_no_pending_note(tmp_path):
    """Nothing stays staged when the flush's own tables fail: its commit went through."""
    uri = f"file://{tmp_path}?ns=w"
    c = velkor.Client(uri)
    c.upsert_node("W", new_id(), {"i": 0})
    (tmp_path / "w" / "sst").write_text("in the way")  # no table can be written below it
    with pytest.raises(RuntimeError) as e:
        c.flush()
    assert str(e.value).startswith("velkor storage error: ")
    assert not hasattr(e.value, "__notes__")
    assert c.commit() is None
    assert count_w(velkor.Client(uri)) == [{"i": 0}]
