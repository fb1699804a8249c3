"""Forking from a test script that runs in an interpreter of its own: the child's end, the
parent's wait and its time limit, and what is printed of them, written once."""
import os
import sys
import time


def fork_and_wait(child, beside=None, end=sys.exit, limit=60):
    """Forks. The child runs `child()` and ends through `end` with the code it returns (sys.exit
    runs the exit hooks, os._exit none). The parent runs `beside()` meanwhile, if given, at least
    once and until the child has ended; then prints "child status N", or kills the child after
    `limit` seconds and prints "child hung"."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = child()
        finally:
            sys.stdout.flush()
            end(code)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if beside is None:
            time.sleep(0.01)
        else:
            beside()
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child status", os.waitstatus_to_exitcode(status), flush=True)
            return
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung", flush=True)


def script_env(**extra):
    """The environment of a test script's interpreter: this folder on its path, so that it can
    import `forking` and the other helpers here, and Python's fault handler on."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)
    return dict(os.environ, PYTHONPATH=path, PYTHONFAULTHANDLER="1", **extra)
