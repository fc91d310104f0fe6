"""Load against the real server: ten thousand connections held at once, each
answered in full, and a soak of mixed set/get/delete/incr/decr from many
client threads in which every value read must be one a client stored for
that key, whole, every count must be exact, and rewriting the same keys
again and again must not make the server's memory grow."""

import hashlib
import os
import random
import re
import resource
import selectors
import socket
import threading
import time

import pytest

from conftest import SANITIZE, VERSION, connect_when_ready, wait_until
from server_probe import SERVER_THREADS_MAX, resident_mb, settled_usage, usage

# ThreadSanitizer keeps a trace for every thread and runs out near eight thousand.
CONNECTIONS = 2_000 if "thread" in SANITIZE else 10_000
# One descriptor per connection: with channel logs each would hold two, and
# ten thousand of them would not fit the usual hard limit of the server.
NO_CHANNEL_LOGS = "CHANNELLOG 0\n"
SOAK_SECONDS = float(os.environ.get("KARVEL_SOAK_SECONDS") or (15 if SANITIZE else 60))


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return
        except (ValueError, OSError):
            pytest.skip(f"{needed} descriptors needed, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- ten thousand connections -------------------------------------------------

def request_of(n):
    value = b"value of connection %d" % n
    return (b"set load:%d 0 0 %d\r\n%s\r\nget load:%d\r\nincr load:counter 1\r\nversion\r\n"
            % (n, len(value), value, n)), value


def reply_pattern(n, value):
    return re.compile(re.escape(b"STORED\r\nVALUE load:%d 0 %d\r\n%s\r\nEND\r\n" % (n, len(value), value))
                      + rb"(\d+)\r\n" + re.escape(VERSION) + rb"\Z")


class Connection:
    def __init__(self, n, port):
        self.n = n
        self.request, value = request_of(n)
        self.pattern = reply_pattern(n, value)
        self.answer = b""
        self.count = None
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))

    def on_writable(self):
        """Sends what is left of the request; true once all of it is out."""
        try:
            self.request = self.request[self.sock.send(self.request):]
        except (BlockingIOError, InterruptedError):
            pass
        return not self.request

    def on_readable(self):
        """Takes what came; true once the whole answer is in."""
        chunk = self.sock.recv(4096)
        assert chunk, f"connection {self.n} closed after {self.answer!r}"
        self.answer += chunk
        if not self.answer.endswith(VERSION):
            return False
        match = self.pattern.match(self.answer)
        assert match, f"connection {self.n} answered {self.answer!r}"
        self.count = int(match.group(1))
        return True


def hold_connections(port, count, timeout):
    """Opens count connections, at most a few hundred still connecting at a
    time, runs each one's requests, and keeps every one of them open."""
    selector = selectors.DefaultSelector()
    opened, answered = [], 0
    in_progress = 0
    deadline = time.monotonic() + timeout
    try:
        while answered < count:
            while len(opened) < count and in_progress < 256:
                connection = Connection(len(opened), port)
                opened.append(connection)
                selector.register(connection.sock, selectors.EVENT_WRITE, connection)
                in_progress += 1
            assert time.monotonic() < deadline, f"{answered} of {count} connections answered in time"
            for key, events in selector.select(timeout=1.0):
                connection = key.data
                if events & selectors.EVENT_WRITE and connection.on_writable():
                    selector.modify(connection.sock, selectors.EVENT_READ, connection)
                elif events & selectors.EVENT_READ and connection.on_readable():
                    selector.unregister(connection.sock)
                    answered += 1
                    in_progress -= 1
        return opened
    except BaseException:
        for connection in opened:
            connection.sock.close()
        raise
    finally:
        selector.close()


def test_ten_thousand_connections_held_at_once_are_all_answered(start_server):
    raise_descriptor_limit(CONNECTIONS + 512)
    server = start_server(config=NO_CHANNEL_LOGS)
    setup = connect_when_ready(server)
    setup.request(b"set load:counter 0 0 1\r\n0\r\n", b"STORED\r\n")
    setup.close()
    baseline = settled_usage(server)
    connections = hold_connections(server.port, CONNECTIONS, timeout=240)
    try:
        descriptors, threads = usage(server)
        print(f"load: {CONNECTIONS} connections held and answered; server descriptors and threads {baseline} "
              f"before, {(descriptors, threads)} while held")
        assert descriptors >= baseline[0] + CONNECTIONS
        assert threads == baseline[1] <= SERVER_THREADS_MAX  # the workers serve them all
        # One incr each on a shared counter: every count from 1 up appears once.
        assert sorted(c.count for c in connections) == list(range(1, CONNECTIONS + 1))
        probe = server.connect(timeout=30)
        probe.request(b"version\r\n", VERSION)
        total = b"%d" % CONNECTIONS
        probe.request(b"get load:counter\r\n", b"VALUE load:counter 0 %d\r\n%s\r\nEND\r\n" % (len(total), total))
        probe.close()
    finally:
        for connection in connections:
            connection.sock.close()
    assert wait_until(lambda: usage(server) == baseline, timeout=120, interval=0.1), \
        f"descriptors and threads {usage(server)}, baseline {baseline}"


# --- soak -------------------------------------------------------------------------

SHARED_KEYS = [b"soak:%d" % n for n in range(400)]
SHARED_COUNTER = b"soak:shared-counter"
CLIENT_THREADS = 12
BATCH = 8


def payload(header, length):
    """The bytes a value's header promises, CR LF and zero bytes included."""
    seed = hashlib.blake2b(header, digest_size=64).digest()
    return (seed * (length // len(seed) + 1))[:length]


def make_value(key, writer, sequence, rng):
    length = rng.randrange(0, 3000)
    header = b"%s|%d|%d|%d|" % (key, writer, sequence, length)
    return header + payload(header, length)


def value_is_whole(key, value):
    """Only a value some client stored for this key passes: its header names
    the key and the length, and the rest is exactly what the header promises."""
    parts = value.split(b"|", 4)
    if len(parts) != 5 or parts[0] != key or not parts[3].isdigit():
        return False
    header = value[:len(value) - len(parts[4])]
    return len(parts[4]) == int(parts[3]) and parts[4] == payload(header, len(parts[4]))


class SoakClient(threading.Thread):
    """One client thread: batches of mixed requests on its own connection,
    every reply checked, and a new connection now and then."""

    def __init__(self, number, port, stop):
        super().__init__(daemon=True)
        self.number, self.port, self.stop = number, port, stop
        self.rng = random.Random(1000 + number)
        self.own_counter = b"soak:own:%d" % number
        self.own_count = 0
        self.shared_counts = []
        self.operations = 0
        self.integrity_errors = []
        self.failure = None
        self.sequence = 0

    def run(self):
        try:
            self.sock = self.connect()
            self.buffer = b""
            self.call([(b"set %s 0 0 1\r\n0\r\n" % self.own_counter, self.expect_line(b"STORED"))])
            while not self.stop.is_set():
                self.call([self.random_operation() for _ in range(BATCH)])
                if self.operations % 2000 < BATCH:
                    self.sock.close()
                    self.sock = self.connect()
                    self.buffer = b""
            self.sock.close()
        except Exception as error:  # reported by the test
            self.failure = error

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        sock.settimeout(30)
        return sock

    # Each operation is its request bytes and a checker that takes its reply
    # off the front of the buffer.
    def random_operation(self):
        roll = self.rng.random()
        if roll < 0.40:
            key = self.rng.choice(SHARED_KEYS)
            self.sequence += 1
            value = make_value(key, self.number, self.sequence, self.rng)
            return b"set %s 0 0 %d\r\n%s\r\n" % (key, len(value), value), self.expect_line(b"STORED")
        if roll < 0.75:
            keys = [self.rng.choice(SHARED_KEYS) for _ in range(self.rng.randrange(1, 5))]
            return b"get " + b" ".join(keys) + b"\r\n", self.expect_values(keys)
        if roll < 0.83:
            key = self.rng.choice(SHARED_KEYS)
            return b"delete " + key + b"\r\n", self.expect_one_of(b"DELETED", b"NOT_FOUND")
        if roll < 0.95:
            delta = self.rng.randrange(-50, 100)
            verb = b"incr" if delta >= 0 else b"decr"
            self.own_count += delta
            return (b"%s %s %d\r\n" % (verb, self.own_counter, abs(delta)),
                    self.expect_line(b"%d" % self.own_count))
        return b"incr %s 1\r\n" % SHARED_COUNTER, self.take_shared_count

    def call(self, operations):
        self.sock.sendall(b"".join(request for request, _ in operations))
        for _, check in operations:
            check()
            self.operations += 1

    def receive_line(self):
        while b"\r\n" not in self.buffer:
            self.receive()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def receive(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def expect_line(self, expected):
        def check():
            line = self.receive_line()
            if line != expected:
                raise AssertionError(f"expected {expected!r}, got {line!r}")
        return check

    def expect_one_of(self, *choices):
        def check():
            line = self.receive_line()
            if line not in choices:
                raise AssertionError(f"expected one of {choices!r}, got {line!r}")
        return check

    def take_shared_count(self):
        self.shared_counts.append(int(self.receive_line()))

    def expect_values(self, keys):
        def check():
            wanted = list(keys)
            while True:
                line = self.receive_line()
                if line == b"END":
                    return
                _, key, flags, length = line.split(b" ")
                length = int(length)
                while len(self.buffer) < length + 2:
                    self.receive()
                value, self.buffer = self.buffer[:length], self.buffer[length + 2:]
                # Keys come back in the order asked; a missing one is skipped.
                while wanted and wanted[0] != key:
                    wanted.pop(0)
                if not wanted or flags != b"0" or not value_is_whole(key, value):
                    self.integrity_errors.append((key, value[:80]))
                else:
                    wanted.pop(0)
        return check


def test_soak_of_mixed_requests_keeps_every_value_whole_and_every_count_exact(start_server):
    server = start_server()
    setup = connect_when_ready(server, timeout=30)
    setup.request(b"set %s 0 0 1\r\n0\r\n" % SHARED_COUNTER, b"STORED\r\n")
    stop = threading.Event()
    clients = [SoakClient(n, server.port, stop) for n in range(CLIENT_THREADS)]
    for client in clients:
        client.start()
    warm_up = min(10.0, SOAK_SECONDS / 4)
    time.sleep(warm_up)
    rss_warm = resident_mb(server)
    time.sleep(SOAK_SECONDS - warm_up)
    rss_end = resident_mb(server)
    stop.set()
    for client in clients:
        client.join(timeout=60)
        assert not client.is_alive(), "a client thread is stuck"
    failures = [c.failure for c in clients if c.failure]
    assert not failures, failures
    errors = [e for c in clients for e in c.integrity_errors]
    operations = sum(c.operations for c in clients)
    print(f"soak: {operations} operations in {SOAK_SECONDS:.0f} s from {CLIENT_THREADS} clients, "
          f"{len(errors)} integrity errors, resident {rss_warm:.1f} MB after warm-up, {rss_end:.1f} MB at the end")
    assert not errors, errors[:5]
    assert operations > 1000

    # Every client's own counter is exactly its own sum, and the shared counter
    # handed out each count once.
    for client in clients:
        value = b"%d" % client.own_count
        setup.request(b"get %s\r\n" % client.own_counter,
                      b"VALUE %s 0 %d\r\n%s\r\nEND\r\n" % (client.own_counter, len(value), value))
    shared = sorted(count for c in clients for count in c.shared_counts)
    assert shared == list(range(1, len(shared) + 1))
    total = b"%d" % len(shared)
    setup.request(b"get %s\r\n" % SHARED_COUNTER,
                  b"VALUE %s 0 %d\r\n%s\r\nEND\r\n" % (SHARED_COUNTER, len(total), total))
    setup.close()
    if not SANITIZE:  # AddressSanitizer holds freed memory back in quarantine
        assert rss_end < rss_warm * 1.25 + 16, f"resident memory grew from {rss_warm:.1f} to {rss_end:.1f} MB"
