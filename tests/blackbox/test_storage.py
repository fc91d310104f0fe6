"""Storage commands seen from a client: set, add, replace and cas against
live, expired and absent keys, the data block and its closing line, byte
counts, flags and expiry words."""

import os
import random
import socket
import time

import pytest

from cache_helpers import expect_miss, expect_value, is_miss, store, trap_words, wait_expired
from conftest import VERSION, wait_until


def expect_only_item(client, key):
    """The key holds exactly one item: deleting it once leaves nothing behind."""
    client.request(b"delete " + key + b"\r\n", b"DELETED\r\n")
    expect_miss(client, key)
    client.request(b"delete " + key + b"\r\n", b"NOT_FOUND\r\n")


OLD, NEW = b"old", b"new!"

CLEAR_THE_WAY = [
    # command, state of the key, reply, value and flags a get shows afterwards
    (b"set", "live", b"STORED", NEW, b"2"),
    (b"set", "expired", b"STORED", NEW, b"2"),
    (b"set", "absent", b"STORED", NEW, b"2"),
    (b"cas", "live", b"STORED", NEW, b"2"),
    (b"cas", "expired", b"STORED", NEW, b"2"),
    (b"cas", "absent", b"STORED", NEW, b"2"),
    (b"add", "live", b"NOT_STORED", OLD, b"1"),
    (b"add", "expired", b"STORED", NEW, b"2"),
    (b"add", "absent", b"STORED", NEW, b"2"),
    (b"replace", "live", b"STORED", NEW, b"1"),
    (b"replace", "expired", b"STORED", NEW, b"2"),
    (b"replace", "absent", b"STORED", NEW, b"2"),
]


@pytest.mark.parametrize("command,state,reply,value,flags", CLEAR_THE_WAY,
                         ids=[f"{c.decode()}-{s}" for c, s, *_ in CLEAR_THE_WAY])
def test_storage_command_against_key_state(client, command, state, reply, value, flags):
    if state == "live":
        store(client, b"k", OLD, flags=b"1")
    if state == "expired":
        store(client, b"k", OLD, flags=b"1", expiry=b"1")
        wait_expired(client, b"k")
    extra = b" 12345" if command == b"cas" else b""
    client.send(b"%s k 2 0 4%s\r\n%s\r\n" % (command, extra, NEW))
    client.expect(reply + b"\r\n")
    client.expect_silence()
    expect_value(client, b"k", value, flags)
    expect_only_item(client, b"k")


def test_replace_in_place_keeps_old_flags_and_expiry(client):
    store(client, b"k", b"abc", flags=b"7", expiry=b"2")
    store(client, b"k", b"xyz", flags=b"9", expiry=b"0", command=b"replace")
    expect_value(client, b"k", b"xyz", b"7")
    wait_expired(client, b"k")


def test_refused_add_leaves_block_line_to_command_loop(client):
    store(client, b"k", b"old")
    client.send(b"add k 0 0 5\r\nhello\r\n")
    client.expect(b"NOT_STORED\r\n")
    client.expect_silence()
    expect_value(client, b"k", b"old")
    client.send(b"add k 0 0 10\r\ndelete k\r\n\r\n")
    client.expect(b"NOT_STORED\r\nDELETED\r\n")
    client.expect_silence()
    expect_miss(client, b"k")


def test_set_removes_old_item_when_its_command_line_arrives(server):
    writer, reader = server.connect(), server.connect()
    store(writer, b"k", b"old")
    writer.send(b"set k 0 0 3\r\n")
    assert wait_until(lambda: is_miss(reader, b"k"))
    writer.request(b"new\r\n", b"STORED\r\n")
    expect_value(reader, b"k", b"new")


def test_set_completing_after_another_store_replaces_it(server):
    first, second = server.connect(), server.connect()
    first.send(b"set k 1 0 3\r\n")
    store(second, b"k", b"bbb", flags=b"2")
    first.request(b"aaa\r\n", b"STORED\r\n")
    expect_value(second, b"k", b"aaa", b"1")
    expect_only_item(second, b"k")


def test_add_whose_key_was_stored_meanwhile_is_refused(server):
    first, second = server.connect(), server.connect()
    first.send(b"add k 1 0 3\r\n")
    store(second, b"k", b"bbb", flags=b"2")
    first.request(b"aaa\r\n", b"NOT_STORED\r\n")
    expect_value(second, b"k", b"bbb", b"2")
    expect_only_item(second, b"k")


def test_replace_of_key_deleted_before_block_is_refused(start_server):
    server = start_server(config="CHANNELLOG 6\r\n")
    replacer, deleter = server.connect(), server.connect()
    store(deleter, b"k", b"old")
    replacer.send(b"replace k 0 0 3\r\n")
    assert wait_until(lambda: any(b" replace\r\n" in f.read_bytes()
                                  for f in server.logdir.glob("karvel_*.log")))
    time.sleep(0.2)  # the logged word precedes the lookup by a few instructions
    deleter.request(b"delete k\r\n", b"DELETED\r\n")
    replacer.request(b"new\r\n", b"NOT_STORED\r\n")
    replacer.expect_silence()
    expect_miss(deleter, b"k")


NOT_A_BYTE_COUNT = [b" 0", b"", b" -5", b" abc", b" 5x", b" 2147483648", b" 4294967301"]


@pytest.mark.parametrize("count", NOT_A_BYTE_COUNT, ids=[c.decode().strip() or "missing" for c in NOT_A_BYTE_COUNT])
@pytest.mark.parametrize("command,old_item_stays", [(b"set", False), (b"cas", False), (b"add", True),
                                                     (b"replace", True)])
def test_byte_count_not_positive_is_not_stored(client, command, old_item_stays, count):
    store(client, b"k", b"old")
    client.send(b"%s k 0 0%s\r\nhello\r\n" % (command, count))
    client.expect(b"NOT_STORED\r\n")
    client.expect_silence()
    if old_item_stays:
        expect_value(client, b"k", b"old")
    else:
        expect_miss(client, b"k")


@pytest.mark.parametrize("count", [b"+5", b"$5", b"05"])
def test_byte_count_in_other_number_forms(client, count):
    client.request(b"set k 0 0 %s\r\nhello\r\n" % count, b"STORED\r\n")
    client.expect_silence()
    expect_value(client, b"k", b"hello")


def test_set_with_only_a_key_removes_item_and_reports_expiry_trap(server, client):
    store(client, b"k", b"old")
    client.request(b"set k\r\n", b"NOT_STORED\r\n")
    expect_miss(client, b"k")
    assert wait_until(lambda: trap_words(server) == [""]), server.console()


@pytest.mark.parametrize("sent,stored", [
    (b"abcdef\r\n", b"abc"),
    (b"abcget k\r\n", b"abc"),
    (b"a\r\n\r\n", b"a\r\n"),
    (b"abc" + b"z" * 5000 + b"\r\n", b"abc"),
])
def test_bytes_beyond_announced_count_are_lost_to_line_end(client, sent, stored):
    client.request(b"set k 0 0 %d\r\n" % len(stored) + sent, b"STORED\r\n")
    client.expect_silence()
    expect_value(client, b"k", stored)


def test_closing_line_is_cut_at_4095_characters_like_any_line(client):
    client.request(b"set k 0 0 3\r\nabc" + b"z" * 4095 + b"version\r\n", b"STORED\r\n" + VERSION)
    client.expect_silence()
    expect_value(client, b"k", b"abc")


def test_short_block_takes_bytes_from_next_line(client):
    client.send(b"set k 0 0 5\r\nab\r\n")
    client.request(b"get k\r\n", b"STORED\r\n")
    client.expect_silence()
    expect_value(client, b"k", b"ab\r\ng")


@pytest.mark.parametrize("value", [b"a\r\nb", b"\r\n", b"\x00", b"x\x00y\x00\r\n\r\nz", bytes(range(256))],
                         ids=["crlf-inside", "crlf-only", "zero", "zeros-and-crlfs", "all-bytes"])
def test_block_bytes_are_stored_unchanged(client, value):
    store(client, b"k", value)
    client.expect_silence()
    expect_value(client, b"k", value)


def test_one_megabyte_value(server):
    client = server.connect(timeout=60)
    value = os.urandom(1 << 20)
    store(client, b"big", value)
    expect_value(client, b"big", value)


def test_block_arriving_in_small_pieces(client):
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rng = random.Random(7)
    value = bytes(rng.randrange(256) for _ in range(300))
    data = b"set k 3 0 %d\r\n" % len(value) + value + b"\r\n"
    position = 0
    while position < len(data):
        size = rng.randint(1, 7)
        client.send(data[position:position + size])
        position += size
        time.sleep(rng.uniform(0.001, 0.005))
    client.expect(b"STORED\r\n")
    client.expect_silence()
    expect_value(client, b"k", value, b"3")


@pytest.mark.parametrize("word,shown", [
    (b"-1", b"-1"), (b"abc", b"0"), (b"5x", b"0"), (b"$ff", b"255"), (b"+12", b"12"),
    (b"2147483647", b"2147483647"), (b"-2147483648", b"-2147483648"), (b"2147483648", b"0"),
])
def test_flags_word(client, word, shown):
    store(client, b"k", b"v", flags=word)
    expect_value(client, b"k", b"v", shown)


def test_expiry_of_two_seconds(client):
    started = time.monotonic()
    store(client, b"k", b"v", expiry=b"2")
    expect_value(client, b"k", b"v")
    wait_expired(client, b"k")
    assert time.monotonic() - started >= 1.95


def test_expiry_words_that_keep_an_item(client):
    words = [b"0", b"-1", b"-2.5", b"2592000", b"2592001", b"1700000000"]
    for word in words:
        store(client, b"k" + word, b"v", expiry=word)
    store(client, b"control", b"v", expiry=b"1")
    wait_expired(client, b"control")
    for word in words:
        expect_value(client, b"k" + word, b"v")


def test_expiry_word_of_letters_gives_an_hour_and_console_trap(server, client):
    store(client, b"k", b"v", expiry=b"abc")
    expect_value(client, b"k", b"v")
    assert wait_until(lambda: trap_words(server) == ["abc"]), server.console()


@pytest.mark.parametrize("line", [b"set k 0 0 5 noreply", b"cas k 0 0 5 42", b"set k 0 0 5 a b c"])
def test_extra_words_after_byte_count_change_nothing(client, line):
    client.request(line + b"\r\nhello\r\n", b"STORED\r\n")
    expect_value(client, b"k", b"hello")


def test_connection_closed_mid_block_stores_nothing(server):
    other = server.connect()
    store(other, b"k", b"old")
    writer = server.connect()
    writer.send(b"set k 0 0 10\r\nhello")
    writer.sock.shutdown(socket.SHUT_WR)
    assert writer.recv_all_until_close() == b""
    expect_miss(other, b"k")


def test_connection_closed_after_whole_block_completes_store(server):
    other = server.connect()
    writer = server.connect()
    writer.send(b"set k 4 0 5\r\nhello")
    writer.sock.shutdown(socket.SHUT_WR)
    assert writer.recv_all_until_close() == b"STORED\r\n"
    expect_value(other, b"k", b"hello", b"4")
