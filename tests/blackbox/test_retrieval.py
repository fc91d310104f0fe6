"""Commands on stored items seen from a client: get and gets, delete, incr and
decr, touch, long keys and letter case; and clients working side by side."""

import threading

import pytest

from cache_helpers import expect_miss, expect_value, store, trap_words, value_block, wait_expired
from conftest import wait_until


def run_side_by_side(work, count):
    """Runs work(index) in count threads and fails with the first error any of them met."""
    errors = []

    def guarded(index):
        try:
            work(index)
        except Exception as error:  # reported by the main thread
            errors.append(error)

    workers = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    assert not errors and all(not worker.is_alive() for worker in workers), errors


def store_expired(client, key, value):
    store(client, key, value, expiry=b"1")
    wait_expired(client, key)


@pytest.mark.parametrize("command", [b"get", b"gets"])
def test_multi_key_retrieval_skips_absent_and_expired(client, command):
    store(client, b"a", b"one", flags=b"3")
    store(client, b"b", b"two")
    store_expired(client, b"x", b"gone")
    reply = value_block(b"a", b"one", b"3") + value_block(b"b", b"two") + value_block(b"a", b"one", b"3")
    client.request(command + b" a nothere x b a\r\n", reply + b"END\r\n")
    client.expect_silence()


@pytest.mark.parametrize("line,reply", [
    (b"get a  b\r\n", value_block(b"a", b"one") + b"END\r\n"),
    (b"get  a b\r\n", b"END\r\n"),
    (b"get \r\n", b"END\r\n"),
    (b"get a \r\n", value_block(b"a", b"one") + b"END\r\n"),
])
def test_empty_word_ends_the_key_list(client, line, reply):
    store(client, b"a", b"one")
    store(client, b"b", b"two")
    client.request(line, reply)
    client.expect_silence()


def test_value_of_5000_bytes(client):
    value = bytes(i % 251 for i in range(5000))
    store(client, b"k", value)
    expect_value(client, b"k", value)


def test_delete(client):
    store(client, b"k", b"v")
    client.request(b"delete k extra words\r\n", b"DELETED\r\n")
    expect_miss(client, b"k")
    client.request(b"delete k\r\n", b"NOT_FOUND\r\n")


def test_delete_of_expired_item(client):
    store_expired(client, b"k", b"v")
    client.request(b"delete k\r\n", b"DELETED\r\n")
    client.request(b"delete k\r\n", b"NOT_FOUND\r\n")


ARITHMETIC = [
    # stored value, command line, reply, value a get shows afterwards
    (b"10", b"incr k 5", b"15", b"15"),
    (b"15", b"decr k 20", b"-5", b"-5"),
    (b"10", b"incr k", b"11", b"11"),
    (b"10", b"decr k", b"9", b"9"),
    (b"0", b"incr k $10", b"16", b"16"),
    (b"10", b"incr k 5x", b"11", b"11"),
    (b"10", b"incr k 4294967301", b"11", b"11"),
    (b"10", b"incr k -3", b"7", b"7"),
    (b"0", b"decr k 1", b"-1", b"-1"),
    (b"2147483647", b"incr k 1", b"-2147483648", b"-2147483648"),
    (b"-2147483648", b"decr k 1", b"2147483647", b"2147483647"),
    (b"$1A", b"incr k", b"27", b"27"),
    (b"+3", b"incr k", b"4", b"4"),
    (b" 7\t\r\n", b"incr k", b"8", b"8"),
    (b"-$10", b"incr k", b"-15", b"-15"),
    (b"5\x00junk", b"incr k", b"6", b"6"),
    (b"99", b"incr k 1 extra", b"100", b"100"),
    (b"hello", b"incr k", b"NOT_FOUND", b"hello"),
    (b"12abc", b"decr k", b"NOT_FOUND", b"12abc"),
    (b"4294967296", b"incr k", b"NOT_FOUND", b"4294967296"),
    (b"\x00", b"incr k", b"NOT_FOUND", b"\x00"),
]


@pytest.mark.parametrize("stored,line,reply,after", ARITHMETIC,
                         ids=[line.decode() + " on " + repr(stored)[2:-1] for stored, line, *_ in ARITHMETIC])
def test_incr_and_decr(client, stored, line, reply, after):
    store(client, b"k", stored, flags=b"6")
    client.request(line + b"\r\n", reply + b"\r\n")
    expect_value(client, b"k", after, b"6")


def test_incr_of_absent_key_stores_nothing(client):
    client.request(b"incr k 5\r\n", b"NOT_FOUND\r\n")
    client.request(b"decr k 5\r\n", b"NOT_FOUND\r\n")
    expect_miss(client, b"k")


def test_incr_counts_an_expired_item_without_reviving_it(client):
    store_expired(client, b"k", b"41")
    client.request(b"incr k\r\n", b"42\r\n")
    expect_miss(client, b"k")
    client.request(b"touch k 0\r\n", b"TOUCHED\r\n")
    expect_value(client, b"k", b"42")


def test_incr_keeps_the_item_expiry(client):
    store(client, b"k", b"1", expiry=b"2")
    client.request(b"incr k\r\n", b"2\r\n")
    wait_expired(client, b"k")


def test_touch_of_absent_key(client):
    client.request(b"touch k 0\r\n", b"NOT_FOUND\r\n")
    expect_miss(client, b"k")


def test_touch_revives_expired_item(client):
    store_expired(client, b"k", b"v")
    client.request(b"touch k 0\r\n", b"TOUCHED\r\n")
    expect_value(client, b"k", b"v")


def test_touch_can_shorten_life(client):
    store(client, b"k", b"v")
    client.request(b"touch k 1\r\n", b"TOUCHED\r\n")
    wait_expired(client, b"k")


def test_touch_zero_and_touch_without_expiry_keep_items_past_their_expiry(server, client):
    store(client, b"never", b"v", expiry=b"1")
    store(client, b"hour", b"v", expiry=b"1")
    store(client, b"control", b"v", expiry=b"1")
    client.request(b"touch never 0\r\n", b"TOUCHED\r\n")
    client.request(b"touch hour\r\n", b"TOUCHED\r\n")
    assert wait_until(lambda: trap_words(server) == [""]), server.console()
    wait_expired(client, b"control")  # stored last, so the other two would have expired too
    expect_value(client, b"never", b"v")
    expect_value(client, b"hour", b"v")


@pytest.mark.parametrize("length", [250, 255])
def test_key_up_to_255_bytes(client, length):
    key = bytes(ord("a") + i % 26 for i in range(length))
    store(client, key, b"v")
    expect_value(client, key, b"v")
    expect_miss(client, key[:-1])


def test_key_of_300_bytes_is_cut_to_255(client):
    key = bytes(ord("a") + i % 26 for i in range(300))
    store(client, key, b"v")
    client.request(b"get " + key + b"\r\n", value_block(key[:255], b"v") + b"END\r\n")
    expect_value(client, key[:255], b"v")
    store(client, key[:255] + b"-different-tail", b"w")
    expect_value(client, key[:255], b"w")
    client.request(b"delete " + key + b"\r\n", b"DELETED\r\n")
    expect_miss(client, key[:255])


def test_keys_differing_in_case_are_different_items(client):
    for number, key in enumerate([b"key", b"Key", b"KEY"]):
        store(client, key, b"%d" % number)
    client.request(b"get key Key KEY kEY\r\n",
                   value_block(b"key", b"0") + value_block(b"Key", b"1") + value_block(b"KEY", b"2") + b"END\r\n")


def test_concurrent_incr_from_eight_clients(server):
    threads_count, increments = 8, 500
    store(server.connect(), b"counter", b"0")
    seen = [None] * threads_count

    def count(index):
        client = server.connect(timeout=60)
        replies = []
        for _ in range(increments // 50):
            client.send(b"incr counter 1\r\n" * 50)
            replies += [int(client.recv_until(b"\r\n")) for _ in range(50)]
        client.close()
        seen[index] = replies

    run_side_by_side(count, threads_count)
    for replies in seen:
        assert replies == sorted(replies)
    assert sorted(r for replies in seen for r in replies) == list(range(1, threads_count * increments + 1))
    expect_value(server.connect(), b"counter", b"%d" % (threads_count * increments))


def test_get_sends_value_whole_while_another_client_replaces_it(server):
    size, rounds = 1 << 18, 200
    values = [b"a" * size, b"b" * size]
    store(server.connect(timeout=60), b"k", values[0])
    whole = (value_block(b"k", values[0]) + b"END\r\n", value_block(b"k", values[1]) + b"END\r\n")
    replacing = threading.Event()

    def replace_or_read(index):
        client = server.connect(timeout=60)
        if index == 0:
            try:
                for round_number in range(rounds):
                    store(client, b"k", values[round_number % 2], command=b"replace")
            finally:
                replacing.set()
            return
        while not replacing.is_set():
            client.send(b"get k\r\n")
            assert client.recv_until(b"END\r\n") in whole

    run_side_by_side(replace_or_read, 3)


def test_concurrent_clients_storing_their_own_keys(server):
    threads_count, keys = 8, 1000

    def fill_and_check(index):
        client = server.connect(timeout=60)
        names = [b"t%d-%d" % (index, n) for n in range(keys)]
        client.request(b"".join(b"set %s %d 0 %d\r\n%s\r\n" % (name, index, len(name), name) for name in names),
                       b"STORED\r\n" * keys)
        client.request(b"".join(b"get %s\r\n" % name for name in names),
                       b"".join(value_block(name, name, b"%d" % index) + b"END\r\n" for name in names))
        client.close()

    run_side_by_side(fill_and_check, threads_count)
