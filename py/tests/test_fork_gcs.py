"""A `gs://` client used on both sides of a fork, against the fake GCS server of the C++ tests
(platform/objstore/tests/fake_gcs/fake_gcs.py): the child inherits the parent's open connections
and must open its own, so that every answer and every commit's outcome is right in both processes.
Each case runs in a child interpreter with a time limit: a hang fails it."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

from forking import script_env

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")

FAKE_GCS = Path(__file__).resolve().parents[2] / "platform" / "objstore" / "tests" / "fake_gcs" / "fake_gcs.py"
BUCKET = "fork-bucket"


@pytest.fixture(scope="module")
def emulator_host():
    server = subprocess.Popen([sys.executable, str(FAKE_GCS), BUCKET], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        yield f"127.0.0.1:{port}"
    finally:
        server.stdin.close()
        server.wait(timeout=30)


# Four flushed tables of 2,000 :D nodes, read through a cache too small to keep any, so that every
# query fetches them again. The parent reads while its child works (`fork_and_wait`, forking.py).
_PRELUDE = r"""
import os
import velkor
from forking import fork_and_wait

c = velkor.Client(URI, cache_bytes=1)
for t in range(4):
    c.cypher(f"UNWIND range(1, 2000) AS i CREATE (:D {{v: {t} * 2000 + i}})")
    c.flush()
COUNT = "MATCH (n:D) RETURN count(n) AS n, sum(n.v) AS s"
WANT = [{"n": 8000, "s": 32004000}]

def wrong_reads(times):
    wrong = []
    for _ in range(times):
        try:
            got = c.cypher(COUNT).rows()
        except Exception as e:
            got = repr(e)
        if got != WANT:
            wrong.append(got)
    return wrong

assert wrong_reads(3) == []
parent_wrong = []
"""


def _run(emulator_host, namespace, script):
    uri = f"gs://{BUCKET}?ns={namespace}"
    p = subprocess.run([sys.executable, "-c", f"URI = {uri!r}\n" + _PRELUDE + script], capture_output=True, text=True,
                       timeout=300, env=script_env(STORAGE_EMULATOR_HOST=emulator_host))
    assert p.returncode == 0, p.stderr[-3000:]
    return p.stdout.splitlines()


def test_parent_and_child_read_through_one_client_at_once(emulator_host):
    out = _run(emulator_host, "reads", r"""
def child():
    wrong = wrong_reads(40)
    print("child wrong", wrong[:3], flush=True)
    return 0
fork_and_wait(child, beside=lambda: parent_wrong.extend(wrong_reads(1)), end=os._exit)
print("parent wrong", parent_wrong[:3])
""")
    assert out == ["child wrong []", "child status 0", "parent wrong []"]


def test_child_commits_are_reported_as_stored_while_the_parent_reads(emulator_host):
    # Each CREATE commits before it returns: those the child was told failed must not be stored,
    # and those it was told were done must be, as a client opened afterwards reads them.
    out = _run(emulator_host, "commits", r"""
def child():
    failed, first_error = [], None
    for i in range(40):
        try:
            c.cypher("CREATE (:W {i: $i})", {"i": i})
        except Exception as e:
            failed.append(i)
            first_error = first_error or repr(e)
    print("child failed", failed, first_error, flush=True)
    return 0
fork_and_wait(child, beside=lambda: parent_wrong.extend(wrong_reads(1)), end=os._exit)
print("parent wrong", parent_wrong[:3])
stored = velkor.Client(URI).cypher("MATCH (w:W) RETURN w.i AS i ORDER BY i").rows()
print("stored", [r["i"] for r in stored])
""")
    assert out[1:3] == ["child status 0", "parent wrong []"]
    assert out[0].startswith("child failed [")
    failed = ast.literal_eval(out[0][len("child failed "):out[0].index("]") + 1])
    assert out[3] == f"stored {[i for i in range(40) if i not in failed]}", "a commit's outcome is not what was stored"
    assert out[0] == "child failed [] None"
