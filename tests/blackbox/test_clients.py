"""karvel with real client libraries: pymemcache, pylibmc, python-memcache and
the libmemcached command-line tools. Every client stores and reads back
values byte for byte and counts exactly; where a client wants what karvel
leaves out by design (cas comparison, noreply, stats, flush_all, the cas
value of gets), the tests pin what that client then does. karvel answers
nothing to a command it does not know, so every client call has a timeout."""

import importlib
import random
import socket

import pytest

from client_adapters import BINARY_VALUE, LIBRARIES, LONG_KEY, TIMEOUT, CommandLineTools, library
from conftest import wait_until

SHORT = 1.5  # seconds, for calls karvel never answers: they must give up

# 300 keys of 8 characters keep a multi-get line below karvel's 4095-byte line limit.
BULK_KEYS = [f"bk-{i:05d}" for i in range(10000)]
BULK_VALUES = {key: f"{key}={'x' * (i % 50)}".encode() for i, key in enumerate(BULK_KEYS)}
GET_BATCH = 300
SET_BATCH = 1000


def batches(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def assert_stored_exactly(server, key, value, flags=0):
    """What the server holds, read over the raw protocol: the client's encoding cannot hide a fault."""
    raw = server.connect(timeout=TIMEOUT)
    try:
        raw.request(f"get {key}\r\n".encode(),
                    b"VALUE %s %d %d\r\n" % (key.encode(), flags, len(value)) + value + b"\r\nEND\r\n")
    finally:
        raw.close()


@pytest.fixture(params=list(LIBRARIES) + ["libmemcached-tools"])
def any_client(request, server, tmp_path):
    if request.param == "libmemcached-tools":
        return CommandLineTools(server.port, tmp_path / "files")
    return library(request.param, server.port)


@pytest.fixture(params=list(LIBRARIES))
def library_client(request, server):
    return library(request.param, server.port)


# ---- what every client does alike


def test_set_add_replace_delete_and_multi_get(server, any_client):
    client = any_client
    assert client.set("alpha", b"one")
    assert client.get("alpha") == b"one"
    assert not client.add("alpha", b"two")
    assert client.get("alpha") == b"one"
    assert client.add("beta", b"two")
    assert client.replace("alpha", b"three")
    # karvel stores a replace of an absent key like a set.
    assert client.replace("gamma", b"four")
    assert client.get_many(["alpha", "missing", "beta", "gamma"]) == \
        {"alpha": b"three", "beta": b"two", "gamma": b"four"}
    assert client.delete("alpha")
    assert client.get("alpha") is None
    assert bool(client.delete("alpha")) == client.deleting_absent_reports_done
    assert client.get_many(["alpha", "beta"]) == {"beta": b"two"}


@pytest.mark.parametrize("key, value", [
    ("big", random.Random(1).randbytes(1 << 20)),
    ("binary", BINARY_VALUE),
    (LONG_KEY, b"a key of 250 bytes"),
], ids=["1MiB", "binary", "250-byte-key"])
def test_values_and_keys_at_the_limits_arrive_byte_for_byte(server, any_client, key, value):
    assert any_client.set(key, value)
    assert any_client.get(key) == value
    assert_stored_exactly(server, key, value)


def test_an_empty_value_is_refused_and_the_old_one_is_gone(server, any_client):
    assert any_client.set("blank", b"before")
    assert not any_client.set("blank", b"")
    assert any_client.get("blank") is None


def test_ten_thousand_keys_come_back_in_batches(server, any_client):
    for batch in batches(BULK_KEYS, SET_BATCH):
        assert any_client.set_many({key: BULK_VALUES[key] for key in batch}) == []
    found = {}
    for batch in batches(BULK_KEYS, GET_BATCH):
        found.update(any_client.get_many(batch))
    assert found == BULK_VALUES


def test_touch_gives_a_new_expiry(server, any_client):
    assert any_client.set("brief", b"soon gone")
    assert any_client.set("stays", b"kept")
    assert any_client.touch("brief", 1)
    assert not any_client.touch("absent", 1)
    assert wait_until(lambda: any_client.get("brief") is None, timeout=15, interval=0.2)
    assert any_client.get("stays") == b"kept"


def test_counters_count_exactly(server, library_client):
    client = library_client
    assert client.set("hits", b"10")
    assert client.incr("hits", 5) == 15
    total = 15
    for delta in range(1, 101):
        total += delta
        assert client.incr("hits", delta) == total
    assert client.decr("hits", 1000) == total - 1000
    assert client.get("hits") == str(total - 1000).encode()
    assert client.incr("absent", 1) is None
    assert client.get("absent") is None
    assert client.set("word", b"hello")
    assert client.incr("word", 1) is None
    assert client.get("word") == b"hello"


def test_a_counter_goes_below_zero(server, library_client):
    """karvel counts in signed 32 bits and does not stop at 0; libmemcached reads
    replies as unsigned numbers and reports a read failure for a negative one."""
    client = library_client
    assert client.set("level", b"15")
    if client.name == "pylibmc":
        with pytest.raises(client.module.UnknownReadFailure):
            client.decr("level", 20)
    else:
        assert client.decr("level", 20) == -5
    assert_stored_exactly(server, "level", b"-5")


def test_a_multi_get_line_longer_than_4095_bytes_is_cut(server, library_client):
    """The keys past the cut are not answered; the connection stays in step."""
    keys = [f"key-{i:05d}" for i in range(1000)]
    assert library_client.set_many({key: key.encode() for key in keys}) == []
    line = "get " + " ".join(keys)
    whole_within_cut = [key for key in keys if line.index(key) + len(key) <= 4095]
    assert library_client.get_many(keys) == {key: key.encode() for key in whole_within_cut}
    assert library_client.get(keys[-1]) == keys[-1].encode()


@pytest.mark.parametrize("kind", ["pylibmc", "python-memcache"])
def test_replace_keeps_the_old_flags_so_a_typed_value_comes_back_raw(server, kind):
    client = library(kind, server.port)
    assert client.set("typed", b"raw")
    assert client.replace("typed", 7)  # both clients mark an int with flags of its own
    assert client.get("typed") == b"7"
    assert_stored_exactly(server, "typed", b"7", flags=0)


# ---- what each client does with what karvel lacks by design


def test_pymemcache_gets_cas_and_noreply(server):
    client = library("pymemcache", server.port)
    assert client.set("item", b"first")
    with pytest.raises(ValueError):  # it expects a cas value on each VALUE line
        client.gets("item")
    checked = library("pymemcache", server.port)
    assert checked.cas("item", b"second", b"12345")  # the check value is not compared
    assert checked.get("item") == b"second"

    silent = library("pymemcache", server.port, noreply=True)
    assert silent.set("quiet", b"value")
    with pytest.raises(importlib.import_module("pymemcache.exceptions").MemcacheUnknownError):
        silent.get("quiet")  # reads the STORED that noreply did not silence


@pytest.mark.parametrize("call", ["stats", "flush_all"])
def test_pymemcache_unanswered_commands_time_out(server, call):
    client = library("pymemcache", server.port, timeout=SHORT)
    with pytest.raises(socket.timeout):
        getattr(client, call)()
    assert library("pymemcache", server.port).get("anything") is None


def test_pylibmc_gets_cas_and_noreply(server):
    client = library("pylibmc", server.port)
    assert client.set("item", b"first")
    with pytest.raises(ValueError):  # gets needs the cas behavior
        client.gets("item")
    checked = library("pylibmc", server.port, cas=True)
    assert checked.gets("item") == (b"first", 0)  # no cas value comes back
    assert checked.cas("item", b"second", 12345)  # and none is compared
    assert checked.get("item") == b"second"

    silent = library("pylibmc", server.port, _noreply=True)
    assert silent.set("quiet", b"value")
    assert silent.get("quiet") is None  # it reads the STORED that noreply did not silence


@pytest.mark.parametrize("call", ["get_stats", "flush_all"])
def test_pylibmc_unanswered_commands_time_out(server, call):
    client = library("pylibmc", server.port, timeout=SHORT)
    with pytest.raises(client.module.Error, match="TIMEOUT"):
        getattr(client, call)()
    assert library("pylibmc", server.port).get("anything") is None


def test_python_memcache_gets_cas_and_noreply(server):
    client = library("python-memcache", server.port)
    assert client.set("item", b"first")
    with pytest.raises(ValueError):  # it expects a cas value on each VALUE line
        client.gets("item")
    checked = library("python-memcache", server.port)
    assert checked.cas("item", b"second")  # without a cas value from gets it sends a set
    assert checked.get("item") == b"second"

    silent = library("python-memcache", server.port)
    assert silent.set("quiet", b"value", noreply=True)
    assert silent.get("quiet") is None  # it reads the STORED that noreply did not silence


@pytest.mark.parametrize("call", ["get_stats", "flush_all"])
def test_python_memcache_unanswered_commands_time_out(server, call):
    client = library("python-memcache", server.port, timeout=SHORT)
    with pytest.raises(socket.timeout):
        getattr(client, call)()
    assert library("python-memcache", server.port).get("anything") is None


def test_command_line_tools_flags_flush_and_stat(server, tmp_path):
    tools = CommandLineTools(server.port, tmp_path / "files")
    assert tools.set("flagged", b"value", flags=5)
    assert tools.flags("flagged") == 5
    assert tools.replace("flagged", b"other", flags=7)
    assert tools.flags("flagged") == 5  # replace keeps the item's own flags
    assert tools.get("flagged") == b"other"

    flush = tools.run("memcflush")  # flush_all gets no reply: libmemcached gives up after its poll timeout
    assert flush.returncode != 0 and b"TIMEOUT" in flush.stderr + flush.stdout
    stat = tools.run("memcstat")  # asks for the version first and cannot read "Karvel v. 0.0.1" as one
    assert stat.returncode != 0 and b"version" in stat.stderr + stat.stdout
    assert tools.get("flagged") == b"other"
