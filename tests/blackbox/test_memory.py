"""MEMLIMIT: the server stays within its memory limit however much is written
to it, and keeps the keys that are asked for."""

import pytest

from cache_helpers import expect_value, store
from conftest import SANITIZE
from server_probe import resident_mb

LIMIT_MB = 8
SETTINGS = f"KBD NO\nCHANNELLOG 0\nMEMLIMIT {LIMIT_MB}\n"


def write_burst(client, prefix, count, size):
    """Pipelined sets of distinct keys, then every reply."""
    value = b"w" * size
    batch = b"".join(b"set %s%d 0 0 %d\r\n%s\r\n" % (prefix, i, size, value) for i in range(count))
    client.send(batch)
    client.expect(b"STORED\r\n" * count)


@pytest.mark.parametrize("line, verdict", [
    (f"MEMLIMIT {LIMIT_MB}", "OK"),
    ("MEMLIMIT 0", "OK"),
    ("MEMLIMIT 8 MB", "ERROR"),
    ("MEMLIMIT -8", "ERROR"),
    ("MEMLIMIT 999999999999", "ERROR"),
])
def test_memlimit_is_echoed_with_its_verdict(start_server, line, verdict):
    server = start_server(config=f"KBD NO\n{line}\n")
    assert f"{line} -- {verdict}\n" in server.console()


def test_writing_many_times_the_limit_keeps_memory_bounded_and_popular_keys(start_server):
    server = start_server(config=SETTINGS)
    base_mb = resident_mb(server)
    client = server.connect(timeout=30)
    popular = {b"popular:%d" % i: b"p%d" % i * 100 for i in range(20)}
    for key, value in popular.items():
        store(client, key, value)
    # Ten times the limit in values of mixed sizes, the popular keys asked
    # for between bursts as a cache's readers would.
    written = 0
    round_number = 0
    while written < 10 * LIMIT_MB << 20:
        size = (300, 3000, 20000, 70000)[round_number % 4]
        count = max(1, (256 << 10) // size)
        write_burst(client, b"r%d:" % round_number, count, size)
        written += count * size
        round_number += 1
        for key, value in popular.items():
            expect_value(client, key, value)
    for key, value in popular.items():
        expect_value(client, key, value)
    client.close()
    if not SANITIZE:
        assert resident_mb(server) <= LIMIT_MB * 1.1 + base_mb + 2, server.console()
