"""Hot keys in the memcached dialect (HOTKEYS ON): a skewed load spread over
several workers puts its hottest keys first in `stats hotkeys` with counts
not below the truth, and its share on /metrics; which requests count (the
get family of text, meta and binary commands) and which do not; keys with
any byte URL-encoded; the setting's values and dialects; AUTHFILE."""

import base64
import random
import re
import socket
import urllib.request

import pytest

from binary_helpers import Conversation, packet, storage, touch
from conftest import free_port, receive_until_end, wait_until

HOTKEY_LINE = re.compile(rb"HOTKEY (\d+) (\S+) (\d+)\r\n")
MEMCACHED_ON = "KBD NO\nPROTOCOL MEMCACHED\nTHREADS 4\nHOTKEYS ON\n"


def exchange(port, data, end=b"END\r\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(data)
        received = b""
        while not received.endswith(end):
            chunk = sock.recv(1 << 20)
            if not chunk:
                return received
            received += chunk
        return received


def hot_keys(port):
    reply = exchange(port, b"stats hotkeys\r\n")
    lines = HOTKEY_LINE.findall(reply)
    assert HOTKEY_LINE.sub(b"", reply) == b"END\r\n", reply
    assert [int(rank) for rank, _, _ in lines] == list(range(1, len(lines) + 1))
    return [(key.decode(), int(count)) for _, key, count in lines]


def zipf_counts(keys=300, top=4000, exponent=1.1):
    """A deterministic Zipf load: key i is asked for top / (i + 1)^exponent times."""
    return {f"user_{i}": max(1, int(top / (i + 1) ** exponent)) for i in range(keys)}


def test_a_skewed_load_over_several_workers_puts_its_hottest_keys_first(start_server):
    metrics_port = free_port()
    server = start_server(config=MEMCACHED_ON + f"METRICS 127.0.0.1:{metrics_port}\n")
    counts = zipf_counts()
    # Eight connections, so that the four workers each see part of every key.
    socks = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(8)]
    asks = [key for key, count in counts.items() for _ in range(count)]
    random.Random(7).shuffle(asks)
    for start in range(0, len(asks), 100):
        sock = socks[(start // 100) % len(socks)]
        sock.sendall(b"get " + " ".join(asks[start:start + 100]).encode() + b"\r\n")
        receive_until_end(sock)
    for sock in socks:
        sock.close()

    listed = hot_keys(server.port)
    assert len(listed) == 20
    truth = sorted(counts.items(), key=lambda item: -item[1])
    assert [key for key, _ in listed[:5]] == [key for key, _ in truth[:5]]
    for key, estimate in listed:
        assert counts[key] <= estimate <= counts[key] + len(asks) // 500, (key, estimate)

    assert wait_until(lambda: "Metrics on" in server.console()), server.console()
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=5) as reply:
        text = reply.read().decode()
    share = float(re.search(r"^karvel_hottest_key_share (\S+)$", text, re.M).group(1))
    assert share == pytest.approx(truth[0][1] / len(asks), abs=0.01)
    assert "user_" not in text


def test_the_get_family_counts_and_other_commands_do_not(start_server):
    server = start_server(config=MEMCACHED_ON)
    port = server.port
    exchange(port, b"set stored 0 0 1\r\nx\r\nset touched 0 0 1\r\nx\r\nmn\r\n", end=b"MN\r\n")
    exchange(port, b"get a a\r\ngets a\r\ngat 0 a b\r\ngats 0 b\r\nget missing\r\nmn\r\n", end=b"MN\r\n")
    exchange(port, b"mg c v\r\nmg c T30 v\r\nmg d q\r\nmn\r\n", end=b"MN\r\n")
    # None of these is a get.
    exchange(port, b"touch touched 0\r\ndelete stored\r\nms other 1\r\nx\r\nincr stored 1\r\n"
                   b"ma stored\r\nmd touched q\r\nmn\r\n", end=b"MN\r\n")
    binary = Conversation(port)
    binary.step(packet("get", b"e") + packet("getk", b"e") + packet("getq", b"e") +
                touch("gat", b"f") + touch("touch", b"touched") + storage("set", b"stored2", b"v"))
    binary.close()
    assert sorted(hot_keys(port)) == [("a", 4), ("b", 2), ("c", 2), ("d", 1), ("e", 3), ("f", 1),
                                      ("missing", 1)]


def test_keys_with_any_byte_are_url_encoded(start_server):
    server = start_server(config=MEMCACHED_ON)
    raw = b"\x00 \xff%\r\n"
    exchange(server.port, b"mg " + base64.b64encode(raw) + b" b v\r\nget a:b/c\xc3\xa9~x_y.z-1\r\nmn\r\n",
             end=b"MN\r\n")
    assert sorted(hot_keys(server.port)) == [("%00%20%FF%25%0D%0A", 1), ("a%3Ab%2Fc%C3%A9~x_y.z-1", 1)]


@pytest.mark.parametrize("config, console_line, reply", [
    ("PROTOCOL MEMCACHED\n", None, b"ERROR: hotkeys not enabled\r\n"),
    ("PROTOCOL MEMCACHED\nHOTKEYS OFF\n", "HOTKEYS OFF -- OK", b"ERROR: hotkeys not enabled\r\n"),
    ("PROTOCOL MEMCACHED\nHOTKEYS ON\nHOTKEYS yes\n", "HOTKEYS yes -- ERROR", b"ERROR: hotkeys not enabled\r\n"),
    ("PROTOCOL MEMCACHED\nHOTKEYS on\n", "HOTKEYS on -- ERROR", b"ERROR: hotkeys not enabled\r\n"),
    ("HOTKEYS ON\n", "! HOTKEYS needs PROTOCOL MEMCACHED: hot keys not kept", None),
])
def test_the_setting_and_its_dialect(start_server, config, console_line, reply):
    metrics_port = free_port()
    server = start_server(config=f"KBD NO\nMETRICS 127.0.0.1:{metrics_port}\n" + config)
    if console_line is not None:
        assert console_line in server.console()
    if reply is not None:
        assert exchange(server.port, b"stats hotkeys\r\n", end=b"\r\n") == reply
    assert wait_until(lambda: "Metrics on" in server.console()), server.console()
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=5) as page:
        assert "karvel_hottest_key_share" not in page.read().decode()


def test_authfile_guards_the_listing(start_server, tmp_path):
    users = tmp_path / "users"
    users.write_text("alice:s3cret\n")
    users.chmod(0o600)
    server = start_server(config=MEMCACHED_ON + f"AUTHFILE {users}\n")
    assert exchange(server.port, b"stats hotkeys\r\n", end=b"\r\n") == b"CLIENT_ERROR unauthenticated\r\n"
    login = b"set a 0 0 12\r\nalice s3cret\r\n"
    assert exchange(server.port, login + b"get k\r\nstats hotkeys\r\n", end=b"1\r\nEND\r\n") == \
        b"STORED\r\nEND\r\nHOTKEY 1 k 1\r\nEND\r\n"
