"""A process forked while it holds clients: the child never waits for the parent's calls, its
`acypher` runs on workers of its own, and a client that no call was using at the fork goes on
working in the child. Each case runs in a child interpreter with a time limit: a hang fails it."""
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")

# Runs in a fresh interpreter: `fork_and_wait(child)` forks, runs `child()` in the child, which
# ends with sys.exit (so the exit hooks run) and the code it returns, and prints the child's exit
# status, or "hung" when it has not ended within a minute.
_PRELUDE = r"""
import asyncio, os, sys, threading, time
import velkor

def fork_and_wait(child):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = child()
        finally:
            sys.stdout.flush()
            sys.exit(code)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child status", os.waitstatus_to_exitcode(status), flush=True)
            return
        time.sleep(0.01)
    os.kill(pid, 9)
    print("child hung", flush=True)

async def ask(client, query):
    return (await asyncio.wait_for(client.acypher(query), 60)).rows()
"""


def _run(script):
    p = subprocess.run([sys.executable, "-c", _PRELUDE + script], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, PYTHONFAULTHANDLER="1"))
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
    for call in (lambda: busy.cypher("RETURN 1 AS x"), lambda: asyncio.run(ask(busy, "RETURN 1 AS x"))):
        try:
            call()
            print("answered")
        except RuntimeError as e:
            print(e)
    print("idle", idle.cypher("RETURN 1 AS x").rows())
    return 0

threading.Thread(target=loop, daemon=True).start()
queued.wait()
fork_and_wait(child)
os._exit(0)
""")
    refusal = "velkor: this Client was in use when the process forked and cannot be used in the child process"
    assert out == [refusal, refusal, "idle [{'x': 1}]", "child status 0"]
