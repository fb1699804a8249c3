"""Client.acypher: the asyncio bridge. Queries of one client run one after the other, a query
cancelled while it waits for the session leaves the line, and the event loop keeps running other
coroutines while a query executes."""
import asyncio
import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velkor

from bounded import run_bounded
from commit_lock import CommitLock
from conftest import needs_query_writes

# A quarter of a million rows through the walker: long enough that other work visibly happens
# meanwhile.
SLOW = "UNWIND range(1, 500) AS a UNWIND range(1, 500) AS b RETURN count(*) AS n"
SLOW_ROWS = [{"n": 250_000}]
_names = itertools.count()


@pytest.fixture
def client():
    return velkor.Client(f"memory://acypher{next(_names)}")


def run(coro):
    return asyncio.run(coro)


def test_outside_a_running_loop_raises_at_once(client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.acypher("RETURN 1 AS x")
    with pytest.raises(TypeError):
        client.acypher(1)


def test_same_result_as_cypher_and_errors_through_the_future(client):
    async def main():
        fut = client.acypher("RETURN $v AS v, [1, {a: 2}] AS l", {"v": "x"})
        assert isinstance(fut, asyncio.Future)
        r = await fut
        assert type(r) is velkor.QueryResult and r.rows() == client.cypher("RETURN 'x' AS v, [1, {a: 2}] AS l").rows()
        bad = client.acypher("MATCH (n")  # raised by the awaiting, not by the call
        with pytest.raises(ValueError, match=r"^Cypher parse error \["):
            await bad
        with pytest.raises(RuntimeError, match="^Cypher execution error: EvalError: integer division by zero"):
            await client.acypher("RETURN 1 / 0 AS x")
        with pytest.raises(ValueError, match="unsupported Python value for Cypher parameter: set"):
            client.acypher("RETURN 1", {"v": set()})  # argument errors: raised by the call
        return (await client.acypher(query="RETURN 2 AS two")).first()

    assert run(main()) == {"two": 2}


@pytest.mark.parametrize("refusals", [1, 4])
def test_a_result_that_cannot_be_handed_over_fails_its_future_with_memory_error(client, refusals):
    """Memory running short as the worker hands the result to the loop must not leave the awaiting
    coroutine waiting for good: it gets a MemoryError instead, however many times the loop refuses
    the hand-over for want of memory before it takes one."""

    class ShortLoop(asyncio.SelectorEventLoop):
        left = refusals

        def call_soon_threadsafe(self, *args, **kwargs):
            if ShortLoop.left:
                ShortLoop.left -= 1
                raise MemoryError
            return super().call_soon_threadsafe(*args, **kwargs)

    async def main():
        with pytest.raises(MemoryError):
            await asyncio.wait_for(client.acypher("RETURN 1 AS x"), 120)  # the limit only guards a hang
        assert ShortLoop.left == 0
        return (await client.acypher("RETURN 2 AS x")).first()

    loop = ShortLoop()
    try:
        assert loop.run_until_complete(main()) == {"x": 2}
    finally:
        loop.close()


# Awaits `QUERY` three times, each under an address-space limit at the process's size when it is
# called, so that nothing the hand-over of the outcome needs can be mapped afresh; prints what
# each await gave (its row count, or MemoryError).
_NO_ROOM = r"""
import asyncio, resource, velkor
c = velkor.Client("memory://room")
c.cypher("UNWIND range(1, 3000) AS i CREATE (:L {i: i})")

def size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

async def main():
    await c.acypher("RETURN 1 AS x")  # the bridge and its workers exist
    got = []
    for _ in range(3):
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size(), hard))
        try:
            got.append(await c.acypher(QUERY))
        except MemoryError:
            got.append(None)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    return got

print(*["MemoryError" if r is None else len(r) for r in asyncio.run(main())])
"""


@pytest.mark.parametrize("query", ["UNWIND range(1, 3000) AS i RETURN i", "MATCH (n:L) RETURN n"])
def test_an_acypher_awaited_with_no_memory_to_spare_ends(query):
    """The future ends with the outcome or with a MemoryError the caller catches, never waits for
    good, although the worker cannot map a page more as it hands the outcome to the loop. The
    child's limit only guards a hang."""
    status, out, _ = run_bounded(f"QUERY = {query!r}\n" + _NO_ROOM, address_space=3 << 30, timeout=120)
    got = out.split()
    assert status == 0 and len(got) == 3 and set(got) <= {"3000", "MemoryError"}, out[-3000:]


# The preload library that fails a chosen allocation of a thread (py/tests/alloc_fault.cpp).
ALLOC_FAULT = (Path(os.environ.get("VELKOR_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
               / "py_tests" / "libvelkor_alloc_fault.so").resolve()

# Fails the 1st, then the 2nd, ... allocation the `acypher` call makes on the calling thread, until
# one call makes fewer, so that memory runs out once at each point of the call, from its
# arguments to the submission of its job. After each, a query of the same client must still
# complete (prints one line per call: n, whether an allocation failed, what the call gave), and
# the interpreter must exit.
_FAILED_ALLOCATION = r"""
import asyncio, ctypes, sys, velkor
fault = ctypes.CDLL(sys.argv[1])  # the preloaded library, whose countdown is per thread
c = velkor.Client("memory://short")

async def main():
    await c.acypher("RETURN 0 AS x")  # the bridge and its workers exist
    for n in range(1, 100):
        fault.alloc_fault_arm(n)
        try:
            future = c.acypher("RETURN 1 AS x")
        except MemoryError:
            future = None
        failed = fault.alloc_fault_disarm()
        print(n, "failed" if failed else "-", "MemoryError" if future is None else "future", flush=True)
        if future is not None:
            try:
                assert (await future).first() == {"x": 1}
            except MemoryError:
                pass
        assert (await c.acypher("RETURN 2 AS x")).first() == {"x": 2}
        if not failed:
            return
    raise AssertionError("the call never stopped allocating")

asyncio.run(main())
print("exiting", flush=True)
"""


def test_memory_running_out_in_an_acypher_call_leaves_the_client_and_the_exit_free():
    """A call that fails for want of memory after taking its place in the session's line and its
    count among the computations in flight gives both back: otherwise the client's next query
    waits behind a place no worker takes, or the exit waits for a computation that never ran."""
    assert ALLOC_FAULT.exists(), f"build the project first: {ALLOC_FAULT} is missing"
    env = dict(os.environ, PYTHONFAULTHANDLER="1", LD_PRELOAD=str(ALLOC_FAULT))
    try:
        # The limit only guards against a hang: the script takes a second or two.
        p = subprocess.run([sys.executable, "-c", _FAILED_ALLOCATION, str(ALLOC_FAULT)], capture_output=True,
                           text=True, env=env, timeout=120)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else e.stdout
        pytest.fail(f"waited for good after:\n{out}")
    lines = [line.split() for line in p.stdout.splitlines()]
    assert p.returncode == 0 and lines[-1] == ["exiting"], f"status {p.returncode}\n{p.stdout}\n{p.stderr[-3000:]}"
    calls = lines[:-1]
    # The last call made no allocation fail, so every allocation of the call failed once before it.
    assert calls[-1][1:] == ["-", "future"] and ["failed", "MemoryError"] in [c[1:] for c in calls], p.stdout


def test_two_queries_of_one_client_run_one_after_the_other(tmp_path):
    """The first query waits in its commit for the store's commit lock, which the test holds; the
    second, behind it, sees what the first wrote."""
    client = velkor.Client(f"file://{tmp_path}?ns=c")
    needs_query_writes(client)

    async def main():
        lock = CommitLock(str(tmp_path))
        first = client.acypher("CREATE (:First)")
        second = client.acypher("MATCH (n:First) RETURN count(n) AS n")
        lock.wait_for_a_commit()
        for _ in range(100):
            assert not first.done() and not second.done()
            await asyncio.sleep(0)
        lock.release()
        assert (await second).first() == {"n": 1}
        await first

    run(main())


def test_cancelled_while_waiting_leaves_nothing_behind(client):
    async def main():
        running = client.acypher(SLOW)
        waiting = [client.acypher("RETURN 1 AS x") for _ in range(40)]  # more than the pool's threads
        for w in waiting:
            w.cancel()
        await asyncio.sleep(0)  # the done callbacks take the queries out of the line
        last = client.acypher("RETURN 'last' AS x")
        assert (await running).rows() == SLOW_ROWS
        assert (await last).first() == {"x": "last"}
        assert all(w.cancelled() for w in waiting)
        assert client.cypher("RETURN 3 AS x").first() == {"x": 3}  # the session is free

    run(main())


def test_cancelled_while_running_completes_and_drops_its_result(tmp_path):
    """The store's commit lock, held by the test, keeps the query running until it is cancelled."""
    client = velkor.Client(f"file://{tmp_path}?ns=c")
    needs_query_writes(client)

    async def main():
        lock = CommitLock(str(tmp_path))
        running = client.acypher("CREATE (:Running)")
        lock.wait_for_a_commit()
        assert running.cancel()
        lock.release()
        with pytest.raises(asyncio.CancelledError):
            await running
        assert (await client.acypher("MATCH (n:Running) RETURN count(n) AS n")).first() == {"n": 1}

    run(main())


def test_cancelled_write_query_runs_whole_or_not_at_all(tmp_path):
    """A write query cancelled before it holds the session never runs; one cancelled once it holds
    it runs to its end and commits; one cancelled at whatever moment does one or the other. The
    store's commit lock, held by the test, stops a write query in its commit, so that the first
    two cancellations come at a known point in the query whatever the timing."""
    root = str(tmp_path)
    client = velkor.Client(f"file://{root}?ns=c")
    needs_query_writes(client)

    def count(label):
        return client.cypher(f"MATCH (n:{label}) RETURN count(n) AS n").first()["n"]

    async def main():
        lock = CommitLock(root)
        ahead = client.acypher("CREATE (:Ahead)")  # nothing behind it runs until the lock is released
        queued = client.acypher("UNWIND range(1, 100) AS i CREATE (:Queued {i: i})")
        assert queued.cancel()
        await asyncio.sleep(0)  # the done callbacks take the query out of the line
        lock.release()
        await ahead

        lock = CommitLock(root)
        started = client.acypher("UNWIND range(1, 5000) AS i CREATE (:Started {i: i})")
        lock.wait_for_a_commit()  # the query holds the session: it is in its commit
        assert started.cancel()
        lock.release()
        await client.acypher("RETURN 1 AS x")  # after the cancelled query in the line

        anytime = client.acypher("UNWIND range(1, 5000) AS i CREATE (:Anytime {i: i})")
        await asyncio.sleep(0)
        anytime.cancel()
        await client.acypher("RETURN 1 AS x")

    run(main())
    assert client.commit() is None  # nothing of any of them left pending
    assert (count("Ahead"), count("Queued"), count("Started")) == (1, 0, 5000)
    assert count("Anytime") in (0, 5000)


def test_other_coroutines_run_while_a_query_executes(tmp_path):
    """The query waits in its commit for the store's commit lock, which the test holds: the loop
    turns meanwhile, and the query ends once the lock is free."""
    client = velkor.Client(f"file://{tmp_path}?ns=c")
    needs_query_writes(client)

    async def main():
        lock = CommitLock(str(tmp_path))
        query = client.acypher("UNWIND range(1, 3) AS i CREATE (:N {i: i})")
        lock.wait_for_a_commit()

        async def ticker():
            for _ in range(100):
                assert not query.done()
                await asyncio.sleep(0)

        await ticker()
        lock.release()
        return await query

    run(main())
    assert client.cypher("MATCH (n:N) RETURN count(n) AS n").first() == {"n": 3}


def test_synchronous_call_on_the_loop_thread_while_a_query_runs(client):
    async def main():
        query = client.acypher(SLOW)
        # Waits behind the query for the session, with the interpreter lock released, so the
        # query can still finish and hand its result over.
        assert client.cypher("RETURN 5 AS x").first() == {"x": 5}
        return await query

    assert run(main()).rows() == SLOW_ROWS


def test_queries_on_several_clients_and_loops():
    clients = [velkor.Client(f"memory://multi{i}") for i in range(3)]

    async def main():
        results = await asyncio.gather(*(c.acypher("RETURN $i AS i", {"i": i}) for i, c in enumerate(clients)
                                         for _ in range(5)))
        return [r.first()["i"] for r in results]

    assert run(main()) == [i for i in range(3) for _ in range(5)]
    assert run(main()) == [i for i in range(3) for _ in range(5)]  # a second loop


# --- the interpreter's exit ---------------------------------------------------------------------

_EXIT_SCRIPT = r"""
import asyncio, sys
import velkor

uri, query = sys.argv[1], sys.argv[2]
client = velkor.Client(uri)

async def main():
    return (await client.acypher(query)).rows()

print(asyncio.run(main()))
"""


@pytest.mark.parametrize("query", ["RETURN 1 AS x", "CREATE (:Mark {n: 1})"])
def test_exit_right_after_an_acypher_is_clean(tmp_path, query):
    """The pool's worker completes the future while the main thread may already be leaving: the
    interpreter must still exit normally, every time."""
    uri = f"file://{tmp_path}?ns=exit"
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    runs = 30
    for i in range(runs):
        p = subprocess.run([sys.executable, "-c", _EXIT_SCRIPT, uri, query], capture_output=True, text=True,
                           env=env, timeout=60)
        assert p.returncode == 0, f"run {i}: status {p.returncode}\n{p.stderr[-3000:]}"
    if query.startswith("CREATE"):
        assert velkor.Client(uri).cypher("MATCH (m:Mark) RETURN count(m) AS c").first() == {"c": runs}


# A loop that refuses every hand-over for want of memory, closed while the query runs: the worker
# tries the hand-over again while the loop is open, and gives up once it is closed, so that the
# exit, which waits for it, ends.
_CLOSED_WHILE_REFUSING = r"""
import asyncio, velkor
c = velkor.Client("memory://closed")

class Refusing(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, *args, **kwargs):
        raise MemoryError

async def start():
    return c.acypher("UNWIND range(1, 500) AS a UNWIND range(1, 500) AS b RETURN count(*) AS n")

loop = Refusing()
future = loop.run_until_complete(start())
loop.close()
"""


def test_exit_after_the_loop_closed_while_refusing_hand_overs_ends():
    # The limit only guards against a hang: a clean exit takes well under a second.
    p = subprocess.run([sys.executable, "-c", _CLOSED_WHILE_REFUSING], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONFAULTHANDLER="1"), timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]


# Daemon threads that start one `acypher` after another while the main thread leaves: the exit
# must refuse their later calls instead of waiting for them to stop coming.
_EXIT_WHILE_CALLING = r"""
import asyncio, threading, time, velkor
c = velkor.Client("memory://d")
c.cypher("UNWIND range(1, 200) AS i CREATE (:D {i: i})")
async def run():
    return await c.acypher("MATCH (a:D), (b:D) RETURN count(*) AS n")
def loop():
    while True:
        asyncio.run(run())
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


def test_exit_while_daemon_threads_keep_calling_acypher_ends():
    from concurrent.futures import ThreadPoolExecutor

    env = dict(os.environ, PYTHONFAULTHANDLER="1")

    def child(_):
        # The limit only guards against a hang: a clean exit takes well under a second.
        try:
            return subprocess.run([sys.executable, "-c", _EXIT_WHILE_CALLING], capture_output=True, text=True,
                                  env=env, timeout=120)
        except subprocess.TimeoutExpired as e:
            return e

    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(child, range(8)))
    hung = [r for r in runs if isinstance(r, subprocess.TimeoutExpired)]
    assert not hung, f"{len(hung)} of {len(runs)} runs never exited"
    failed = [p for p in runs if p.returncode != 0]
    assert not failed, (f"{len(failed)} of {len(runs)} runs failed; status {failed[0].returncode}\n"
                        f"{failed[0].stderr[-3000:]}")
