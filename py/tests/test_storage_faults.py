"""What a client reports when the store lost an object or memory runs out in a flush: an error at
the call that met it, never an empty graph or lost writes."""
import subprocess
import sys

import pytest

import velkor


def count(client):
    return client.cypher("MATCH (n) RETURN count(n) AS k").first()["k"]


def test_a_lost_manifest_pointer_refuses_the_namespace_and_restoring_it_reopens_it(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    c = velkor.Client(uri)
    c.cypher("UNWIND range(1, 100) AS i CREATE (:P {i: i})")
    c.flush()
    c.cypher("CREATE (:P {i: 101})")
    del c
    manifest = tmp_path / "g" / "manifest"
    pointer = manifest / "current.json"
    saved = pointer.read_bytes()
    pointer.unlink()
    before = sorted(p.name for p in manifest.iterdir())
    latest = f"g/manifest/{before[-1]}"  # the highest version: the names are zero-padded

    with pytest.raises(RuntimeError) as e:
        velkor.Client(uri)
    text = str(e.value)
    assert "manifest/current.json" in text and "namespace 'g'" in text, text
    assert f"the latest is {latest}" in text, text
    assert sorted(p.name for p in manifest.iterdir()) == before  # nothing written

    pointer.write_bytes(saved)
    assert count(velkor.Client(uri)) == 101


def test_a_lone_first_manifest_without_its_pointer_is_adopted(tmp_path):
    """What a bootstrap that stopped between its two writes leaves opens as the empty graph."""
    uri = f"file://{tmp_path}?ns=g"
    c = velkor.Client(uri)  # bootstraps, and commits nothing
    del c
    (tmp_path / "g" / "manifest" / "current.json").unlink()
    c = velkor.Client(uri)
    assert count(c) == 0
    c.cypher("CREATE (:P {i: 1})")
    del c
    assert count(velkor.Client(uri)) == 1


# Flushes under an address-space limit at growing margins above what the process maps, in two
# rounds: with 3,000 nodes and 1,500 edges committed (the codecs' tables are what most often fails),
# then with ten times as many (the engine's own allocations fail first). Each flush that succeeds
# is followed by a commit of as many more. Prints every failure that is not MemoryError; at the end,
# with memory back, flushes and counts the nodes and edges (as twice the edges, to compare with the
# nodes), then counts them again in a client opened afresh.
_FLUSH_UNDER_LIMIT = r"""
import resource, sys, velkor
uri = sys.argv[1]
c = velkor.Client(uri)
def mapped():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
committed = 0
def commit_more(pairs):
    global committed
    c.cypher("UNWIND range(1, $pairs) AS i CREATE (:P {i: $base + i, s: 'text ' + toString(i)})"
             "-[:E {w: 'edge ' + toString(i)}]->(:P {i: $base + $pairs + i, s: 'more text'})",
             {"base": committed, "pairs": pairs})
    c.commit()
    committed += 2 * pairs
for pairs, step in [(1500, 64 << 10), (15000, 256 << 10)]:
    commit_more(pairs)
    failures = 0
    for margin in range(0, 4 << 20, step):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + margin, hard))
        try:
            c.flush()
            ok = True
        except MemoryError:
            ok = False
        except BaseException as e:
            ok = None
            wrong = f"{type(e).__name__}: {e}"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if ok is None:
            print("wrong failure at margin", margin, wrong)
        elif ok:
            commit_more(pairs)
        else:
            failures += 1
    print(pairs, "pairs: memory errors", failures, file=sys.stderr)
c.flush()
query = "MATCH (n:P) OPTIONAL MATCH (n)-[e:E]->() RETURN count(DISTINCT n.i) AS k, 2 * count(e.w) AS d"
print("flushed", c.cypher(query).first(), committed)
del c
print("reopened", velkor.Client(uri).cypher(query).first(), committed)
"""


def test_memory_running_out_in_a_flush_is_memory_error_and_loses_nothing(tmp_path):
    """Whichever allocation fails (the codec's, the table encoder's, another), the flush raises
    MemoryError, keeps every committed write and succeeds once memory is back."""
    p = subprocess.run([sys.executable, "-c", _FLUSH_UNDER_LIMIT, f"file://{tmp_path}?ns=g"], capture_output=True,
                       text=True, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr[-3000:]
    lines = p.stdout.splitlines()
    assert not [line for line in lines if line.startswith("wrong")], p.stdout
    committed = int(lines[-1].split()[-1])
    expected = f"{{'k': {committed}, 'd': {committed}}} {committed}"
    assert lines[-2:] == [f"flushed {expected}", f"reopened {expected}"], p.stdout + p.stderr[-3000:]
