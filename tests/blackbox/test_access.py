"""Who may connect: LISTEN's listeners (IPv4, IPv6, several ports), the
addresses the host does not have, and ALLOW's client networks, seen from
clients on several loopback addresses (Linux routes all of 127/8 to lo)."""

import socket
import time

import pytest

from conftest import free_port, receive_until_end, wait_until

VERSION = b"VERSION Karvel v. 0.0.1\r\n"


def listening_on(port, v6=False):
    """The kernel shows a listening socket on the port, of the family asked."""
    with open("/proc/net/tcp6" if v6 else "/proc/net/tcp") as table:
        return any(int(fields[1].split(":")[1], 16) == port and fields[3] == "0A"
                   for fields in (row.split() for row in table.read().splitlines()[1:]))


def connect(host, port, source=None, timeout=5.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect((host, port))
    return sock


def version_reply(sock):
    sock.sendall(b"version\r\n")
    data = b""
    while len(data) < len(VERSION):
        chunk = sock.recv(100)
        if not chunk:
            break
        data += chunk
    return data


def closed_without_a_byte(sock):
    """The server closed the connection and sent nothing at all; False when it
    answered a version request instead."""
    try:
        sock.sendall(b"version\r\n")
        reply = sock.recv(100)
    except (ConnectionResetError, BrokenPipeError):
        return True
    assert reply in (b"", VERSION[:len(reply)]), reply
    return reply == b""


@pytest.fixture
def start(start_server):
    """A server with the given settings, once every port it is told of listens."""
    def run(config, ports=None, v6_ports=()):
        server = start_server(config=config, wait=False)
        ports = [server.port] if ports is None else ports
        assert wait_until(lambda: all(listening_on(p) for p in ports) and
                          all(listening_on(p, True) for p in v6_ports)), server.console()
        return server
    return run


def test_listeners_on_ipv4_ipv6_and_a_second_port(start_server):
    second = free_port()
    server = start_server(config=f"LOGLEVEL 2\nLISTEN 127.0.0.1, [::1] ,127.0.0.1:{second}\n")
    assert wait_until(lambda: listening_on(server.port, True) and listening_on(second)), server.console()
    for host, port in (("127.0.0.1", server.port), ("::1", server.port), ("127.0.0.1", second)):
        with connect(host, port) as sock:
            assert version_reply(sock) == VERSION, (host, port)
    console = server.console()
    assert f"LISTEN 127.0.0.1, [::1] ,127.0.0.1:{second} -- OK" in console
    assert console.count("Listening on socket ") == 3, console
    assert "Memcache request from ::1 - accepted." in console
    log = server.main_log().decode()
    assert log.count("Bind sock ") == 3 and log.count("Listening on socket ") == 3, log
    assert "Memcache request from ::1 - accepted." in log
    # Only the addresses asked for: nothing on another loopback address.
    with pytest.raises(ConnectionRefusedError):
        connect("127.0.0.2", server.port)


def test_ipv6_listener_takes_no_ipv4_peers(start):
    port = free_port()
    server = start(f"LISTEN [::]:{port}\n", ports=[], v6_ports=[port])
    with connect("::1", port) as sock:
        assert version_reply(sock) == VERSION
    with pytest.raises(ConnectionRefusedError):
        connect("127.0.0.1", port)
    assert not listening_on(server.port)


def test_an_address_the_host_lacks_is_skipped(start_server):
    server = start_server(config="LISTEN 192.0.2.7:7000,[2001:db8::7],127.0.0.1\n")
    lines = server.console().splitlines()
    for text in ("192.0.2.7:7000", "[2001:db8::7]"):
        assert any(line.endswith(f"! Listen address {text} not available") for line in lines), lines
        assert f"Listen address {text} not available".encode() in server.main_log()
    assert server.console().count("Listening on socket ") == 1
    with connect("127.0.0.1", server.port) as sock:
        assert version_reply(sock) == VERSION


def test_no_address_available_ends_as_a_listen_error(start_server):
    server = start_server(config="LISTEN 192.0.2.7\n", wait=False)
    assert server.wait_exit() == 0
    assert "! Listen address 192.0.2.7 not available" in server.console()
    assert "! Listen error" in server.console()


@pytest.mark.parametrize("value", ["127.0.0.1:0", "127.0.0.1:65536", "[::1", "::1", "localhost",
                                   "127.0.0.1,", "127.1", "[127.0.0.1]", "127.0.0.1:+5"])
def test_a_value_that_does_not_parse_keeps_every_ipv4_address(start_server, value):
    server = start_server(config=f"LISTEN {value}\n")
    assert f"LISTEN {value} -- ERROR" in server.console()
    with connect("127.0.0.2", server.port) as sock:
        assert version_reply(sock) == VERSION


def test_a_port_in_use_keeps_the_silent_retry(start_server):
    port = free_port()
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    server = start_server(config=f"LISTEN 127.0.0.1:{port}\n", wait=False)
    time.sleep(1.0)
    assert "Listening on socket" not in server.console() and "not available" not in server.console()
    holder.close()
    assert wait_until(lambda: listening_on(port)), server.console()
    with connect("127.0.0.1", port) as sock:
        assert version_reply(sock) == VERSION


def test_allow_lets_in_its_networks_only(start):
    port = free_port()
    server = start(f"LOGLEVEL 2\nLISTEN [::1]:{port},0.0.0.0:{port}\nALLOW 127.0.0.0/31, 127.0.0.4/30,::1/128\n",
                   ports=[port], v6_ports=[port])
    server.port = port
    peers = [("127.0.0.1", "127.0.0.1"), ("127.0.0.2", "127.0.0.2"), ("127.0.0.5", "127.0.0.5"),
             ("127.0.0.8", "127.0.0.8"), ("::1", "::1")]
    served = {}
    for host, source in peers:
        with connect(host, port, source) as sock:
            served[source] = not closed_without_a_byte(sock)
    assert served == {"127.0.0.1": True, "127.0.0.2": False, "127.0.0.5": True, "127.0.0.8": False, "::1": True}
    assert wait_until(lambda: b"Connection refused from 127.0.0.8" in server.main_log())
    log = server.main_log().decode()
    assert log.count("Connection refused from ") == 2, log
    assert "Connection refused from 127.0.0.2" in log
    # A refused peer leaves no connection line anywhere.
    assert "127.0.0.2 -" not in server.console() and "127.0.0.2 -" not in log


def test_refusals_are_logged_from_loglevel_2(start):
    server = start("LOGLEVEL 1\nALLOW 127.0.0.1\n")
    with connect("127.0.0.1", server.port, "127.0.0.3") as sock:
        assert closed_without_a_byte(sock)
    with connect("127.0.0.1", server.port, "127.0.0.1") as sock:
        assert version_reply(sock) == VERSION
    assert b"refused" not in server.main_log()


def test_ipv4_peers_never_meet_ipv6_networks(start):
    server = start("LOGLEVEL 2\nALLOW ::/0\n")
    with connect("127.0.0.1", server.port) as sock:
        assert closed_without_a_byte(sock)
    assert wait_until(lambda: b"Connection refused from 127.0.0.1" in server.main_log())


def test_a_bad_allow_value_allows_everyone(start):
    server = start("ALLOW 127.0.0.1/33\n")
    assert "ALLOW 127.0.0.1/33 -- ERROR" in server.console()
    with connect("127.0.0.1", server.port, "127.0.0.9") as sock:
        assert version_reply(sock) == VERSION


def test_refused_peers_are_counted_in_memcached_stats(start):
    server = start("PROTOCOL MEMCACHED\nALLOW 127.0.0.1\n")
    for source in ("127.0.0.2", "127.0.0.3"):
        with connect("127.0.0.1", server.port, source) as sock:
            assert closed_without_a_byte(sock)
    with connect("127.0.0.1", server.port, "127.0.0.1") as sock:
        sock.sendall(b"stats\r\n")
        data = receive_until_end(sock)
    assert b"STAT rejected_connections 2\r\n" in data


def test_ipv6_peers_never_meet_ipv4_networks(start):
    port = free_port()
    server = start(f"LOGLEVEL 2\nLISTEN [::1]:{port}\nALLOW 0.0.0.0/0\n", ports=[], v6_ports=[port])
    with connect("::1", port) as sock:
        assert closed_without_a_byte(sock)
    assert wait_until(lambda: b"Connection refused from ::1" in server.main_log())
