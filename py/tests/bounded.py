"""Runs a script in a child interpreter under an address-space limit, so that a fault which
would exhaust memory ends the child rather than the test run or the machine."""
import os
import resource
import subprocess
import sys
import threading

# The executors a query can run on, by the switches that choose them.
EXECUTORS = {
    "walker": {},
    "factorised": {"VELKOR_FACTORIZE": "1"},
    "multiway": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"},
}

# Script lines that fill client `c` with a complete graph: 40 `D` nodes (`k` 0 or 1) and an `E`
# edge from each to every other, committed. Every walk of n hops has 39^n ends.
COMPLETE_GRAPH = """
import uuid
ids = [str(uuid.UUID(int=i + 1)) for i in range(40)]
for n, i in enumerate(ids):
    c.upsert_node("D", i, {"k": n % 2})
for a in ids:
    for b in ids:
        if a != b:
            c.upsert_edge("E", a, b, {})
c.commit()
"""


def run_bounded(script, *, address_space, env=None, timeout=600):
    """Runs `script` with `python -c`; returns (exit status, output, peak resident bytes).

    The child's stderr is merged into its output. A child still running after `timeout` seconds
    is killed."""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    child = subprocess.Popen(
        [sys.executable, "-c", script],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=dict(os.environ, **(env or {})),
        preexec_fn=limit,
    )
    timer = threading.Timer(timeout, child.kill)
    timer.start()
    try:
        out = child.stdout.read().decode(errors="replace")
        _, status, usage = os.wait4(child.pid, 0)
    finally:
        timer.cancel()
        child.stdout.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, out, usage.ru_maxrss * 1024
