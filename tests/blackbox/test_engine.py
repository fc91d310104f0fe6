"""The connection engine from outside: requests split at every byte, many
connections over a single worker, the THREADS setting, and a stop while
every worker is busy."""

import signal
import socket
import threading
import time

import pytest

from conftest import VERSION, wait_until
from server_probe import usage

TERMINATION = "----! Process terminated !-----"


def test_requests_split_at_every_byte_are_answered_whole(start_server):
    server = start_server(config="KBD NO\r\n")
    client = server.connect()
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b"set k 3 0 5\r\nhello\r\nget k\r\nincr n\r\nversion\r\n"
    for byte in request:
        client.send(bytes([byte]))
        time.sleep(0.002)
    client.expect(b"STORED\r\nVALUE k 3 5\r\nhello\r\nEND\r\nNOT_FOUND\r\n" + VERSION)


@pytest.mark.parametrize("line, verdict, threads", [
    ("THREADS 1", "OK", 1), ("THREADS 3", "OK", 3), ("THREADS 0", "ERROR", None), ("THREADS x", "ERROR", None)])
def test_threads_setting_sets_the_worker_count(start_server, line, verdict, threads):
    server = start_server(config=f"KBD NO\r\n{line}\r\n")
    assert f"{line} -- {verdict}" in server.console()
    server.connect().request(b"version\r\n", VERSION)
    if threads is not None:
        # The main thread, the workers, nothing per connection.
        assert wait_until(lambda: usage(server)[1] == 1 + threads), usage(server)


def test_one_worker_serves_hundreds_of_connections(start_server):
    server = start_server(config="KBD NO\r\nTHREADS 1\r\nCHANNELLOG 0\r\n")
    clients = [server.connect(timeout=30) for _ in range(500)]
    for c in clients:
        c.send(b"version\r\n")
    for c in clients:
        c.expect(VERSION)
    for i, c in enumerate(clients):
        c.request(b"incr n\r\n" if i else b"set n 0 0 1\r\n0\r\n", b"%d\r\n" % i if i else b"STORED\r\n")
    assert usage(server)[1] == 2
    for c in clients:
        c.close()


def test_a_stop_while_every_worker_is_busy_ends_cleanly(start_server):
    server = start_server(config="KBD NO\r\nTHREADS 2\r\nCHANNELLOG 0\r\n")
    setup = server.connect()
    setup.request(b"set k 0 0 100\r\n" + b"v" * 100 + b"\r\n", b"STORED\r\n")
    stop = threading.Event()
    served = []

    def hammer():
        count = 0
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                while not stop.is_set():
                    s.sendall(b"get k\r\n" * 50)
                    got = b""
                    while got.count(b"END\r\n") < 50:
                        chunk = s.recv(1 << 16)
                        if not chunk:
                            raise ConnectionError
                        got += chunk
                    count += 50
        except OSError:
            pass
        served.append(count)

    workers = [threading.Thread(target=hammer) for _ in range(8)]
    for w in workers:
        w.start()
    time.sleep(1.0)
    server.signal(signal.SIGTERM)
    assert server.wait_exit(timeout=20) == 0
    stop.set()
    for w in workers:
        w.join(timeout=20)
    assert server.console().rstrip().endswith(TERMINATION), server.console()[-500:]
    assert len(served) == 8 and all(count > 0 for count in served), served
