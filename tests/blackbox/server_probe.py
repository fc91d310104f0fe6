"""The server process as /proc shows it, for tests that watch its memory,
descriptors and threads."""

import os
import time

# A server's threads: its default workers (half the CPUs it may run on, plus
# one), the main thread and the keyboard thread, whatever the number of
# connections.
SERVER_THREADS_MAX = len(os.sched_getaffinity(0)) // 2 + 1 + 2


def status_kb(server, field):
    with open(f"/proc/{server.pid()}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc status")


def resident_mb(server):
    return status_kb(server, "VmRSS") / 1024


def usage(server):
    """Open descriptors and threads."""
    pid = server.pid()
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def settled_usage(server, quiet=1.0, timeout=30):
    """Descriptors and threads once they have stayed the same for a while."""
    deadline = time.monotonic() + timeout
    seen, since = usage(server), time.monotonic()
    while time.monotonic() - since < quiet:
        assert time.monotonic() < deadline, "descriptors and threads never settle"
        time.sleep(0.05)
        now = usage(server)
        if now != seen:
            seen, since = now, time.monotonic()
    return seen
