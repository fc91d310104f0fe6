"""Key listings and the connection list in the memcached dialect: stats
cachedump and lru_crawler metadump against Debian's memcached (same bytes to
both; times within 2 s, cas values by their order, each server's own class
numbers), every key exactly once
while writes run beside a large listing, a reader that does not read holding
up nobody, and the clients that list keys: PHP's getAllKeys() and
memcached-tool dump."""

import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import Client
from memcached_helpers import MEMCACHED_CONFIG, Memcached, converse, karvel_mc  # noqa: F401 (fixture)

MEMCACHED_TOOL = "/usr/share/memcached/scripts/memcached-tool"

# Small items only: memcached keeps them in its class 1; karvel in the slot
# classes their sizes fall in.
ITEMS = (b"set a 5 0 3\r\nabc\r\n"
         b"set b%20x 0 100 10\r\n0123456789\r\n"
         b"set \xc3\xa9z:/?&~-._ 7 0 1\r\nx\r\n"
         b"set fetched 0 0 2\r\nhi\r\nget fetched\r\n")

ERROR_CASES = [
    b"stats cachedump\r\n", b"stats cachedump 1\r\n", b"stats cachedump x 0\r\n", b"stats cachedump 1 -1\r\n",
    b"stats cachedump 1 99999999999999999999\r\n", b"stats cachedump 63 0\r\n",
    b"stats cachedump 0 0\r\n", b"stats cachedump 2 0\r\n",
    b"lru_crawler\r\n", b"lru_crawler foo\r\n", b"lru_crawler metadump\r\n", b"lru_crawler metadump all extra\r\n",
    b"lru_crawler metadump x\r\n", b"lru_crawler metadump 0\r\n",
    b"lru_crawler metadump 1,x\r\n", b"lru_crawler metadump ALL\r\n",
]

# karvel has more classes than memcached's 63: past its last, 128 (items in
# their own allocation), a class is refused as memcached refuses one past 63.
PAST_THE_LAST_CLASS = [
    (b"stats cachedump 129 0\r\n", b"CLIENT_ERROR Illegal slab id\r\n"),
    (b"lru_crawler metadump 129\r\n", b"BADCLASS invalid class id\r\n"),
    (b"lru_crawler metadump 1,129\r\n", b"BADCLASS invalid class id\r\n"),
    (b"stats cachedump 128 0\r\n", b"END\r\n"),
    (b"lru_crawler metadump 128\r\n", b"END\r\n"),
]

TIME_FIELD = re.compile(rb"(exp|la)=(\d+)")
CLASS_FIELD = re.compile(rb" cls=(\d+)")
VERSION_AFTER_END = re.compile(rb"END\r\nVERSION [^\r\n]*\r\n\Z")
CACHEDUMP_TIME = re.compile(rb"; (\d+) s\]")


@pytest.fixture
def pair(karvel_mc):
    reference = Memcached()
    yield karvel_mc.port, reference.port
    reference.kill()


def close_times(ours, theirs, pattern):
    """Both lines alike once their times (which must lie within 2 s) are
    blanked."""
    mine, reference = pattern.findall(ours), pattern.findall(theirs)
    assert len(mine) == len(reference), (ours, theirs)
    for a, b in zip(mine, reference):
        a, b = (a[-1], b[-1]) if isinstance(a, tuple) else (a, b)
        assert abs(int(a) - int(b)) <= 2, (ours, theirs)
    return pattern.sub(b"T", ours), pattern.sub(b"T", theirs)


def metadump(port, request=b"lru_crawler metadump all\r\n"):
    """memcached's crawler writes a metadump apart from the other replies,
    so the listing is read on a connection of its own up to its END."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        return read_listing(sock)


def metadump_lines(port):
    return metadump(port)[:-len(b"END\r\n")].split(b"\n")[:-1]


def cas_by_order(lines):
    """cas values replaced by their rank: the servers count differently."""
    values = sorted(int(re.search(rb"cas=(\d+)", line).group(1)) for line in lines)
    return [re.sub(rb"cas=\d+", b"cas=%d" % values.index(int(re.search(rb"cas=(\d+)", line).group(1))), line)
            for line in lines]


def item_classes(port):
    """The classes `stats items` lists, by number, with their item counts."""
    reply = converse(port, b"stats items\r\n")
    return {int(number): int(count) for number, count in re.findall(rb"STAT items:(\d+):number (\d+)", reply)}


def test_listings_match_memcached(pair):
    ours, theirs = pair
    for port in pair:
        converse(port, ITEMS)
    mine, reference = sorted(cas_by_order(metadump_lines(ours))), sorted(cas_by_order(metadump_lines(theirs)))
    assert len(mine) == 4
    classes = item_classes(ours)
    for a, b in zip(mine, reference):
        assert int(CLASS_FIELD.search(a).group(1)) in classes
        a, b = CLASS_FIELD.sub(b" cls=C", a), CLASS_FIELD.sub(b" cls=C", b)
        assert close_times(a, b, TIME_FIELD)[0] == close_times(a, b, TIME_FIELD)[1]
    named = b",".join(b"%d" % number for number in classes)
    assert metadump(ours, b"lru_crawler metadump hash\r\n").count(b"\n") == 5
    assert metadump(ours, b"lru_crawler metadump %s\r\n" % named).count(b"\n") == 5
    for empty in (b"lru_crawler metadump 2\r\n", b"lru_crawler metadump 63\r\n"):
        assert metadump(ours, empty) == metadump(theirs, empty) == b"END\r\n"

    # memcached's class 1 holds what karvel's classes hold together.
    for extra in (b"", b" 9"):
        mine = sorted(line for number in classes
                      for line in converse(ours, b"stats cachedump %d 0%s\r\n" % (number, extra)).split(b"\r\n")
                      if line.startswith(b"ITEM "))
        reference = sorted(converse(theirs, b"stats cachedump 1 0%s\r\n" % extra).split(b"\r\n"))[2:]
        assert len(mine) == len(reference) == 4
        for a, b in zip(mine, reference):
            assert close_times(a, b, CACHEDUMP_TIME)[0] == close_times(a, b, CACHEDUMP_TIME)[1]
    fullest = max(classes, key=classes.get)
    assert classes[fullest] >= 2
    limited = converse(ours, b"stats cachedump %d %d\r\n" % (fullest, classes[fullest] - 1))
    assert limited.count(b"ITEM ") == classes[fullest] - 1 and limited.endswith(b"END\r\n")


@pytest.mark.parametrize("request_line, answer", PAST_THE_LAST_CLASS)
def test_classes_past_the_last_are_refused(karvel_mc, request_line, answer):
    converse(karvel_mc.port, b"set k 0 0 1\r\nx\r\n")
    assert converse(karvel_mc.port, request_line) == answer


@pytest.mark.parametrize("request_line", ERROR_CASES)
def test_refusals_match_memcached(pair, request_line):
    ours, theirs = pair
    for port in pair:
        converse(port, b"set k 0 0 1\r\nx\r\n")
    assert converse(ours, request_line) == converse(theirs, request_line)


def load(port, keys, prefix=b"k"):
    client = Client(port, timeout=30)
    batch = 2000
    for start in range(0, keys, batch):
        client.send(b"".join(b"set %s%d 0 0 1 noreply\r\nv\r\n" % (prefix, i)
                             for i in range(start, min(start + batch, keys))))
    client.send(b"version\r\n")
    client.recv_until(b"\r\n")
    client.close()


def read_listing(sock, end=re.compile(rb"END\r\n\Z")):
    received = bytearray()
    while not end.search(received):
        chunk = sock.recv(1 << 20)
        assert chunk, "the server closed during the listing"
        received += chunk
    return bytes(received)


def test_every_lasting_key_once_while_writes_run_and_the_reader_stalls(karvel_mc):
    lasting = 100_000
    load(karvel_mc.port, lasting)
    stop = threading.Event()

    def write():
        # New keys grow the tables; overwrites replace lasting items in place.
        client = Client(karvel_mc.port, timeout=30)
        n = 0
        while not stop.is_set():
            client.send(b"".join(b"set w%d 0 0 1 noreply\r\nv\r\nset k%d 0 0 1 noreply\r\nw\r\n" % (n + i, n + i)
                                 for i in range(500)))
            n += 500
        client.send(b"version\r\n")
        client.recv_until(b"\r\n")
        client.close()

    writer = threading.Thread(target=write)
    writer.start()
    try:
        sock = socket.create_connection(("127.0.0.1", karvel_mc.port), timeout=30)
        sock.sendall(b"lru_crawler metadump all\r\nversion\r\n")
        time.sleep(1.0)
        # Nobody waits for the stalled reader.
        other = Client(karvel_mc.port)
        started = time.monotonic()
        other.request(b"set probe 0 0 1\r\nx\r\n", b"STORED\r\n")
        other.request(b"get probe\r\n", b"VALUE probe 0 1\r\nx\r\nEND\r\n")
        assert time.monotonic() - started < 2
        other.close()
        listing = read_listing(sock, VERSION_AFTER_END)
        sock.close()
    finally:
        stop.set()
        writer.join()
    keys = re.findall(rb"^key=(\S+) ", listing, re.M)
    counts = {}
    for key in keys:
        counts[key] = counts.get(key, 0) + 1
    assert [key for key, n in counts.items() if n > 1] == []
    missing = [i for i in range(lasting) if b"k%d" % i not in counts]
    assert missing == []


def test_php_get_all_keys_and_memcached_tool_dump(karvel_mc):
    load(karvel_mc.port, 50)
    converse(karvel_mc.port, b"set odd%25key 3 0 5\r\nhello\r\n")
    script = ("$m = new Memcached(); $m->addServer('127.0.0.1', %d); $keys = $m->getAllKeys();"
              "if ($keys === false) { echo 'false'; exit(1); } sort($keys); echo implode(' ', $keys);"
              % karvel_mc.port)
    php = subprocess.run(["php", "-r", script], capture_output=True, timeout=30)
    assert php.returncode == 0, php
    assert sorted(php.stdout.split()) == sorted([b"k%d" % i for i in range(50)] + [b"odd%25key"])

    if not os.path.exists(MEMCACHED_TOOL):
        pytest.skip("memcached-tool is not installed")
    dump = subprocess.run(["perl", MEMCACHED_TOOL, "127.0.0.1:%d" % karvel_mc.port, "dump"], capture_output=True,
                          timeout=30)
    assert dump.returncode == 0, dump
    assert b"add odd%25key 3 0 5\r\nhello\r\n" in dump.stdout
    assert dump.stdout.count(b"add k") == 50
