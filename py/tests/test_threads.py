"""Threads sharing one client and threads with their own: no crash, no lost write, no deadlock."""
import ctypes
import os
import subprocess
import sys
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pytest

import velkor

from conftest import new_id

THREADS = 6
ROUNDS = 30


def _run(threads):
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "deadlock"


def test_threads_sharing_one_client_and_threads_with_their_own(uri, tmp_path):
    shared = velkor.Client(uri)
    lsns, failures = [], []
    own_ids = {}

    def on_shared(k):
        try:
            for r in range(ROUNDS):
                if r % 2:
                    shared.upsert_node("Shared", new_id(), {"k": k, "r": r})
                else:
                    shared.merge_nodes("Shared", [{"id": new_id(), "k": k}, {"id": new_id(), "k": k}])
                lsn = shared.commit()
                if lsn is not None:
                    lsns.append(lsn)
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    def on_own(k):
        try:
            c = velkor.Client(f"memory://own{k}")
            ids = [new_id() for _ in range(ROUNDS)]
            for i in ids:
                c.upsert_node("Own", i, {"k": k})
                c.commit()
            own_ids[k] = (c, ids)
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    threads = [threading.Thread(target=on_shared, args=(k,)) for k in range(THREADS)]
    threads += [threading.Thread(target=on_own, args=(k,)) for k in range(THREADS)]
    _run(threads)
    assert not failures
    staged = THREADS * ROUNDS // 2 * 3  # half the rounds stage one node, half two
    # Every staged node was committed by some commit: the LSNs 1..staged are all durable.
    assert max(lsns) == staged
    assert shared.commit() is None
    assert len(shared.scan_label("Shared")) == staged
    for c, ids in own_ids.values():
        assert [n["id"] for n in c.scan_label("Own")] == sorted(ids)


def test_waiting_on_the_session_lets_other_python_threads_run(file_uri):
    # A thread that held the interpreter lock through the whole commit would leave no timestamp
    # of the other thread strictly inside the call.
    c = velkor.Client(file_uri)
    c.merge_nodes("L", [{"id": new_id(), "v": "x" * 100} for _ in range(20_000)])
    stamps = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=ticker)
    t.start()
    t0 = time.perf_counter()
    c.commit()
    t1 = time.perf_counter()
    done.set()
    t.join()
    assert any(t0 < s < t1 for s in stamps)


def test_no_reference_leak_over_many_calls(client):
    ids = [new_id() for _ in range(50)]
    label = "Leak" + "x"
    props = {"name": "n" * 10, "v": [1.0, 2.0], "b": b"x"}
    rows = [{"id": i, "p": 1} for i in ids]
    edge_rows = [{"src": ids[0], "dst": i} for i in ids]
    before = [sys.getrefcount(o) for o in (label, props, rows, ids[0])]

    def calls():
        for i in ids:
            client.upsert_node(label, i, props)
            client.upsert_node_with_labels([label, "B"], i, props)
        client.merge_nodes(label, rows)
        client.merge_edges("E", edge_rows)
        client.upsert_edge("E", ids[0], ids[1], props)
        client.tombstone_edge("E", ids[0], ids[1])
        client.tombstone_node(label, ids[2])
        for bad in ({"p": object()}, {1: 2}):
            with pytest.raises((ValueError, TypeError)):
                client.upsert_node(label, ids[0], bad)
        with pytest.raises(ValueError):
            client.upsert_node(label, "bad", props)
        with pytest.raises(TypeError):
            client.upsert_node(label, ids[0])
        client.commit()
        client.cache_stats()
        client.namespace_prefix()
        client.store_repr()
        client.lookup_node(label, ids[0])
        client.out_edges("E", ids[0])
        client.in_edges("E", ids[1])
        client.scan_label(label)
        client.scan_edge_type("E")

    calls()  # warm caches and interned objects
    tracemalloc.start()
    try:
        calls()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(20):
            calls()
        last, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in (label, props, rows, ids[0])] == before
    # Python objects leaked per round would add up to kilobytes over 20 rounds.
    assert last - first < 20_000, (first, last)


# --- the interpreter's exit ---------------------------------------------------------------------

# Daemon threads that call the client without pause while the main thread leaves. At any moment
# some of them are inside a call, about to take the interpreter lock back.
_EXIT_WHILE_QUERYING = r"""
import threading, time, velkor
c = velkor.Client("memory://d")
c.cypher("UNWIND range(1, 20) AS i CREATE (:D {i: i})")
def spin():
    while True:
        c.cypher("MATCH (a:D) RETURN count(*) AS n")
for _ in range(8):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.2)
"""
# Children run, four at a time. On a build where a thread returning from a call can abort the
# exit, nearly every child aborts.
EXIT_RUNS = 8


def test_exit_while_daemon_threads_are_inside_calls_is_clean():
    """The interpreter ends a daemon thread that asks for its lock once finalisation has begun;
    a thread returning from a call then must not take the process down with it."""
    env = dict(os.environ, PYTHONFAULTHANDLER="1")

    def child(_):
        return subprocess.run([sys.executable, "-c", _EXIT_WHILE_QUERYING], capture_output=True, text=True,
                              env=env, timeout=60)

    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(child, range(EXIT_RUNS)))
    failed = [p for p in runs if p.returncode != 0]
    assert not failed, (f"{len(failed)} of {len(runs)} runs failed; status {failed[0].returncode}\n"
                        f"{failed[0].stderr[-3000:]}")


class _PhdrInfo(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]


def _modules_without_thread_local_storage():
    """The loaded modules that have thread-local storage but none yet in the calling thread."""
    missing = []

    @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_PhdrInfo), ctypes.c_size_t, ctypes.c_void_p)
    def visit(info, size, data):
        if info.contents.tls_modid and not info.contents.tls_data:
            missing.append((info.contents.name or b"").decode())
        return 0

    ctypes.CDLL(None).dl_iterate_phdr(visit, None)
    return missing


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the loader's module list (dl_iterate_phdr)")
def test_a_python_thread_calling_in_has_every_module_thread_local_storage(client):
    """Running out of memory in a thread must raise MemoryError: no library may first need its
    thread-local storage then, when the loader cannot allocate it and ends the process. The
    extension's libraries get theirs lazily, as a library loaded into a process does."""
    found = {}

    def call_in():
        found["before"] = _modules_without_thread_local_storage()
        client.cypher("RETURN 1 AS x")
        found["after"] = _modules_without_thread_local_storage()

    t = threading.Thread(target=call_in)
    t.start()
    t.join(timeout=60)
    assert found["before"], "no module lacks thread-local storage in a new thread: the test proves nothing"
    assert found["after"] == []
