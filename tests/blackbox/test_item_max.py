"""ITEMMAX, the memcached dialect's largest item: the values the setting
takes, what "stats settings" reports, a value one byte under and over a
2 MiB limit in the text, meta and binary protocols (against memcached -I 2m
as the reference), and a data block still on its way counted against
MEMLIMIT, so that two large sets at once cannot pass it unseen."""

import socket

import pytest

import binary_helpers as binary
from conftest import wait_until
from memcached_helpers import MEMCACHED_CONFIG, Memcached, converse

MIB = 1 << 20
# Under key "x" with a 2 MiB limit: 56 bytes of header, the key and its end
# byte, the value's CR LF, and 4 bytes more for non-zero flags.
LARGEST = 2 * MIB - 56 - 2 - 2
TOO_LARGE = b"SERVER_ERROR object too large for cache\r\n"
NO_MEMORY = b"SERVER_ERROR out of memory storing object\r\n"


def stat_settings(port):
    reply = converse(port, b"stats settings\r\n")
    return dict(line.split(b" ")[1:3] for line in reply.split(b"\r\n") if line.startswith(b"STAT "))


@pytest.mark.parametrize("lines, verdict, item_size_max", [
    ("ITEMMAX 1", "OK", MIB),
    ("ITEMMAX 1024", "OK", 1024 * MIB),
    ("ITEMMAX 0", "ERROR", MIB),
    ("ITEMMAX 1025", "ERROR", MIB),
    ("ITEMMAX 4\nITEMMAX 2x", "ERROR", MIB),  # refused: memcached's 1 MiB, not the earlier value
    ("MEMLIMIT 8\nITEMMAX 16", "ERROR", MIB),
    ("MEMLIMIT 8\nITEMMAX 8", "OK", 8 * MIB),
])
def test_itemmax_values_and_stats_settings(start_server, lines, verdict, item_size_max):
    server = start_server(config=MEMCACHED_CONFIG + lines + "\n")
    last = lines.split("\n")[-1]
    assert f"{last} -- {verdict}" in server.console()
    assert stat_settings(server.port)[b"item_size_max"] == str(item_size_max).encode()


def text_cases():
    under, over = b"u" * LARGEST, b"o" * (LARGEST + 1)
    flagged = b"f" * (LARGEST - 4)
    return (
        b"set x 0 0 %d\r\n%s\r\nget x\r\n" % (len(under), under)
        + b"set x 0 0 %d\r\n%s\r\nget x\r\n" % (len(over), over)
        + b"ms x %d F1\r\n%s\r\nmg x v f\r\n" % (len(flagged), flagged)
        + b"ms x %d F1\r\n%s\r\nmg x v\r\n" % (len(flagged) + 1, flagged + b"f")
        + b"ms y %d\r\n%s\r\n" % (len(over), over),
        b"STORED\r\nVALUE x 0 %d\r\n%s\r\nEND\r\n" % (len(under), under)
        + TOO_LARGE + b"END\r\n"  # a refused set takes the old value with it
        + b"HD\r\nVA %d f1\r\n%s\r\n" % (len(flagged), flagged)
        + TOO_LARGE + b"EN\r\n"
        + TOO_LARGE,
    )


@pytest.fixture(params=["karvel", "memcached"])
def two_mib_port(request, start_server):
    if request.param == "karvel":
        return start_server(config=MEMCACHED_CONFIG + "ITEMMAX 2\n").port
    reference = Memcached(extra_args=("-I", "2m"))
    request.addfinalizer(reference.kill)
    return reference.port


def test_text_and_meta_values_at_the_limit(two_mib_port):
    sent, expected = text_cases()
    assert converse(two_mib_port, sent, timeout=20.0) == expected


def test_binary_values_at_the_limit(two_mib_port):
    conv = binary.Conversation(two_mib_port, timeout=20.0)
    try:
        under, over = b"u" * LARGEST, b"o" * (LARGEST + 1)
        replies = conv.step(binary.storage("set", b"x", under) + binary.packet("get", b"x")
                            + binary.storage("set", b"x", over, flags=1) + binary.packet("get", b"x"))
        assert [reply.status for reply in replies] == [0x0000, 0x0000, 0x0003, 0x0001]
        assert replies[1].value == under
        stat = {reply.key: reply.value for reply in conv.step(binary.packet("stat", b"settings"))}
        assert stat[b"item_size_max"] == str(2 * MIB).encode()
    finally:
        conv.close()


class Setter:
    """One connection with a large set on its way."""

    def __init__(self, port, key, size):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.data = bytes([ord("a") + i % 26 for i in range(size)])
        self.head = b"set %s 0 0 %d\r\n" % (key, size)

    def send_half(self):
        self.sock.sendall(self.head + self.data[:len(self.data) // 2])

    def send_rest(self):
        self.sock.sendall(self.data[len(self.data) // 2:] + b"\r\n")

    def send_whole(self):
        self.sock.sendall(self.head + self.data + b"\r\n")

    def reply(self):
        received = b""
        while not received.endswith(b"\r\n"):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            received += chunk
        return received

    def close(self):
        self.sock.close()


def held_bytes(port):
    reply = converse(port, b"stats slabs\r\n")
    return int(dict(line.split(b" ")[1:3] for line in reply.split(b"\r\n") if line.startswith(b"STAT "))
               [b"total_malloced"])


def test_a_block_on_its_way_counts_against_memlimit(start_server):
    # Room for one item of 1.5 MiB, not for two.
    port = start_server(config=MEMCACHED_CONFIG + "MEMLIMIT 3\nITEMMAX 2\n").port
    size = 1536 * 1024
    empty = held_bytes(port)

    first, second = Setter(port, b"a", size), Setter(port, b"b", size)
    first.send_half()
    assert wait_until(lambda: held_bytes(port) > empty + size)
    second.send_whole()
    assert second.reply() == NO_MEMORY  # told at once; its block is read and dropped
    # A block that is given up gives its bytes back: the second set fits now.
    first.close()
    assert wait_until(lambda: held_bytes(port) < empty + size)
    second.send_whole()
    assert second.reply() == b"STORED\r\n"

    # A block on its way may evict stored items; a second one then finds no room.
    third, fourth = Setter(port, b"c", size), Setter(port, b"d", size)
    third.send_half()
    assert wait_until(lambda: b"VALUE" not in converse(port, b"get b\r\n"))
    fourth.send_whole()
    assert fourth.reply() == NO_MEMORY
    third.send_rest()
    assert third.reply() == b"STORED\r\n"
    assert converse(port, b"get c\r\n") == b"VALUE c 0 %d\r\n%s\r\nEND\r\n" % (size, third.data)
    for setter in (second, third, fourth):
        setter.close()
    assert converse(port, b"stats\r\n").count(b"STAT curr_items 1\r\n") == 1
