"""Forks while the parent's threads work: lookups that hit the node-lookup cache, hops, writes,
flushes, queries that run on threads of their own and `acypher`, on clients of their own. Every
child, using a client no call was using or one it opens, answers right and exits within its
limit. A child that does not is reported with its stacks (Python's through faulthandler, native
ones through gdb when it is installed) before it is killed, so that a hang names where it hung.
The whole runs in a child interpreter with a limit."""
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")

_SCRIPT = r"""
import asyncio, ctypes, faulthandler, os, shutil, signal, subprocess, sys, threading, time
import velkor

FORKS = int(sys.argv[1])
CHILD_LIMIT = 60  # seconds: only a hang passes it, however busy the machine
libc = ctypes.CDLL(None, use_errno=True)
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the children inherit it

def fill(client):
    client.cypher("UNWIND range(0, 199) AS i CREATE (:P {i: i})-[:E]->(:Q {i: i})")
    client.flush()
    client.cypher("CREATE (:P {i: 1000})")  # one more in the memtable
    return client

LOOKUP = "MATCH (x:P) WHERE x.i = 5 RETURN x.i"
HOPS = "MATCH (a:P)-[:E]->(b:Q) WHERE a.i < 50 RETURN count(b) AS n, sum(b.i) AS s"

# Used by the parent's threads only.
looked = fill(velkor.Client("memory://looked"))
hopped = fill(velkor.Client("memory://hopped"))
written = fill(velkor.Client("memory://written"))
awaited = fill(velkor.Client("memory://awaited"))
# Used by no call of the parent's after this warm-up: the children's inherited client.
idle = fill(velkor.Client("memory://idle"))
for _ in range(2):
    assert idle.cypher(LOOKUP).rows() == [{"x.i": 5}]
    assert idle.cypher(HOPS).rows() == [{"n": 50, "s": 1225}]

stop = threading.Event()
errors = []

def repeat(work):
    def run():
        try:
            while not stop.is_set():
                work()
        except BaseException as e:  # a wrong answer or a failure ends the run with its text
            errors.append(repr(e))
    return threading.Thread(target=run, daemon=True)

def lookups():
    assert looked.cypher(LOOKUP).rows() == [{"x.i": 5}]

def hops():
    assert hopped.cypher(HOPS).rows() == [{"n": 50, "s": 1225}]

written_count = [0]
def writes():
    written.cypher("CREATE (:W {i: $i})", {"i": written_count[0]})
    written_count[0] += 1
    if written_count[0] % 25 == 0:
        written.flush()

# More UNION parts than run on the caller's stack: each run starts a thread of its own, whose
# state is reserved as the fork may come.
UNION = " UNION ALL ".join(f"RETURN {i} AS x" for i in range(70))
unioned = velkor.Client("memory://unioned")

def unions():
    assert len(unioned.cypher(UNION).rows()) == 70

def acypher_loop():
    async def main():
        while not stop.is_set():
            got = await asyncio.wait_for(asyncio.gather(*[awaited.acypher(q) for q in (LOOKUP, HOPS, LOOKUP)]), 60)
            assert [r.rows() for r in got] == [[{"x.i": 5}], [{"n": 50, "s": 1225}], [{"x.i": 5}]]
    asyncio.run(main())

threads = [repeat(lookups), repeat(lookups), repeat(hops), repeat(writes), repeat(unions), repeat(acypher_loop)]
for t in threads:
    t.start()

def child(k):
    # Lets gdb attach to this child although it is not gdb's own child (Yama's ptrace scope).
    libc.prctl(0x59616D61, ctypes.c_ulong(-1), 0, 0, 0)  # PR_SET_PTRACER, PR_SET_PTRACER_ANY
    got = [idle.cypher(LOOKUP).rows(), idle.cypher(HOPS).rows()]
    fresh = velkor.Client("memory://fresh")
    fresh.cypher("UNWIND range(1, 20) AS i CREATE (:P {i: i})")
    fresh.flush()
    got += [fresh.cypher(LOOKUP).rows(), fresh.cypher(LOOKUP).rows()]
    if k % 4 == 0:
        async def ask():
            return (await asyncio.wait_for(idle.acypher(LOOKUP), CHILD_LIMIT)).rows()
        got.append(asyncio.run(ask()))
    want = [[{"x.i": 5}], [{"n": 50, "s": 1225}], [{"x.i": 5}], [{"x.i": 5}]] + ([[{"x.i": 5}]] if k % 4 == 0 else [])
    if got != want:
        print(f"child {k} answered {got}", flush=True)
        return 3
    return 0

def report(pid, n):
    print(f"child {n} (pid {pid}) hung; its stacks:", flush=True)
    os.kill(pid, signal.SIGUSR1)  # its Python stacks, on the shared stderr
    time.sleep(1)
    if shutil.which("gdb"):
        try:
            native = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=120)
            print(native.stdout[-20000:], native.stderr[-2000:], flush=True)
        except subprocess.TimeoutExpired:
            print("(gdb took too long: native stacks not taken)", flush=True)
    else:
        print("(no gdb: native stacks not taken)", flush=True)

failed = []
live = {}  # pid: (k, deadline); a few children at once, so that the forks come quickly
k = 0
while k < FORKS or live:
    if k < FORKS and len(live) < 4:
        time.sleep(0.02)  # the threads get on between forks
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = child(k)
            finally:
                sys.stdout.flush()
                sys.exit(code)  # the exit hooks run, as in a child that returns
        live[pid] = (k, time.monotonic() + CHILD_LIMIT)
        k += 1
        continue
    for pid, (n, deadline) in list(live.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            del live[pid]
            if os.waitstatus_to_exitcode(status) != 0:
                failed.append((n, os.waitstatus_to_exitcode(status)))
        elif time.monotonic() > deadline:
            report(pid, n)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            del live[pid]
            failed.append((n, "hung"))
    time.sleep(0.01)
stop.set()
for t in threads:
    t.join(120)
print("forks", FORKS, "failed", failed, "errors", errors, "alive", sum(t.is_alive() for t in threads),
      "writes", written_count[0] > 0, flush=True)
os._exit(0)
"""


def test_children_forked_while_threads_read_write_and_await_answer_and_exit():
    forks = 40
    p = subprocess.run([sys.executable, "-c", _SCRIPT, str(forks)], capture_output=True, text=True, timeout=1200,
                       env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    assert p.returncode == 0, p.stdout[-20000:] + p.stderr[-20000:]
    assert p.stdout.splitlines()[-1] == f"forks {forks} failed [] errors [] alive 0 writes True", \
        p.stdout[-20000:] + p.stderr[-20000:]
