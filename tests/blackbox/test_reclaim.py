"""Dead items reclaimed in the background: in the memcached dialect expired
and flushed items leave the item count and the process's memory within
seconds, without a memory limit; the design's dialect keeps its expired
items, which touch revives."""

import socket
import time

import pytest

from conftest import SANITIZE, stats_reply, wait_until
from memcached_helpers import MEMCACHED_CONFIG
from server_probe import resident_mb

ITEMS = 20000
VALUE = b"v" * 1024
# After the last item's expiry (or the flush), the count reaches the live
# items within this many seconds.
RECLAIM_SECONDS = 5
FIRST_ROUND_GROWTH_MB = 3


def send_all(port, data, replies):
    """Sends data on one connection and reads until `replies` copies of a
    line ending came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        received = b""
        while received.count(b"\r\n") < replies:
            chunk = sock.recv(1 << 20)
            assert chunk, received[-200:]
            received += chunk
        return received


def store_items(port, ttl, prefix="k"):
    lines = b"".join(f"set {prefix}{i} 0 {ttl} {len(VALUE)} noreply\r\n".encode() + VALUE + b"\r\n"
                     for i in range(ITEMS))
    assert send_all(port, lines + b"version\r\n", 1).startswith(b"VERSION")


def stats_text(port):
    return stats_reply(port).decode()


def curr_items(port):
    for line in stats_text(port).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == "curr_items":
            return int(fields[2])
    raise AssertionError("no curr_items in stats")


@pytest.fixture
def mc_server(start_server):
    return start_server(config=MEMCACHED_CONFIG)


def reclaim_round(server, end, prefix):
    """Stores the items, lets them die by `end`, and gives the resident
    megabytes with the items held and the moment they died; the count must
    reach 0 in time."""
    store_items(server.port, ttl=1 if end == "expiry" else 0, prefix=prefix)
    assert curr_items(server.port) == ITEMS
    full_mb = resident_mb(server)
    if end == "flush_all":
        assert send_all(server.port, b"flush_all\r\n", 1) == b"OK\r\n"
    dead_at = time.monotonic() + (1 if end == "expiry" else 0)
    assert wait_until(lambda: curr_items(server.port) == 0, timeout=dead_at + RECLAIM_SECONDS - time.monotonic()), \
        f"{curr_items(server.port)} items left"
    return full_mb, dead_at


# AddressSanitizer's allocator keeps freed memory in quarantine and takes no
# trim, so memory is checked on the plain build only; the counts everywhere.
MEMORY_FOLLOWS = "address" not in SANITIZE


def test_dead_items_leave_count_and_memory(mc_server):
    assert curr_items(mc_server.port) == 0
    empty_mb = resident_mb(mc_server)
    # The first round leaves what serving it grew for good (the index for
    # 20,000 keys, the pools of the worker that served them, the allocator's
    # pages pinned by what outlives the items): 1.1 to 2.3 MB, as the order
    # of its allocations falls. Memory must follow the items from there on.
    full_mb, dead_at = reclaim_round(mc_server, "expiry", "warm")
    assert full_mb > empty_mb + 15  # the items were held: the checks below are not idle
    assert not MEMORY_FOLLOWS or wait_until(lambda: resident_mb(mc_server) <= empty_mb + FIRST_ROUND_GROWTH_MB,
                                            timeout=max(dead_at + RECLAIM_SECONDS - time.monotonic(), 0.1))
    for end in ["expiry", "flush_all"]:
        warm_mb = resident_mb(mc_server)
        full_mb, dead_at = reclaim_round(mc_server, end, end)
        assert full_mb > warm_mb + 15
        assert not MEMORY_FOLLOWS or wait_until(lambda: resident_mb(mc_server) <= warm_mb * 1.1,
                          timeout=max(dead_at + RECLAIM_SECONDS - time.monotonic(), 0.1)), \
            f"after {end}: {resident_mb(mc_server):.1f} MB resident against {warm_mb:.1f} MB before"


def test_live_items_stay_while_dead_ones_go(mc_server):
    store_items(mc_server.port, ttl=1, prefix="dead")
    kept = b"".join(f"set live{i} 0 0 3\r\nabc\r\n".encode() for i in range(100))
    assert send_all(mc_server.port, kept, 100) == b"STORED\r\n" * 100
    assert wait_until(lambda: curr_items(mc_server.port) == 100, timeout=1 + RECLAIM_SECONDS)
    assert send_all(mc_server.port, b"get live0 live99\r\n", 5) == \
        b"VALUE live0 0 3\r\nabc\r\nVALUE live99 0 3\r\nabc\r\nEND\r\n"


@pytest.mark.parametrize("config", ["", "MEMLIMIT 64\n"], ids=["no limit", "MEMLIMIT"])
def test_karvel_dialect_keeps_expired_items(start_server, config):
    server = start_server(config=config or None)
    client = server.connect()
    client.request(b"set k 0 1 1\r\nv\r\n", b"STORED\r\n")
    time.sleep(3)  # the item has been dead for longer than a reclaim pass would take
    client.request(b"get k\r\n", b"END\r\n")
    client.request(b"touch k 0\r\n", b"TOUCHED\r\n")
    client.request(b"get k\r\n", b"VALUE k 0 1\r\nv\r\nEND\r\n")
