"""stats conns in the memcached dialect, against memcached itself: the group
of lines per listener and per connection, the state each kind of client is
in (never spoken, idle, part way through a line or a data block, replies
unread, the asker), the address forms of TCP and Unix sockets, and a
listing that keeps up with connections coming and going."""

import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from binary_helpers import Conversation, packet
from conftest import receive_until_end, wait_until
from memcached_helpers import MEMCACHED_CONFIG, karvel_mc, pair  # noqa: F401 (fixtures)

LINE = re.compile(r"STAT (\d+):(\w+) (.*)")
BIG = b"x" * 900000


def listing(sock):
    """The reply to stats conns: {descriptor: [(name, value), ...]} in the
    order given, with the descriptors' order."""
    sock.sendall(b"stats conns\r\n")
    data = receive_until_end(sock)
    groups, order = {}, []
    for line in data.decode().split("\r\n")[:-2]:
        match = LINE.fullmatch(line)
        assert match, line
        descriptor = int(match[1])
        if descriptor not in groups:
            order.append(descriptor)
        groups.setdefault(descriptor, []).append((match[2], match[3]))
    assert order == sorted(order)
    return groups


def by_address(groups):
    return {dict(lines)["addr"]: lines for lines in groups.values()}


def seconds_class(value):
    return "recent" if int(value) <= 3 else value


def shape(lines, names):
    """A group with its numbers as classes and its addresses as the names
    the test gave them."""
    return [(name, names.get(value, value) if "addr" in name else
             seconds_class(value) if name == "secs_since_last_cmd" else value) for name, value in lines]


def tcp_clients(port):
    """One client in each state a listing tells apart, plus the asker, named."""
    def connect():
        return socket.create_connection(("127.0.0.1", port), timeout=5)

    asker = connect()
    for i in range(3):
        asker.sendall(b"set big%d 0 0 %d\r\n%s\r\n" % (i, len(BIG), BIG))
    stored = b""
    while len(stored) < 24:
        stored += asker.recv(100)
    assert stored == b"STORED\r\n" * 3
    clients = {"asker": asker, "silent": connect()}
    clients["in_block"] = connect()
    clients["in_block"].sendall(b"set k 0 0 10\r\nabc")
    clients["in_line"] = connect()
    clients["in_line"].sendall(b"get k")
    clients["idle"] = connect()
    clients["idle"].sendall(b"version\r\n")
    clients["idle"].recv(100)
    # 27 MB asked for and nothing read: the replies wait on the server.
    clients["not_reading"] = connect()
    clients["not_reading"].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    clients["not_reading"].sendall(b"get " + b" ".join(b"big%d" % (i % 3) for i in range(30)) + b"\r\n")
    return clients


def tcp_shapes(port):
    clients = tcp_clients(port)
    try:
        time.sleep(0.3)  # every client's bytes have reached the server
        names = {f"tcp:127.0.0.1:{sock.getsockname()[1]}": name for name, sock in clients.items()}
        groups = by_address(listing(clients["asker"]))
        # memcached listens on 127.0.0.1 here, karvel on every address.
        listeners = [address for address, lines in groups.items() if ("state", "conn_listening") in lines]
        assert listeners in ([f"tcp:127.0.0.1:{port}"], [f"tcp:0.0.0.0:{port}"])
        names[listeners[0]] = "listener"
        return {names.get(address, address): shape(lines, names) for address, lines in groups.items()}
    finally:
        for sock in clients.values():
            sock.close()


def test_tcp_listing_matches_memcached(pair):
    reference, karvel = pair
    expected = tcp_shapes(reference.port)
    assert tcp_shapes(karvel.port) == expected
    # What memcached shows, spelled out, so that a change on its side is seen.
    states = {name: dict(lines)["state"] for name, lines in expected.items()}
    assert states == {"listener": "conn_listening", "asker": "conn_parse_cmd", "silent": "conn_new_cmd",
                      "in_block": "conn_nread", "in_line": "conn_read", "idle": "conn_read",
                      "not_reading": "conn_mwrite"}
    assert expected["listener"] == [("addr", "listener"), ("state", "conn_listening"),
                                    ("secs_since_last_cmd", "recent")]
    assert expected["asker"] == [("addr", "asker"), ("listen_addr", "listener"), ("state", "conn_parse_cmd"),
                                 ("secs_since_last_cmd", "recent")]


def unix_shapes(path):
    """The groups of the socket's listener and clients, the path written
    <socket>: a silent client and the asker."""
    clients = []
    try:
        for _ in range(2):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(5)
            sock.connect(str(path))
            clients.append(sock)
        clients[1].sendall(b"version\r\n")
        clients[1].recv(100)
        clients[0].sendall(b"version\r\n")
        clients[0].recv(100)
        time.sleep(0.2)  # memcached shows conn_mwrite for a moment after the reply has gone
        groups = listing(clients[1])
        on_socket = [lines for lines in groups.values() if f"unix:{path}" in dict(lines).values()]
        return sorted(shape(lines, {f"unix:{path}": "<socket>"}) for lines in on_socket)
    finally:
        for sock in clients:
            sock.close()


def test_unix_socket_listing_matches_memcached(start_server, short_dir):
    reference_path, karvel_path = short_dir / "mc.sock", short_dir / "kv.sock"
    memcached = subprocess.Popen([shutil.which("memcached") or pytest.skip("memcached is not installed"),
                                  "-u", "root", "-s", str(reference_path)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: reference_path.exists())
        time.sleep(0.1)  # the file appears at bind, a moment before listen
        expected = unix_shapes(reference_path)
    finally:
        memcached.kill()
        memcached.wait()
    karvel = start_server(config=MEMCACHED_CONFIG + f"LISTEN 127.0.0.1,unix:{karvel_path}\n")
    # What memcached shows, spelled out: a peer on a Unix socket has no name.
    assert [("addr", "<socket>"), ("state", "conn_listening"), ("secs_since_last_cmd", "recent")] in expected
    assert [("addr", "?:<AF 0>"), ("listen_addr", "<socket>"), ("state", "conn_parse_cmd"),
            ("secs_since_last_cmd", "recent")] in expected
    # karvel names that peer "unix", as its console and log lines do; the rest is memcached's.
    named = sorted([("addr", "unix") if line == ("addr", "?:<AF 0>") else line for line in lines]
                   for lines in expected)
    assert unix_shapes(karvel_path) == named
    # karvel's TCP listener is listed beside the socket.
    with socket.create_connection(("127.0.0.1", karvel.port), timeout=5) as sock:
        assert dict(by_address(listing(sock))[f"tcp:127.0.0.1:{karvel.port}"])["state"] == "conn_listening"


def test_binary_protocol_has_no_conns_group(pair):
    replies = []
    for server in pair:
        conversation = Conversation(server.port)
        replies.append([reply.fields() for reply in conversation.step(packet("stat", key=b"conns"))])
        conversation.close()
    assert replies[1] == replies[0]
    assert replies[0][0][2] == 1  # not found


def test_listing_keeps_up_with_connections_coming_and_going(karvel_mc):
    port = karvel_mc.port
    stop = threading.Event()
    failures = []

    def churn():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                    sock.sendall(b"set k 0 0 1\r\n")  # closes mid block
            except OSError as error:
                failures.append(error)

    workers = [threading.Thread(target=churn) for _ in range(4)]
    for worker in workers:
        worker.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as asker:
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                groups = listing(asker)
                for lines in groups.values():
                    names = [name for name, _ in lines]
                    assert names in (["addr", "state", "secs_since_last_cmd"],
                                     ["addr", "listen_addr", "state", "secs_since_last_cmd"]), lines
            own = by_address(listing(asker))[f"tcp:127.0.0.1:{asker.getsockname()[1]}"]
            assert dict(own)["state"] == "conn_parse_cmd"
    finally:
        stop.set()
        for worker in workers:
            worker.join()
    assert not failures
    # The closed ones are gone from the listing.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as asker:
        assert wait_until(lambda: len(listing(asker)) == 2)
