"""Counters of the memcached dialect that only some traffic moves: cas
commands and gets of flushed items, read in "stats" against Debian's
memcached after the same traffic, and in /metrics."""

import pytest

from conftest import free_port, wait_until
from memcached_helpers import converse, karvel_mc, memcached  # noqa: F401 (fixtures)
from test_metrics import scrape


def stats_of(port):
    reply = converse(port, b"stats\r\n")
    return {fields[1]: int(fields[2]) for fields in (line.split() for line in reply.decode().splitlines())
            if len(fields) == 3 and fields[0] == "STAT" and fields[2].isdigit()}


FIGURES = ["get_flushed", "get_expired", "get_hits", "get_misses", "cmd_get", "touch_misses", "cmd_touch",
           "cas_hits", "cas_misses", "cas_badval", "cmd_set"]

# Each key once: memcached drops a flushed item when it finds it, karvel
# keeps it until it is written again, so only the first look counts alike.
FLUSHED_TRAFFIC = (b"set a 0 0 1\r\nx\r\nset b 0 0 1\r\nx\r\nset c 0 0 1\r\nx\r\nflush_all\r\n"
                   b"get a\r\ngets b\r\ngat 0 c\r\nset d 0 0 1\r\nx\r\nget d nope\r\n")


def cas_traffic(port):
    """A cas that stores, one that finds the item changed, one without an item."""
    reply = converse(port, b"set k 0 0 1\r\nx\r\ngets k\r\n")
    unique = int(reply.split(b"\r\n")[1].split()[-1])
    converse(port, b"cas k 0 0 1 %d\r\ny\r\ncas k 0 0 1 %d\r\nz\r\ncas nope 0 0 1 1\r\nz\r\n" % (unique, unique))


def test_flushed_gets_and_cas_commands_count_as_memcached_counts_them(memcached, karvel_mc):
    for port in (memcached.port, karvel_mc.port):
        assert converse(port, FLUSHED_TRAFFIC).endswith(b"VALUE d 0 1\r\nx\r\nEND\r\n")
        cas_traffic(port)
    expected, got = stats_of(memcached.port), stats_of(karvel_mc.port)
    # memcached's own crawler may take a flushed item before its get arrives
    # (the get then counts only as a miss), so its get_flushed is at most ours.
    same = [name for name in FIGURES if name != "get_flushed"]
    assert {name: got[name] for name in same} == {name: expected[name] for name in same}
    assert 1 <= expected["get_flushed"] <= 3
    assert got["get_flushed"] == 3 and got["cas_hits"] == 1


@pytest.mark.parametrize("dialect, cas_lines", [
    ("MEMCACHED", b"cas k 0 0 1 1\r\ny\r\ncas nope 0 0 1 1\r\nz\r\n"),
    ("KARVEL", b"cas k 0 0 1 1\r\ny\r\n\r\ncas nope 0 0 1 1\r\nz\r\n\r\n"),
])
def test_metrics_count_cas_commands_and_flushed_gets(start_server, dialect, cas_lines):
    port = free_port()
    server = start_server(config=f"KBD NO\r\nPROTOCOL {dialect}\r\nMETRICS 127.0.0.1:{port}\r\n")
    assert wait_until(lambda: "Metrics on" in server.console()), server.console()
    client = server.connect()
    client.send(b"set k 0 0 1\r\nx\r\n" + (b"\r\n" if dialect == "KARVEL" else b"") + cas_lines)
    client.recv_until(b"STORED\r\n")
    client.recv_until(b"\r\n")
    client.recv_until(b"\r\n")
    if dialect == "MEMCACHED":
        client.send(b"flush_all\r\nget k\r\n")
        client.recv_until(b"END\r\n")
    client.close()
    samples = scrape(port)
    assert samples[("karvel_commands_total", (("command", "cas"),))] == 2
    assert samples[("karvel_commands_total", (("command", "set"),))] == 3
    assert samples[("karvel_get_flushed_total", ())] == (1 if dialect == "MEMCACHED" else 0)
