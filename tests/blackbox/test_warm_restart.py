"""Warm restart (WARMFILE): the cache saved at an orderly end and loaded at
the next start, in both dialects; and every way the file can be unusable: cut
or flipped at the places that matter and at a seeded sample of others, of
another version, empty, a directory, writable by others; a save killed half
way; a kill after a load; a clock moved while the server was stopped."""

import os
import pathlib
import random
import re
import shutil
import signal
import struct
import tempfile
import threading
import time

import pytest

from cache_helpers import expect_miss, expect_value, is_miss, store
from conftest import Server, wait_until

HEADER, BLOCK_HEADER = 64, 24
LOADED = re.compile(r"■ Loaded (\d+) items \((\d+) bytes\) from .* in [\d.]+ s, (\d+) dropped "
                    r"\(expired (\d+), over the limit (\d+)\)")


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


class Node:
    """Starts and stops servers that share one private state folder."""

    def __init__(self, tmp_path, protocol="MEMCACHED"):
        self.tmp = tmp_path
        tmp_path.mkdir(parents=True, exist_ok=True)
        self.state = tmp_path / "state"
        self.state.mkdir(mode=0o700)
        self.warm = self.state / "warm"
        self.protocol = protocol
        self.servers = []

    def start(self, extra="", env=None):
        sub = self.tmp / f"s{len(self.servers)}"
        sub.mkdir()
        config = f"PROTOCOL {self.protocol}\nKBD NO\nWARMFILE {self.warm}\n{extra}"
        server = Server(sub, config=config, env=env)
        self.servers.append(server)
        return server

    def stop(self, server, sig=signal.SIGTERM):
        server.signal(sig)
        assert server.wait_exit(30) == 0
        return server.console()

    def close(self):
        for server in self.servers:
            server.kill()


@pytest.fixture
def node(tmp_path):
    n = Node(tmp_path)
    yield n
    n.close()


def gets_cas(client, key):
    client.send(b"gets " + key + b"\r\n")
    head = client.recv_until(b"\r\n")
    client.recv_until(b"END\r\n")
    return int(head.split()[4])


def loaded_line(console):
    match = LOADED.search(console)
    assert match, console
    return [int(g) for g in match.groups()]


@pytest.mark.parametrize("protocol", ["MEMCACHED", "KARVEL"])
def test_items_cas_and_order_of_lines_survive_a_restart(tmp_path, protocol):
    node = Node(tmp_path, protocol)
    try:
        first = node.start()
        c = first.connect()
        store(c, b"plain", b"one", flags=b"5")
        store(c, b"timed", b"two", expiry=b"300")
        store(c, b"big", b"x" * 300000)
        store(c, b"gone", b"soon", expiry=b"1")
        old_cas = gets_cas(c, b"plain") if protocol == "MEMCACHED" else None
        c.close()
        assert wait_until(lambda: is_miss(first.connect(), b"gone"), timeout=5, interval=0.1)
        console = node.stop(first)
        lines = [line for line in console.splitlines() if "Sav" in line or "terminated" in line]
        assert "■ Saving" in lines[0] and re.search(r"■ Saved 3 items \(\d+ bytes\) in [\d.]+ s$", lines[1]), lines
        assert "Process terminated" in lines[2]
        assert b"Saved 3 items" in first.main_log()
        assert oct(node.warm.stat().st_mode & 0o777) == "0o600"

        second = node.start()
        assert loaded_line(second.console())[0] == 3
        assert not node.warm.exists()
        c = second.connect()
        expect_value(c, b"plain", b"one", flags=b"5")
        expect_value(c, b"timed", b"two")
        expect_value(c, b"big", b"x" * 300000)
        expect_miss(c, b"gone")
        if protocol == "MEMCACHED":
            assert gets_cas(c, b"plain") == old_cas
            store(c, b"fresh", b"v")
            assert gets_cas(c, b"fresh") > old_cas
            c.request(b"cas plain 0 0 3 %d\r\nnew\r\n" % old_cas, b"STORED\r\n")
            c.send(b"stats\r\n")
            stats = c.recv_until(b"END\r\n")
            assert b"STAT warm_loaded_items 3\r\n" in stats and b"STAT warm_dropped_expired 0\r\n" in stats
        c.close()
        # A kill after the load: the file is gone, so the next start is cold.
        second.kill()
        third = node.start()
        assert "Loaded" not in third.console()
        expect_miss(third.connect(), b"plain")
    finally:
        node.close()


@pytest.fixture
def memory_node():
    """A node whose warm file lies on tmpfs, where the save copies into a mapping."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kvwarm", dir="/dev/shm"))
    n = Node(folder)
    yield n
    n.close()
    shutil.rmtree(folder, ignore_errors=True)


def store_quietly(client, values):
    client.send(b"".join(b"set %s 0 0 %d noreply\r\n%s\r\n" % (k, len(v), v) for k, v in values.items()))
    client.send(b"version\r\n")
    client.recv_until(b"\r\n")


def expect_loaded_exactly(server, values):
    assert loaded_line(server.console())[0] == len(values)
    c = server.connect()
    for key, value in values.items():
        expect_value(c, key, value)


def test_file_in_memory_holds_every_block_written_into_its_mapping(memory_node):
    # On tmpfs the blocks are copied into a mapping of the file whose pages
    # leave the process stretch by stretch: some 13 MB of distinct values
    # crosses several of them, and one value larger than a block goes alone.
    first = memory_node.start()
    c = first.connect()
    values = {b"k%d" % i: (b"%d." % i) * (900 + i % 50) for i in range(3000)}
    values[b"alone"] = bytes(range(256)) * 2000
    store_quietly(c, values)
    c.close()
    memory_node.stop(first)
    expect_loaded_exactly(memory_node.start(), values)


@pytest.mark.parametrize("change", ["shrinks", "grows"])
def test_store_changed_during_the_pause_is_saved_as_it_ends(memory_node, change):
    # Room for the file is reserved in the pause, from the store's size when
    # the pause starts; the items written or deleted while the pause still
    # serves connections decide what is saved, past or short of that room.
    first = memory_node.start()
    c = first.connect()
    values = {b"k%d" % i: b"%d." % i * 300 for i in range(2000)}
    store_quietly(c, values)
    first.signal(signal.SIGTERM)
    time.sleep(0.2)  # well inside the 1.2 s pause, after the room was reserved
    if change == "shrinks":
        gone = [b"k%d" % i for i in range(2000) if i % 4]
        c.send(b"".join(b"delete %s noreply\r\n" % key for key in gone))
        for key in gone:
            del values[key]
    else:
        added = {b"big%d" % i: bytes([i % 251]) * 20000 for i in range(500)}
        store_quietly(c, added)
        values.update(added)
    c.send(b"version\r\n")
    c.recv_until(b"\r\n")
    c.close()
    assert first.wait_exit(30) == 0
    expect_loaded_exactly(memory_node.start(), values)
    assert not memory_node.warm.with_suffix(".bad").exists()


def test_half_the_memory_keeps_the_most_used_items(node):
    first = node.start()
    c = first.connect()
    value = b"v" * 1000
    for i in range(3000):
        store(c, b"k%d" % i, value)
    hot = [b"k%d" % i for i in range(0, 3000, 6)]
    for _ in range(3):
        for key in hot:
            expect_value(c, key, value)
    c.close()
    node.stop(first)
    second = node.start(extra="MEMLIMIT 2\n")
    loaded, _, _, _, over = loaded_line(second.console())
    assert over > 0 and loaded + over == 3000
    c = second.connect()
    assert all(not is_miss(c, key) for key in hot)


def test_clock_moved_while_stopped(node):
    first = node.start()
    c = first.connect()
    store(c, b"short", b"s", expiry=b"100")
    store(c, b"long", b"l", expiry=b"100000")
    store(c, b"never", b"n")
    c.close()
    node.stop(first)
    ahead = node.start(env={"KARVEL_TEST_CLOCK_AHEAD": "1000"})
    assert loaded_line(ahead.console())[:4] == [2, loaded_line(ahead.console())[1], 1, 1]
    c = ahead.connect()
    expect_miss(c, b"short")
    expect_value(c, b"long", b"l")
    c.close()
    node.stop(ahead)
    # A clock set back counts the downtime as none: nothing more expires.
    back = node.start(env={"KARVEL_TEST_CLOCK_AHEAD": "-100000"})
    assert loaded_line(back.console())[0] == 2


def test_pending_flush_all_carries_over(node):
    first = node.start()
    c = first.connect()
    store(c, b"k", b"v")
    # Long enough for the stop (its 1.2 s pause) and the start on a slow
    # machine: the item must still be there after the restart.
    c.request(b"flush_all 6\r\n", b"OK\r\n")
    c.close()
    node.stop(first)
    second = node.start()
    c = second.connect()
    expect_value(c, b"k", b"v")
    assert wait_until(lambda: is_miss(c, b"k"), timeout=10, interval=0.1)


def test_kill_during_the_save_leaves_no_file_and_the_next_start_cold(node):
    first = node.start(env={"KARVEL_TEST_SLOW_FSYNC": "3000"})
    c = first.connect()
    store(c, b"k", b"v")
    c.close()
    first.signal(signal.SIGTERM)
    temp = node.state / "warm.tmp"
    assert wait_until(temp.exists, timeout=10)
    first.signal(signal.SIGKILL)
    first.wait_exit()
    assert not node.warm.exists()
    second = node.start()
    assert not temp.exists() and "unfinished save removed" in second.console()
    expect_miss(second.connect(), b"k")


def test_a_stop_under_load_saves_every_acknowledged_item_and_exits_0(node):
    """Writers keep storing and the reclaim crawler keeps removing expired
    items while the server stops: the save and the store's release at the
    end wait for both, so every acknowledged item comes back, and the end is
    still orderly."""
    first = node.start()
    acknowledged = [[] for _ in range(4)]

    def write(n):
        c = first.connect()
        try:
            for i in range(1 << 30):
                key, value = b"w%d-%d" % (n, i), b"v%d" % (i * 7)
                c.send(b"set %s 0 0 %d\r\n%s\r\nset t%d-%d 0 1 1\r\nx\r\n" % (key, len(value), value, n, i))
                if c.recv_until(b"\r\n") != b"STORED\r\n":
                    return
                acknowledged[n].append((key, value))
                c.recv_until(b"\r\n")
        except OSError:
            return

    writers = [threading.Thread(target=write, args=(n,)) for n in range(len(acknowledged))]
    for writer in writers:
        writer.start()
    assert wait_until(lambda: all(len(a) > 100 for a in acknowledged), timeout=10)
    first.signal(signal.SIGTERM)
    assert first.wait_exit(30) == 0
    for writer in writers:
        writer.join()
    assert "Process terminated" in first.console()

    second = node.start()
    c = second.connect()
    for items in acknowledged:
        for start in range(0, len(items), 100):
            batch = items[start:start + 100]
            c.send(b"get " + b" ".join(key for key, _ in batch) + b"\r\n")
            expected = b"".join(b"VALUE %s 0 %d\r\n%s\r\n" % (k, len(v), v) for k, v in batch) + b"END\r\n"
            assert c.recv_exact(len(expected)) == expected


def test_a_loaded_file_is_deleted_while_serving_and_never_loaded_again(node):
    first = node.start()
    c = first.connect()
    store(c, b"k", b"v")
    c.close()
    node.stop(first)
    saved = node.warm.read_bytes()
    loaded = node.state / "warm.loaded"
    second = node.start()
    assert loaded_line(second.console())[0] == 1 and not node.warm.exists()
    expect_value(second.connect(), b"k", b"v")
    assert wait_until(lambda: not loaded.exists(), timeout=10)
    second.kill()
    # One that an end left behind before its deletion is removed, not loaded.
    loaded.write_bytes(saved)
    third = node.start()
    assert not loaded.exists()
    expect_miss(third.connect(), b"k")


def test_folder_open_to_others_is_refused(tmp_path):
    node = Node(tmp_path)
    try:
        os.chmod(node.state, 0o770)
        server = node.start()
        assert f"WARMFILE {node.warm} -- ERROR" in server.console()
        node.stop(server)
        assert not node.warm.exists()
        assert not any(node.state.iterdir())
    finally:
        node.close()


# A saved file of many blocks, made once per test module and then spoilt in
# each case; the values are the keys repeated, so any value served is
# checked against its key.
KEYS = [b"key%04d" % i for i in range(600)]


def value_of(key):
    return key * (1 + int(key[3:]) % 700)


@pytest.fixture(scope="module")
def good_file(tmp_path_factory):
    node = Node(tmp_path_factory.mktemp("good"))
    try:
        server = node.start()
        c = server.connect()
        for key in KEYS:
            store(c, key, value_of(key))
        for key in KEYS[::3]:
            expect_value(c, key, value_of(key))
        c.close()
        node.stop(server)
        return node.warm.read_bytes()
    finally:
        node.close()


def block_offsets(data):
    offsets, at = [], HEADER
    while at < len(data):
        offsets.append(at)
        at += BLOCK_HEADER + struct.unpack_from("<I", data, at + 4)[0]
    return offsets


def places(data):
    blocks = block_offsets(data)
    assert len(blocks) >= 3
    fixed = [0, 1, 8, 20, HEADER - 2, *blocks, blocks[1] + 10, blocks[1] + 22, blocks[-1] + BLOCK_HEADER + 7,
             len(data) - 1]
    return sorted(set(fixed + random.Random(22).sample(range(len(data)), 6)))


def with_version(data, version):
    head = bytearray(data[:HEADER])
    struct.pack_into("<I", head, 8, version)
    struct.pack_into("<I", head, 60, crc32c(bytes(head[:60])))
    return bytes(head) + data[HEADER:]


def spoil_cases(data):
    cases = [("cut-%d" % at, data[:at]) for at in places(data)]
    cases += [("flip-%d" % at, data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]) for at in places(data)]
    cases += [("version-2", with_version(data, 2)), ("not-warm", b"hello world\n" * 10)]
    return cases


def check_serves_only_sound_values(server):
    c = server.connect()
    served = 0
    for key in KEYS:
        c.send(b"get " + key + b"\r\n")
        reply = c.recv_until(b"END\r\n")
        if reply != b"END\r\n":
            assert reply == b"VALUE %s 0 %d\r\n%s\r\nEND\r\n" % (key, len(value_of(key)), value_of(key))
            served += 1
    c.close()
    return served


def test_spoilt_files_never_crash_nor_serve_a_corrupted_value(tmp_path, good_file):
    # A block spoilt after sound ones: those load, it does not.
    partly_sound = "flip-%d" % (block_offsets(good_file)[-1] + BLOCK_HEADER + 7)
    for name, data in spoil_cases(good_file):
        node = Node(tmp_path / name)
        try:
            node.warm.write_bytes(data)
            server = node.start()
            console = server.console()
            assert "not usable" in console, (name, console)
            assert not node.warm.exists() and (node.state / "warm.bad").read_bytes() == data, name
            served = check_serves_only_sound_values(server)
            header_bad = name.startswith(("version", "not-warm")) or int(name.split("-")[1]) < HEADER
            assert served == 0 or not header_bad, name
            assert served > 0 or name != partly_sound
        finally:
            node.close()


@pytest.mark.parametrize("case", ["empty", "directory", "group-writable"])
def test_unusable_things_in_the_files_place(node, case):
    if case == "empty":
        node.warm.write_bytes(b"")
    elif case == "directory":
        node.warm.mkdir()
    else:
        node.warm.write_bytes(b"x")
        os.chmod(node.warm, 0o660)
    server = node.start()
    reason = {"empty": "empty file", "directory": "not a regular file", "group-writable": "another user"}[case]
    assert f"! Warm file {node.warm} not usable: {reason}" in server.console()
    assert (node.state / "warm.bad").exists() and not node.warm.exists()
    store(server.connect(), b"k", b"v")
    node.stop(server)
    assert node.warm.exists()
