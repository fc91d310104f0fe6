"""Hostile clients against the real server: binary junk, endless lines, huge
and broken byte counts, blocks cut short, storms of connections, clients that
never read, connections reset in the middle of a reply, and memory running
out. After each the server still answers on a fresh connection, the items
stored before are intact, and its descriptors and threads come back to what
they were."""

import array
import fcntl
import random
import resource
import select
import socket
import struct
import termios
import time

import pytest

from cache_helpers import value_block
from conftest import SANITIZE, VERSION, connect_when_ready, wait_until
from server_probe import SERVER_THREADS_MAX, resident_mb, settled_usage, status_kb, usage

KEPT = {
    b"kept:small": b"hello",
    b"kept:binary": bytes(range(256)) * 4,
    b"kept:crlf": b"a\r\nb\r\n\r\n\0",
    b"kept:large": random.Random(7).randbytes(300_000),
}
MB = 1 << 20
# How far resident memory may rise over a test that should cost nothing
# lasting; ThreadSanitizer's shadow of every new thread's stack needs more.
RSS_SLACK_MB = 64 if "thread" in SANITIZE else 16


# --- the server process as /proc shows it ---------------------------------

def wait_usage(server, baseline, timeout=60):
    """Descriptors and threads come back to the baseline (closed connections'
    threads end on their own time)."""
    assert wait_until(lambda: usage(server) == baseline, timeout=timeout, interval=0.05), \
        f"descriptors and threads {usage(server)}, baseline {baseline}"


# --- clients ----------------------------------------------------------------

def store(client, key, value, flags=b"0"):
    client.request(b"set %s %s 0 %d\r\n%s\r\n" % (key, flags, len(value), value), b"STORED\r\n")


def reset(sock):
    """Closes with a zero linger time: the kernel resets the connection."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def raw_connection(server, receive_buffer=None):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", server.port))
    return sock


def receive_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        assert chunk, f"closed after {data!r}"
        data += chunk
    return data


def queued_bytes(sock):
    """Bytes that have arrived at the socket and wait to be read."""
    count = array.array("i", [0])
    fcntl.ioctl(sock, termios.FIONREAD, count)
    return count[0]


def wait_pipe_full(sock, quiet=0.5, timeout=30):
    """Waits until the server has filled everything between it and the
    socket: bytes are waiting and their count has stopped growing."""
    deadline = time.monotonic() + timeout
    seen, since = queued_bytes(sock), time.monotonic()
    while seen == 0 or time.monotonic() - since < quiet:
        assert time.monotonic() < deadline, "the server never filled the connection"
        time.sleep(0.05)
        now = queued_bytes(sock)
        if now != seen:
            seen, since = now, time.monotonic()


def send_draining(sock, data, timeout=60.0):
    """Sends all of data while reading whatever the server answers, so that a
    chatty server never blocks the sender; gives what was answered."""
    answered = bytearray()
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    sock.setblocking(False)
    try:
        while view:
            assert time.monotonic() < deadline, "the server stopped taking bytes"
            readable, writable, _ = select.select([sock], [sock], [], 1.0)
            if readable:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                answered += chunk
            if writable:
                try:
                    view = view[sock.send(view[:1 << 16]):]
                except BlockingIOError:
                    pass
    finally:
        sock.setblocking(True)
        sock.settimeout(10)
    return bytes(answered)


# --- fixtures -----------------------------------------------------------------

class Kept:
    """A server holding the KEPT items, with its descriptors and threads as
    they are while no client is connected."""

    def __init__(self, server):
        self.server = server
        client = connect_when_ready(server)
        for key, value in KEPT.items():
            store(client, key, value)
        client.close()
        self.baseline = settled_usage(server)
        assert self.baseline[1] <= SERVER_THREADS_MAX, f"threads of an idle server: {self.baseline[1]}"

    def check_healthy(self):
        client = self.server.connect(timeout=30)
        client.request(b"version\r\n", VERSION)
        for key, value in KEPT.items():
            client.request(b"get " + key + b"\r\n", value_block(key, value) + b"END\r\n")
        client.close()
        wait_usage(self.server, self.baseline)


@pytest.fixture
def kept(start_server):
    state = Kept(start_server())
    yield state
    state.check_healthy()


# --- junk ---------------------------------------------------------------------

WORDS = [b"get", b"gets", b"set", b"add", b"replace", b"cas", b"delete", b"incr", b"decr", b"touch", b"version",
         b"j1", b"j2", b"j3", b"0", b"1", b"-1", b"5", b"2147483647", b"$FFFFFFFF", b"abc", b""]
SEPARATORS = [b" ", b" ", b"  ", b"\r\n", b"\r", b"\n", b"\r\r", b"\0", b"\t"]


def protocol_junk(rng, size):
    """Command-like garbage: real words and numbers, wrong separators, and
    stretches of random bytes. It touches only the junk keys j1..j3."""
    out = bytearray()
    while len(out) < size:
        roll = rng.random()
        if roll < 0.1:
            out += rng.randbytes(rng.randrange(1, 300))
        else:
            out += rng.choice(WORDS) + rng.choice(SEPARATORS)
    return bytes(out[:size]).replace(b"quit", b"qu1t")


@pytest.mark.parametrize("flavour", ["random bytes", "protocol-like"])
def test_junk_leaves_the_server_serving(kept, flavour):
    rng = random.Random(20240601)
    for n in range(8):
        if flavour == "random bytes":
            junk = rng.randbytes(256 * 1024)
        else:
            junk = protocol_junk(rng, 256 * 1024)
        sock = raw_connection(kept.server)
        send_draining(sock, junk)
        if n % 2:
            reset(sock)
        else:
            sock.close()


@pytest.mark.parametrize("prefix,reply", [
    (b"", b""),                      # nothing but junk, cut into lines every 4095 bytes
    (b"get ", b"END\r\n"),           # the key is cut to 255 characters and found nowhere
    (b"set ", b"NOT_STORED\r\n"),    # a key and no byte count
], ids=["junk", "get", "set"])
def test_a_megabyte_without_a_line_end(kept, prefix, reply):
    rss_before = resident_mb(kept.server)
    if prefix:
        line = prefix + b"k" * MB
    else:
        line = random.Random(5).randbytes(MB).replace(b"\r", b"r")
    client = kept.server.connect(timeout=30)
    client.buffer = send_draining(client.sock, line)
    # The rest of the cut line becomes a line of its own and gets no reply.
    client.send(b"\r\n")
    client.expect(reply)
    client.expect_silence()
    assert resident_mb(kept.server) < rss_before + RSS_SLACK_MB
    client.close()


def test_huge_byte_counts_without_their_data_cost_no_memory(kept):
    rss_before = resident_mb(kept.server)
    held = []
    for n, count in enumerate([b"2147483647", b"$7FFFFFFF", b"2147483646"] * 10):
        sock = raw_connection(kept.server)
        # The version reply shows that the connection's thread is reading.
        sock.sendall(b"version\r\nset huge:%d 0 0 %s\r\n" % (n, count) + b"x" * (n * 1000))
        assert receive_exact(sock, len(VERSION)) == VERSION
        held.append(sock)
    for sock in held:
        # The blocks are still pending: nothing is answered before they are whole.
        sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            sock.recv(1)
    assert resident_mb(kept.server) < rss_before + RSS_SLACK_MB
    for sock in held:
        sock.close()
    wait_usage(kept.server, kept.baseline)
    client = kept.server.connect()
    for n in range(len(held)):
        client.request(b"get huge:%d\r\n" % n, b"END\r\n")
    client.close()
    assert resident_mb(kept.server) < rss_before + RSS_SLACK_MB


REFUSED_COUNTS = [b"0", b"-1", b"-2147483648", b"$FFFFFFFF", b"-0", b"abc", b"12abc", b"1.5", b"2147483648",
                  b"4294967296", b"99999999999999999999", b"$100000000", b"", b"+", b"$"]


def test_byte_counts_that_are_not_positive_numbers_are_refused(kept):
    client = kept.server.connect()
    for count in REFUSED_COUNTS:
        store(client, b"refused", b"old")
        # The refused command's block arrives as a line of its own, and gets no reply.
        client.request(b"set refused 0 0 " + count + b"\r\nhello\r\n", b"NOT_STORED\r\n")
        client.expect_silence()
        client.request(b"get refused\r\n", b"END\r\n")
    client.close()


@pytest.mark.parametrize("command,before,after", [
    (b"set", b"old", None),        # set removed the old item when its command line came
    (b"add", None, None),
    (b"replace", b"old", b"old"),  # the replacement never happens
], ids=["set", "add", "replace"])
def test_a_block_cut_short_by_the_close_stores_nothing(kept, command, before, after):
    client = kept.server.connect()
    if before:
        store(client, b"short", before)
    client.expect_silence()
    with_client = usage(kept.server)
    cut_short = kept.server.connect()
    cut_short.expect_silence()  # its thread is serving it
    cut_short.send(command + b" short 0 0 100\r\nabc")
    cut_short.close()
    wait_usage(kept.server, with_client)
    expected = (value_block(b"short", after) if after else b"") + b"END\r\n"
    client.request(b"get short\r\n", expected)
    client.close()


# --- storms and stuck clients -------------------------------------------------

CYCLES = 10_000


def test_rapid_connect_close_cycles_leave_nothing_behind(kept):
    for n in range(CYCLES):
        sock = socket.create_connection(("127.0.0.1", kept.server.port), timeout=30)
        if n % 3 == 1:
            sock.sendall(b"version\r\n")
        if n % 5 == 4:
            reset(sock)
        else:
            sock.close()
    # Connections are accepted in order: once this one is served, all are.
    last = kept.server.connect(timeout=60)
    last.expect_silence()
    last.close()
    after_cycles = usage(kept.server)
    wait_usage(kept.server, kept.baseline, timeout=120)
    print(f"cycles: {CYCLES} connect/close cycles; descriptors and threads {kept.baseline} before, "
          f"{after_cycles} right after the last close, back to {usage(kept.server)}")


def test_a_client_that_never_reads_holds_up_no_one_else(kept):
    big = random.Random(3).randbytes(MB)
    client = kept.server.connect()
    store(client, b"big", big)
    stuck = raw_connection(kept.server, receive_buffer=64 * 1024)
    stuck.sendall(b"get big\r\n" * 200)
    wait_pipe_full(stuck)  # its thread now waits for the socket to drain
    client.sock.settimeout(5)
    client.request(b"version\r\n", VERSION)
    store(client, b"big", b"replaced while a reply of it is stuck")
    for key, value in KEPT.items():
        client.request(b"get " + key + b"\r\n", value_block(key, value) + b"END\r\n")
    other = kept.server.connect(timeout=5)
    other.request(b"version\r\n", VERSION)
    other.close()
    client.close()
    reset(stuck)
    wait_usage(kept.server, kept.baseline)


def test_connections_reset_in_the_middle_of_a_reply(kept):
    big = random.Random(4).randbytes(4 * MB)
    client = kept.server.connect(timeout=30)
    store(client, b"big", big)
    for n in range(30):
        sock = raw_connection(kept.server, receive_buffer=64 * 1024)
        sock.sendall(b"get big\r\n" * (1 + n % 3))
        taken = 0
        while taken < n * 20_000:
            taken += len(sock.recv(65536))
        reset(sock)
    client.request(b"get big\r\n", value_block(b"big", big) + b"END\r\n")
    client.close()


# --- memory running out -------------------------------------------------------

@pytest.mark.skipif(bool(SANITIZE), reason="sanitizers reserve far more address space than any limit here")
def test_a_value_larger_than_the_memory_left_is_not_stored(kept):
    client = kept.server.connect(timeout=60)
    client.request(b"version\r\n", VERSION)
    pid = kept.server.pid()
    soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
    left = 16 * MB
    resource.prlimit(pid, resource.RLIMIT_AS, (status_kb(kept.server, "VmSize") * 1024 + left, hard))
    try:
        value = b"v" * (8 * left)
        client.send(b"set oom 0 0 %d\r\n" % len(value))
        client.send(value)
        client.request(b"\r\n", b"NOT_STORED\r\n")
        client.request(b"version\r\n", VERSION)
        client.request(b"get oom\r\n", b"END\r\n")
        store(client, b"small", b"still fits")
        other = kept.server.connect(timeout=30)
        for key, value in KEPT.items():
            other.request(b"get " + key + b"\r\n", value_block(key, value) + b"END\r\n")
        other.close()
    finally:
        resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
    client.close()


@pytest.mark.skipif(bool(SANITIZE), reason="sanitizers reserve far more address space than any limit here")
def test_a_stored_value_larger_than_the_memory_left_can_still_be_read(start_server):
    server = start_server()
    client = connect_when_ready(server, timeout=60)
    big = b"b" * (64 * MB)
    client.send(b"set big 0 0 %d\r\n" % len(big))
    client.send(big)
    client.request(b"\r\n", b"STORED\r\n")
    pid = server.pid()
    soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
    resource.prlimit(pid, resource.RLIMIT_AS, (status_kb(server, "VmSize") * 1024 + 16 * MB, hard))
    try:
        client.request(b"get big\r\n", value_block(b"big", big) + b"END\r\n")
        client.request(b"version\r\n", VERSION)
    finally:
        if server.proc.poll() is None:
            resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
    client.close()
