"""A client that a call was using when the process forked: in the child every one of its calls
raises the same refusal at once, whatever the parent's call held at the fork (the session, the
table cache's locks), while a client no call was using answers the same calls. The case runs in a
child interpreter with a time limit: a call that waits fails it, naming the call."""
import os
import subprocess
import sys

import pytest

from forking import script_env

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")

_SCRIPT = r"""
import asyncio, os, sys, threading, uuid
import velkor
from forking import fork_and_wait

busy = velkor.Client("memory://busy", cache_bytes=1 << 20)
idle = velkor.Client("memory://idle")
busy.cypher("UNWIND range(1, 200) AS i CREATE (:D {i: i})")
busy.flush()
queued = threading.Event()

def loop():
    async def main():
        # In the session's line from the moment `acypher` returns, then reading the flushed table
        # through the cache for minutes: the fork comes while it waits or runs, on any machine.
        running = busy.acypher("MATCH (a:D), (b:D), (c:D), (d:D) RETURN count(*) AS n")
        queued.set()
        await running
    asyncio.run(main())

n = str(uuid.uuid4())
m = str(uuid.uuid4())
vault = sys.argv[1]

async def ask(c):
    return await asyncio.wait_for(c.acypher("RETURN 1 AS x"), 60)

calls = [
    ("upsert_node", lambda c: c.upsert_node("D", n, {})),
    ("upsert_node_with_labels", lambda c: c.upsert_node_with_labels(["D"], n, {})),
    ("tombstone_node", lambda c: c.tombstone_node("D", n)),
    ("upsert_edge", lambda c: c.upsert_edge("E", n, m, {})),
    ("tombstone_edge", lambda c: c.tombstone_edge("E", n, m)),
    ("merge_nodes", lambda c: c.merge_nodes("D", [{"id": m}])),
    ("merge_edges", lambda c: c.merge_edges("E", [{"src": n, "dst": m}])),
    ("commit", lambda c: c.commit()),
    ("flush", lambda c: c.flush()),
    ("lookup_node", lambda c: c.lookup_node("D", n)),
    ("out_edges", lambda c: c.out_edges("E", n)),
    ("in_edges", lambda c: c.in_edges("E", m)),
    ("scan_label", lambda c: c.scan_label("D")),
    ("scan_edge_type", lambda c: c.scan_edge_type("E")),
    ("scan_label_arrow", lambda c: c.scan_label_arrow("D")),
    ("load_vault", lambda c: c.load_vault(vault)),
    ("cypher", lambda c: c.cypher("MATCH (d:D) RETURN count(d) AS n")),
    ("acypher", lambda c: asyncio.run(ask(c))),
    ("cache_stats", lambda c: c.cache_stats()),
    ("namespace_prefix", lambda c: c.namespace_prefix()),
    ("store_repr", lambda c: c.store_repr()),
]

def child():
    for name, call in calls:
        print("calling", name, flush=True)
        try:
            call(busy)
            print(name, "answered", flush=True)
        except RuntimeError as e:
            print(name, e, flush=True)
    for name in ("cache_stats", "namespace_prefix", "store_repr", "cypher"):
        print("idle", name, type(dict(calls)[name](idle)).__name__, flush=True)

threading.Thread(target=loop, daemon=True).start()
queued.wait()
fork_and_wait(lambda: child() or 0, end=os._exit)
print("parent", type(busy.cache_stats()).__name__)
os._exit(0)
"""

_REFUSAL = "velkor: this Client was in use when the process forked and cannot be used in the child process"


def test_every_call_of_a_client_in_use_at_the_fork_is_refused_in_the_child(tmp_path):
    (tmp_path / "a.md").write_text("# A\n")
    p = subprocess.run([sys.executable, "-c", _SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=300,
                       env=script_env())
    assert p.returncode == 0, p.stderr[-3000:]
    out = [line for line in p.stdout.splitlines() if not line.startswith("calling ")]
    names = [line.split()[1] for line in p.stdout.splitlines() if line.startswith("calling ")]
    assert out[:len(names)] == [f"{name} {_REFUSAL}" for name in names], p.stdout
    assert len(names) == 21
    assert out[len(names):-1] == ["idle cache_stats tuple", "idle namespace_prefix str", "idle store_repr str",
                                  "idle cypher QueryResult", "child status 0"]
    assert out[-1] == "parent tuple"
