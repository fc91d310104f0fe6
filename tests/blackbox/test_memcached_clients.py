"""Real clients with their default settings against the memcached dialect,
one operation per cell, and the same cells against Debian's memcached, so
that the table shows which cells memcached passes and that karvel passes
every one of them. Also memccapable's text-protocol tests and memcslap."""

import random
import shutil
import subprocess

import pytest

from client_adapters import BINARY_VALUE, LONG_KEY, library, run_tool
from conftest import free_port, is_listening, wait_until
from memcached_helpers import converse, port  # noqa: F401 (fixture)

CLI_TIMEOUT = 120

MB_VALUE = random.Random(7).randbytes(1000000)
BULK = {f"bulk-{i:05d}": f"value-{i}".encode() for i in range(10000)}


# Each library with its default settings: pymemcache's storage commands go
# out with noreply, libmemcached keeps its own time limits.
LIBRARIES = {"pymemcache": lambda port: library("pymemcache", port, noreply=True),
             "pylibmc": lambda port: library("pylibmc", port, timeout=None),
             "pylibmc-cas": lambda port: library("pylibmc", port, timeout=None, cas=True),
             "python-memcache": lambda port: library("python-memcache", port, cache_cas=True)}


# ---- the cells: each one operation, checked through the client itself


def cell_set_get(c):
    assert c.set("alpha", b"one")
    assert c.get("alpha") == b"one"


def cell_multi_get(c):
    c.set("m1", b"1")
    c.set("m2", b"2")
    assert c.get_many(["m1", "absent", "m2"]) == {"m1": b"1", "m2": b"2"}


def cell_add(c):
    c.add("fresh", b"first")
    c.add("fresh", b"second")
    assert c.get("fresh") == b"first"


def cell_replace(c):
    c.replace("nowhere", b"x")
    assert c.get("nowhere") is None
    c.set("there", b"old")
    c.replace("there", b"new")
    assert c.get("there") == b"new"


def cell_delete(c):
    c.set("doomed", b"x")
    c.delete("doomed")
    assert c.get("doomed") is None


def cell_incr(c):
    c.set("counter", b"18446744073709551615")
    assert c.incr("counter", 2) == 1
    assert c.incr("absent-counter", 1) is None


def cell_decr(c):
    c.set("counter", b"5")
    assert c.decr("counter", 7) == 0
    assert c.get("counter") == b"0"


def cell_touch(c):
    c.set("brief", b"x")
    c.touch("brief", 1)
    assert wait_until(lambda: c.get("brief") is None, timeout=15, interval=0.2)


def cell_1mb_value(c):
    c.set("big", MB_VALUE)
    assert c.get("big") == MB_VALUE


def cell_binary_value(c):
    c.set("binary", BINARY_VALUE)
    assert c.get("binary") == BINARY_VALUE


def cell_250_byte_key(c):
    c.set(LONG_KEY, b"long key")
    assert c.get(LONG_KEY) == b"long key"


def cell_10000_keys(c):
    assert not c.set_many(BULK)
    assert c.get_many(list(BULK)) == BULK


def cell_cas_gets(c):
    c.set("checked", b"first")
    value, changed, stale = c.gets_and_cas("checked")
    assert value == b"first" and changed and not stale
    assert c.get("checked") in (b"changed", b"meanwhile")


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def cell_version(c):
    version = text(c.version())
    assert version.count(".") == 2 and all(part.isdigit() for part in version.split("."))


def cell_stats(c):
    c.set("counted", b"x")
    figures = {text(name): text(value) for name, value in c.stats().items()}
    assert int(figures["curr_items"]) >= 1 and int(figures["cmd_set"]) >= 1


def cell_flush_all(c):
    c.set("flushed", b"x")
    c.flush_all()
    assert c.get("flushed") is None


CELLS = {name[5:]: function for name, function in globals().items() if name.startswith("cell_")}
# What each library lacks, whatever the server: pylibmc's gets needs the cas behavior.
NOT_IN_CLIENT = {("pylibmc", "cas_gets")}


@pytest.mark.parametrize("cell", list(CELLS))
@pytest.mark.parametrize("kind", list(LIBRARIES))
def test_library_cell(port, kind, cell):
    if (kind, cell) in NOT_IN_CLIENT:
        pytest.skip(f"{kind} has no {cell} with these settings")
    CELLS[cell](LIBRARIES[kind](port))


# ---- libmemcached-tools


def tools(port, tool, *args):
    return run_tool(port, tool, *args, timeout=CLI_TIMEOUT)


def test_tools_store_read_touch_delete(port, tmp_path):
    for key, value in [("plain", b"value"), ("binary", BINARY_VALUE), (LONG_KEY, b"long"), ("big", MB_VALUE)]:
        path = tmp_path / key
        path.write_bytes(value)
        assert tools(port, "memccp", "--set", str(path)).returncode == 0
        done = tools(port, "memccat", key)
        assert done.returncode == 0 and done.stdout == value + b"\n"
    assert tools(port, "memccp", "--add", str(tmp_path / "plain")).returncode != 0
    assert tools(port, "memctouch", "--expire=100", "plain").returncode == 0
    assert tools(port, "memcrm", "plain").returncode == 0
    assert tools(port, "memccat", "plain").returncode != 0


def test_tools_stat_and_flush(port, tmp_path):
    path = tmp_path / "kept"
    path.write_bytes(b"x")
    assert tools(port, "memccp", "--set", str(path)).returncode == 0
    stat = tools(port, "memcstat")
    assert stat.returncode == 0 and b"curr_items: 1" in stat.stdout and b"version:" in stat.stdout
    assert tools(port, "memcflush").returncode == 0
    assert tools(port, "memccat", "kept").returncode != 0


def raw_stats(port):
    reply = converse(port, b"stats\r\n")
    return {line.split()[1].decode(): line.split()[2].decode() for line in reply.splitlines() if line.startswith(b"STAT")}


@pytest.mark.parametrize("test", ["set", "get", "mget"])
def test_memcslap_every_read_hits(port, test):
    done = tools(port, "memcslap", "--flush", f"--test={test}", "--concurrency=4", "--execute-number=500")
    assert done.returncode == 0 and b"Time total" in done.stdout, done.stderr + done.stdout
    figures = raw_stats(port)
    assert figures["get_misses"] == "0" and figures["cmd_get"] == figures["get_hits"]
    assert int(figures["cmd_set"]) >= 500


def test_memccapable_passes_every_text_test(port):
    if not shutil.which("memccapable"):
        pytest.skip("libmemcached-tools is not installed")
    done = subprocess.run(["memccapable", "-a", "-h", "127.0.0.1", "-p", str(port)], capture_output=True,
                          timeout=CLI_TIMEOUT)
    report = done.stdout + done.stderr
    assert done.returncode == 0 and b"All tests passed" in report, report
    assert report.count(b"[pass]") == 27


def test_memccapable_passes_every_binary_and_text_test(port):
    if not shutil.which("memccapable"):
        pytest.skip("libmemcached-tools is not installed")
    done = subprocess.run(["memccapable", "-h", "127.0.0.1", "-p", str(port)], capture_output=True,
                          timeout=CLI_TIMEOUT)
    report = done.stdout + done.stderr
    assert done.returncode == 0 and b"All tests passed" in report, report
    assert report.count(b"[pass]") == 54


# ---- behind nutcracker, which itself answers no stats, flush_all or version

NOT_THROUGH_PROXY = {"stats", "flush_all", "version"}


@pytest.fixture
def proxy_port(port, tmp_path):
    binary = shutil.which("nutcracker") or shutil.which("nutcracker", path="/usr/sbin")
    if binary is None:
        pytest.skip("nutcracker is not installed")
    listen, statistics = free_port(), free_port()
    config = tmp_path / "nutcracker.yml"
    config.write_text(f"pool:\n  listen: 127.0.0.1:{listen}\n  hash: fnv1a_64\n  distribution: ketama\n"
                      f"  timeout: 5000\n  servers:\n   - 127.0.0.1:{port}:1 node\n")
    # A statistics port of its own: nutcracker's default one may be taken by another proxy.
    proxy = subprocess.Popen([binary, "-c", str(config), "-s", str(statistics)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    # Both ports listening means both binds are past: nutcracker exits when either fails.
    assert wait_until(lambda: (is_listening(listen) and is_listening(statistics)) or proxy.poll() is not None)
    assert proxy.poll() is None, f"nutcracker exited with {proxy.returncode}"
    yield listen
    proxy.kill()
    proxy.wait()


@pytest.mark.parametrize("cell", [cell for cell in CELLS if cell not in NOT_THROUGH_PROXY])
@pytest.mark.parametrize("kind", ["pymemcache", "pylibmc-cas"])
def test_library_cell_through_nutcracker(proxy_port, kind, cell):
    CELLS[cell](LIBRARIES[kind](proxy_port))
