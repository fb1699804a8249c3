"""A process forked while it holds clients: the child never waits for the parent's calls, its
`acypher` runs on workers of its own, and a client that no call was using at the fork goes on
working in the child. Each case runs in a child interpreter with a time limit: a hang fails it."""
import os
import subprocess
import sys

import pytest

from forking import script_env

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")

# Runs in a fresh interpreter, with `fork_and_wait(child)` (forking.py): the child ends through
# sys.exit, so that its exit hooks run.
_PRELUDE = r"""
import asyncio, os, sys, threading, time
import velkor
from forking import fork_and_wait

async def ask(client, query):
    return (await asyncio.wait_for(client.acypher(query), 60)).rows()

# In a child: prints what `cypher` and `acypher` on `refused` say, then what `idle` answers.
def refused_in_child(refused, idle):
    for call in (lambda: refused.cypher("RETURN 1 AS x"), lambda: asyncio.run(ask(refused, "RETURN 1 AS x"))):
        try:
            call()
            print("answered")
        except RuntimeError as e:
            print(e)
    print("idle", idle.cypher("RETURN 1 AS x").rows())
    return 0
"""


def _run(script):
    p = subprocess.run([sys.executable, "-c", _PRELUDE + script], capture_output=True, text=True, timeout=300,
                       env=script_env())
    assert p.returncode == 0, p.stderr[-3000:]
    return p.stdout.splitlines()


def test_a_child_forked_while_acypher_calls_run_exits_at_once():
    out = _run(r"""
c = velkor.Client("memory://f")
c.cypher("UNWIND range(1, 300) AS i CREATE (:D {i: i})")
def keep():
    async def main():
        while True:
            await asyncio.gather(*[c.acypher("MATCH (a:D), (b:D) RETURN count(*) AS n") for _ in range(4)])
    asyncio.run(main())
threading.Thread(target=keep, daemon=True).start()
time.sleep(0.5)
fork_and_wait(lambda: 0)
print("parent", asyncio.run(ask(c, "MATCH (d:D) RETURN count(d) AS n")))
""")
    assert out == ["child status 0", "parent [{'n': 300}]"]


def test_children_forked_while_acypher_outcomes_arrive_all_return_from_the_fork():
    # The bridge's workers hand outcome after outcome to the loop while the main thread forks: a
    # child whose fork met a worker making or deleting a Python thread state would wait for good
    # inside os.fork(). Each child exits at once; each has its limit.
    forks = 600
    out = _run(r"""
c = velkor.Client("memory://f")
flowing = threading.Event()
def keep():
    async def main():
        while True:
            await asyncio.gather(*[c.acypher("RETURN 1 AS o") for _ in range(8)])
            flowing.set()
    asyncio.run(main())
threading.Thread(target=keep, daemon=True).start()
flowing.wait()
for _ in range(%d):
    fork_and_wait(lambda: 0, end=os._exit)
os._exit(0)
""" % forks)
    assert out == ["child status 0"] * forks


def test_a_child_uses_a_client_it_inherited_and_a_new_one():
    out = _run(r"""
c = velkor.Client("memory://f")
c.cypher("UNWIND range(1, 30) AS i CREATE (:D {i: i})-[:E]->(:D {i: -i})")
print("parent", asyncio.run(ask(c, "MATCH (d:D) RETURN count(d) AS n")))

def child():
    print("inherited", asyncio.run(ask(c, "MATCH (:D)-[:E]->(d:D) RETURN count(d) AS n")))
    c.cypher("CREATE (:D {i: 0})")
    c.flush()
    print("after a write", c.cypher("MATCH (d:D) RETURN count(d) AS n").rows())
    fresh = velkor.Client("memory://g")
    print("new", asyncio.run(ask(fresh, "UNWIND range(1, 3) AS x RETURN sum(x) AS s")))
    return 0

fork_and_wait(child)
print("parent", asyncio.run(ask(c, "MATCH (d:D) RETURN count(d) AS n")))
""")
    assert out == ["parent [{'n': 60}]", "inherited [{'n': 30}]", "after a write [{'n': 61}]", "new [{'s': 6}]",
                   "child status 0", "parent [{'n': 60}]"]


def test_a_client_in_use_at_the_fork_is_refused_in_the_child():
    # The query is in the session's line, or running, from the moment `acypher` returns, and it
    # runs for seconds: the fork comes while it holds the session. The loop runs in a thread of its
    # own, since a loop must not be running in the thread that forks. The parent leaves without
    # waiting for the query.
    out = _run(r"""
busy = velkor.Client("memory://busy")
idle = velkor.Client("memory://idle")
busy.cypher("UNWIND range(1, 200) AS i CREATE (:D {i: i})")
queued = threading.Event()

def loop():
    async def main():
        running = busy.acypher("MATCH (a:D), (b:D), (c:D) RETURN count(*) AS n")
        queued.set()
        await running
    asyncio.run(main())

def child():
    return refused_in_child(busy, idle)

threading.Thread(target=loop, daemon=True).start()
queued.wait()
fork_and_wait(child)
os._exit(0)
""")
    refusal = "velkor: this Client was in use when the process forked and cannot be used in the child process"
    assert out == [refusal, refusal, "idle [{'x': 1}]", "child status 0"]


def test_a_client_whose_acypher_waits_for_a_worker_at_the_fork_is_refused_in_the_child(tmp_path):
    # With the store's commit lock held, the write query on `stalled` stops in its commit holding
    # that session, and the queries behind it in its line, several times as many as the acypher
    # pool has threads, take every worker. The query on `waiting` is then in its session's line at
    # the fork with no worker to run it: nothing holds that session, yet the call waiting for it
    # stayed with the parent.
    out = _run(r"""
from commit_lock import CommitLock
root = %r
stalled = velkor.Client(f"file://{root}?ns=s")
waiting = velkor.Client("memory://waiting")
idle = velkor.Client("memory://idle")
lock = CommitLock(root)
queued = threading.Event()
answers = []

def loop():
    async def main():
        behind = [stalled.acypher("CREATE (:S)")]
        behind += [stalled.acypher("RETURN 1 AS x") for _ in range(4 * max(8, os.cpu_count() or 1))]
        last = waiting.acypher("RETURN 1 AS x")
        queued.set()
        await asyncio.gather(*behind)
        answers.append((await last).rows())
    asyncio.run(main())

def child():
    return refused_in_child(waiting, idle)

thread = threading.Thread(target=loop, daemon=True)
thread.start()
queued.wait()
lock.wait_for_a_commit()
fork_and_wait(child)
lock.release()
thread.join(120)
print("parent", answers, stalled.cypher("MATCH (n:S) RETURN count(n) AS n").rows())
""" % str(tmp_path))
    refusal = "velkor: this Client was in use when the process forked and cannot be used in the child process"
    assert out == [refusal, refusal, "idle [{'x': 1}]", "child status 0", "parent [[{'x': 1}]] [{'n': 1}]"]


def test_a_child_walks_edges_whose_tables_a_query_was_opening_ahead_at_the_fork(tmp_path):
    # A query opens the tables its hops will read on the client's pool ahead of the hops. With an
    # id that does not exist, it returns before its hops read, and the opening goes on after it:
    # the fork comes while the four tables are being opened. The child's query walks them.
    out = _run(r"""
import random, uuid
uri = "file://%s?ns=g"
ids = [str(uuid.UUID(int=i + 1)) for i in range(20000)]
c = velkor.Client(uri)
for i in ids:
    c.upsert_node("A", i, {})
c.commit()
pick = random.Random(7)
for _ in range(4):
    for _ in range(100000):
        c.upsert_edge("T", ids[pick.randrange(len(ids))], ids[pick.randrange(len(ids))], {})
    c.flush()
Q = "MATCH (a:A {_id: $id})-[:T]->(b) RETURN count(b) AS n"
want = c.cypher(Q, {"id": ids[0]}).rows()
del c
for k in range(8):
    fresh = velkor.Client(uri)  # its table cache empty
    fresh.cypher(Q, {"id": str(uuid.UUID(int=10**6 + k))})
    fork_and_wait(lambda: 0 if fresh.cypher(Q, {"id": ids[0]}).rows() == want else 3, limit=30)
""" % str(tmp_path))
    assert out == ["child status 0"] * 8


def test_a_childs_acypher_runs_apart_from_its_event_loop():
    # The outcome of an `acypher` reaches the loop through `call_soon_threadsafe`, called by the
    # thread that ran the query: in the child as in the parent, a thread other than the loop's.
    out = _run(r"""
async def runner_threads(client, query):
    loop = asyncio.get_running_loop()
    threads = []
    schedule = loop.call_soon_threadsafe
    def noting(*args, **kwargs):
        threads.append(threading.get_ident())
        return schedule(*args, **kwargs)
    loop.call_soon_threadsafe = noting
    await asyncio.wait_for(client.acypher(query), 60)
    return threads

def apart(client):
    threads = asyncio.run(runner_threads(client, "UNWIND range(1, 3) AS x RETURN sum(x) AS s"))
    return len(threads) == 1 and threads[0] != threading.get_ident()

c = velkor.Client("memory://f")
print("parent apart", apart(c))

def child():
    print("child apart", apart(c), apart(velkor.Client("memory://g")))
    return 0

fork_and_wait(child)
print("parent apart", apart(c))
""")
    assert out == ["parent apart True", "child apart True True", "child status 0", "parent apart True"]
