"""Runs a script in a child interpreter under an address-space limit, so that a fault which
would exhaust memory ends the child rather than the test run or the machine."""
import os
import resource
import subprocess
import sys
import threading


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
