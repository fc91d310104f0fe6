"""How many workers started: none ends the process through the termination
path with a line that says why, fewer than asked are named and served with,
and the memcached dialect's stats report the count that really runs."""

import os
import re

import pytest

from conftest import wait_until
from memcached_helpers import VERSION_LINE
from server_probe import usage

TERMINATION = "----! Process terminated !-----"
# The worker count when THREADS is not set: half the CPUs, plus one.
DEFAULT_WORKERS = len(os.sched_getaffinity(0)) // 2 + 1


def stat_values(server, command):
    client = server.connect()
    client.send(command + b"\r\n")
    reply = client.recv_until(b"END\r\n").decode()
    client.close()
    return dict(re.findall(r"STAT (\S+) (\S+)\r\n", reply))


def test_without_a_worker_the_server_says_so_and_terminates(start_server):
    # KBD NO: the workers are the first threads the process creates.
    server = start_server(config="KBD NO\r\n", env={"KARVEL_TEST_THREADS": "0"}, wait=False)
    assert server.wait_exit() == 0
    console = server.console()
    assert "! No worker thread started" in console, console
    assert console.index("! No worker thread started") < console.index(TERMINATION), console
    assert b"No worker thread started" in server.main_log()
    assert "worker threads started" not in console


def test_with_fewer_workers_than_asked_the_server_says_so_and_serves_with_them(start_server):
    server = start_server(config="KBD NO\r\nTHREADS 4\r\nPROTOCOL MEMCACHED\r\n", env={"KARVEL_TEST_THREADS": "2"})
    assert wait_until(lambda: "! Only 2 of 4 worker threads started" in server.console()), server.console()
    assert b"Only 2 of 4 worker threads started" in server.main_log()
    # Connections are dealt to the two in turn, and each answers.
    for client in [server.connect() for _ in range(6)]:
        client.send(b"version\r\n")
        assert VERSION_LINE.fullmatch(client.recv_until(b"\r\n"))
    assert usage(server)[1] == 1 + 2
    assert stat_values(server, b"stats")["threads"] == "2"
    assert stat_values(server, b"stats settings")["num_threads"] == "2"


@pytest.mark.parametrize("setting, workers", [("THREADS 3\r\n", 3), ("THREADS 1\r\n", 1), ("", DEFAULT_WORKERS)])
def test_the_stats_report_the_workers_that_run(start_server, setting, workers):
    server = start_server(config=f"KBD NO\r\nPROTOCOL MEMCACHED\r\n{setting}")
    assert stat_values(server, b"stats")["threads"] == str(workers)
    assert stat_values(server, b"stats settings")["num_threads"] == str(workers)
    assert "worker thread" not in server.console()
