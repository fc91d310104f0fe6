"""MAXCONNS and Unix socket listeners, from outside: how many clients are
served and what the others are told, the stats that report the limit, and
the Unix socket's file (mode, stale and foreign files, the end)."""

import pathlib
import socket
import stat
import time

import pytest
from pymemcache.client.base import Client as MemcacheClient

from conftest import stats_reply, wait_until
from memcached_helpers import Memcached

TOO_MANY = b"ERROR Too many open connections\r\n"
DECLINE = b"ERROR\n\r"


def connect_unix(path):
    """A client of the socket at path. The file appears at bind, a moment
    before listen: a refused connect never reached the server and takes no
    place, so it is tried again."""
    deadline = time.monotonic() + 10
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(5)
        try:
            sock.connect(str(path))
            return sock
        except ConnectionRefusedError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def open_clients(count, port=None, path=None):
    clients = []
    for _ in range(count):
        if path is None:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        else:
            sock = connect_unix(path)
        clients.append(sock)
    return clients


def sort_clients(clients):
    """Each client as served (it answers version) or by the bytes it was
    sent unasked before the close."""
    time.sleep(0.5)  # a refusal comes at once
    served, refusals = 0, {}
    for sock in clients:
        sock.setblocking(False)
        try:
            unasked = sock.recv(256)
        except BlockingIOError:
            unasked = None
        sock.settimeout(5)
        if unasked is None:
            sock.sendall(b"version\r\n")
            assert sock.recv(256).startswith(b"VERSION")
            served += 1
            continue
        while True:
            more = sock.recv(256)
            if not more:
                break
            unasked += more
        refusals[unasked] = refusals.get(unasked, 0) + 1
    return served, refusals


def stats_of(port, group=""):
    data = stats_reply(port, group)
    return dict(line.split(" ")[1:3] for line in data.decode().splitlines() if line.startswith("STAT "))


def rejections_reach(port, expected):
    """A predicate for wait_until: whether the server counts `expected`
    rejected connections, asked over a connection of its own. A place that a
    close gives back is free only once the server has seen the close: a
    query that comes first is refused itself, and counted as one more
    rejection."""
    refused_queries = 0

    def reached():
        nonlocal refused_queries
        try:
            stats = stats_of(port)
        except AssertionError as closed:  # closed before the reply's end: only a refusal is expected
            if TOO_MANY.decode().strip() not in str(closed):
                raise
            refused_queries += 1
            return False
        return stats.get("rejected_connections") == str(expected + refused_queries)

    return reached


@pytest.mark.parametrize("dialect, refusal, line_end", [
    ("MEMCACHED", TOO_MANY, "- declined. Too many open connections."),
    ("KARVEL", DECLINE, "- declined. Error thread create."),
])
def test_maxconns_serves_exactly_n_and_refuses_the_rest(start_server, dialect, refusal, line_end):
    server = start_server(config=f"PROTOCOL {dialect}\nMAXCONNS 100\nLOGLEVEL 2\n")
    clients = open_clients(150, port=server.port)
    served, refusals = sort_clients(clients)
    assert (served, refusals) == (100, {refusal: 50})
    assert server.console().count(line_end) == 50
    assert server.main_log().count(line_end.encode()) == 50
    # Closed connections give their places back; idle ones keep theirs.
    for sock in clients[:10]:
        sock.close()
    time.sleep(0.3)
    later = open_clients(11, port=server.port)
    assert sort_clients(later) == (10, {refusal: 1})
    if dialect == "MEMCACHED":
        for sock in clients[10:11]:
            sock.close()
        assert wait_until(rejections_reach(server.port, expected=51))
    for sock in clients + later:
        sock.close()


def test_the_refusal_bytes_are_memcacheds():
    reference = Memcached(["-c", "100"])
    try:
        clients = open_clients(150, port=reference.port)
        served, refusals = sort_clients(clients)
        # memcached keeps some of its 100 for itself, so only the bytes compare.
        assert served < 100 and set(refusals) == {TOO_MANY}
        for sock in clients:
            sock.close()
    finally:
        reference.kill()


def descriptor_limit(pid):
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return line.split()[3]
    raise AssertionError("no descriptor limit")


@pytest.mark.parametrize("setting, expected", [("MAXCONNS 250\n", "250"), ("", None)])
def test_stats_settings_report_maxconns_and_tcpport(start_server, setting, expected):
    server = start_server(config="PROTOCOL MEMCACHED\n" + setting)
    settings = stats_of(server.port, "settings")
    assert settings["maxconns"] == (expected or descriptor_limit(server.pid()))
    assert settings["tcpport"] == str(server.port)


def wait_for_socket(server, path):
    assert wait_until(lambda: "Listening on socket" in server.console() or server.proc.poll() is not None)
    assert wait_until(lambda: path.exists() and stat.S_ISSOCK(path.lstat().st_mode)), server.console()


def test_pymemcache_over_a_unix_socket_beside_tcp(start_server, short_dir):
    path = short_dir / "k.sock"
    # ALLOW names networks; a peer on the Unix socket is on none and still gets in.
    server = start_server(config=f"PROTOCOL MEMCACHED\nLOGLEVEL 2\nALLOW 10.9.9.9\nLISTEN 127.0.0.1,unix:{path}\n")
    wait_for_socket(server, path)
    assert stat.S_IMODE(path.lstat().st_mode) == 0o700
    local = MemcacheClient(str(path), timeout=5)
    local.set("k", b"over the socket")
    assert local.get("k") == b"over the socket"
    local.close()
    assert "Memcache request from unix - accepted." in server.console()
    assert b"Memcache request from unix - accepted." in server.main_log()
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as tcp:
        assert tcp.recv(16) == b""  # refused by ALLOW: TCP still listens
    server.send_keys(b"\x18")
    server.wait_exit()
    assert not path.exists()


def test_listenmode_and_maxconns_count_the_unix_socket(start_server, short_dir):
    path = short_dir / "k.sock"
    server = start_server(config=f"PROTOCOL MEMCACHED\nLISTENMODE 0770\nMAXCONNS 2\nLISTEN 127.0.0.1,unix:{path}\n")
    wait_for_socket(server, path)
    assert stat.S_IMODE(path.lstat().st_mode) == 0o770
    tcp = open_clients(1, port=server.port)
    local = open_clients(2, path=path)
    assert sort_clients(tcp + local) == (2, {TOO_MANY: 1})
    for sock in tcp + local:
        sock.close()


def test_only_a_unix_socket_means_no_tcp(start_server, short_dir):
    path = short_dir / "only.sock"
    server = start_server(config=f"LISTEN unix:{path}\n", wait=False)
    wait_for_socket(server, path)
    assert "Listening on socket" in server.console()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=2)
    served, _ = sort_clients(open_clients(1, path=path))
    assert served == 1


def stale_socket(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(path))
    sock.close()  # the file stays, nobody accepts on it


def regular_file(path):
    path.write_bytes(b"keep me")


@pytest.mark.parametrize("prepare, replaced", [(stale_socket, True), (regular_file, False)])
def test_what_is_at_the_path_before(start_server, short_dir, prepare, replaced):
    path = short_dir / "k.sock"
    prepare(path)
    server = start_server(config=f"LISTEN 127.0.0.1,unix:{path}\n")
    line = f"! Listen address unix:{path} not available"
    if replaced:
        wait_for_socket(server, path)
        assert sort_clients(open_clients(1, path=path))[0] == 1
        assert line not in server.console()
    else:
        assert path.read_bytes() == b"keep me"
        assert line in server.console()
        assert f"Listen address unix:{path} not available".encode() in server.main_log()


def test_a_socket_a_live_server_accepts_on_is_skipped(start_server, short_dir):
    path = short_dir / "k.sock"
    live = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    live.bind(str(path))
    live.listen(4)
    try:
        server = start_server(config=f"LISTEN 127.0.0.1,unix:{path}\n")
        assert f"! Listen address unix:{path} not available" in server.console()
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.connect(str(path))
        accepted, _ = live.accept()  # still the other server's
        accepted.close()
        probe.close()
        server.send_keys(b"\x18")
        server.wait_exit()
        assert path.exists()
    finally:
        live.close()


@pytest.mark.parametrize("line, verdict", [
    ("MAXCONNS 100", "OK"),
    ("MAXCONNS 0", "ERROR"),
    ("MAXCONNS 99999999999", "ERROR"),
    ("LISTENMODE 0660", "OK"),
    ("LISTENMODE 0999", "ERROR"),
    ("LISTEN unix:/nonexistent/" + "a" * 94, "OK"),  # a path of 107 bytes
    ("LISTEN unix:/nonexistent/" + "a" * 95, "ERROR"),
])
def test_config_echo(start_server, line, verdict):
    # Nothing it could listen on: the server ends after reading the file.
    server = start_server(config=f"LISTEN unix:/nonexistent/k.sock\n{line}\n", wait=False)
    assert wait_until(lambda: "Configuration OK" in server.console()), server.console()
    assert f"{line} -- {verdict}\n" in server.console().replace("\r\n", "\n")
