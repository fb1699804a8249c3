"""The commit lock of a file:// store, held by a test. The store takes it, an exclusive flock, for
every commit, so while a test holds it a write query of a client on that store stops in its commit
with the client's session held: a point in the query that the test knows it has reached, whatever
the machine's speed."""
import fcntl
import os
import time


class CommitLock:
    def __init__(self, root):
        """Takes the lock of the store rooted at directory `root`."""
        self._file = open(os.path.join(root, ".velkor", "cas.lock"), "a")
        fcntl.flock(self._file, fcntl.LOCK_EX)

    def wait_for_a_commit(self, limit=120):
        """Returns once a commit of this process waits for the lock: the kernel lists the waiter in
        /proc/locks. The limit only turns a hang into a failure."""
        inode = f":{os.fstat(self._file.fileno()).st_ino}"
        pid = str(os.getpid())
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with open("/proc/locks") as locks:
                for line in locks:
                    fields = line.split()
                    if len(fields) > 6 and fields[1] == "->" and fields[5] == pid and fields[6].endswith(inode):
                        return
            time.sleep(0.001)
        raise AssertionError("no commit came to wait for the store's commit lock")

    def release(self):
        fcntl.flock(self._file, fcntl.LOCK_UN)
        self._file.close()
