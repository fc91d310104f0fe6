"""Clients of memcached's binary protocol, each with its default settings,
against karvel's memcached dialect and against Debian's memcached: PHP
sessions through php-memcached's session handler, php-memcached with the
binary protocol (and SASL), Ruby's Dalli and Rails' MemCacheStore, pylibmc
with binary=True, memjs (with SASL) and libmemcached-tools with --binary."""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from binary_helpers import PASSWORD, USER, sasl_karvel, sasl_memcached  # noqa: F401 (fixtures)
from memcached_helpers import port  # noqa: F401 (fixture)

CLIENT_TIMEOUT = 60
NODE_DIR = Path(__file__).parent / "node"


@pytest.fixture(params=["karvel", "memcached"])
def sasl_port(request):
    return request.getfixturevalue("sasl_karvel" if request.param == "karvel" else "sasl_memcached").port


def needs(program):
    if shutil.which(program) is None:
        pytest.fail(f"{program} is not installed: run scripts/setup")


def run(command, stdin=None, **kw):
    done = subprocess.run(command, input=stdin, capture_output=True, timeout=CLIENT_TIMEOUT, **kw)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# ---- PHP

def php(code, *args, ini=()):
    needs("php")
    settings = [f"-d{setting}" for setting in ("display_errors=stderr", "error_reporting=E_ALL", *ini)]
    return run(["php", *settings, "-r", code, "--", *map(str, args)]).decode()


def session_ini(port):
    # The handler's own settings stay at their defaults: binary protocol and locking on.
    return ("session.save_handler=memcached", f"session.save_path=127.0.0.1:{port}", "session.use_cookies=0",
            "session.use_strict_mode=0")


SESSION = r"""
[$id, $action] = [$argv[1], $argv[2]];
session_id($id);
if (!session_start()) { fwrite(STDERR, "no session\n"); exit(1); }
$before = $_SESSION['visits'] ?? 0;
if ($action === 'visit') { $_SESSION['visits'] = $before + 1; }
if ($action === 'slow') { $_SESSION['visits'] = $before + 1; usleep(400000); }
if ($action === 'regenerate') { session_regenerate_id(true); }
if ($action === 'destroy') { session_destroy(); echo json_encode([$before, '']); exit; }
echo json_encode([$before, session_id()]);
session_write_close();
"""


def session(port, session_id, action):
    return json.loads(php(SESSION, session_id, action, ini=session_ini(port)))


def test_php_sessions_with_the_default_handler(port):
    assert session(port, "s1", "visit") == [0, "s1"]
    assert session(port, "s1", "visit") == [1, "s1"]
    assert session(port, "s1", "read") == [2, "s1"]
    visits, new_id = session(port, "s1", "regenerate")
    assert visits == 2 and new_id != "s1"
    assert session(port, new_id, "read") == [2, new_id]
    assert session(port, "s1", "read") == [0, "s1"]
    assert session(port, new_id, "destroy") == [2, ""]
    assert session(port, new_id, "read") == [0, new_id]


def test_php_sessions_hold_their_lock_across_overlapping_requests(port):
    ini = [f"-d{setting}" for setting in session_ini(port)]
    first = subprocess.Popen(["php", *ini, "-r", SESSION, "--", "locked", "slow"], stdout=subprocess.PIPE)
    time.sleep(0.15)  # the handler waits for a lock at most 5 times 150 ms
    started = time.monotonic()
    second = session(port, "locked", "visit")
    waited = time.monotonic() - started
    assert first.wait(timeout=CLIENT_TIMEOUT) == 0
    # The second request waited for the first to write and unlock.
    assert second == [1, "locked"] and waited > 0.1
    assert session(port, "locked", "read") == [2, "locked"]


PHP_BINARY = r"""
$m = new Memcached();
$m->setOption(Memcached::OPT_BINARY_PROTOCOL, true);
// php-memcached refuses append and prepend on a client that compresses.
$m->setOption(Memcached::OPT_COMPRESSION, false);
$m->addServer('127.0.0.1', (int)$argv[1]);
if (count($argv) > 2) { $m->setSaslAuthData($argv[2], $argv[3]); }
$out = [];
$out[] = $m->set('k', 'v1', 100);
$out[] = $m->get('k');
$out[] = $m->add('k', 'x');
$out[] = $m->getResultCode() !== Memcached::RES_SUCCESS;
$out[] = $m->replace('k', 'v2');
$out[] = $m->append('k', '+');
$out[] = $m->prepend('k', '-');
$got = $m->get('k', null, Memcached::GET_EXTENDED);
$out[] = $got['value'];
$out[] = $m->cas($got['cas'] + 1, 'k', 'wrong');
$out[] = $m->cas($got['cas'], 'k', 'right');
$out[] = $m->get('k');
$out[] = $m->setMulti(['a' => 1, 'b' => [2, 3], 'c' => 'three']);
$out[] = $m->getMulti(['a', 'b', 'c', 'missing']);
$out[] = $m->increment('n', 5, 10);
$out[] = $m->increment('n', 5);
$out[] = $m->decrement('n', 100);
$out[] = $m->touch('a', 100);
$out[] = $m->delete('a');
$out[] = $m->get('a');
$out[] = $m->getResultCode() === Memcached::RES_NOTFOUND;
$out[] = $m->flush();
$out[] = $m->get('k');
$out[] = count($m->getStats()) === 1;
echo json_encode($out);
"""

PHP_EXPECTED = [True, "v1", False, True, True, True, True, "-v2+", False, True, "right", True,
                {"a": 1, "b": [2, 3], "c": "three"}, 10, 15, 0, True, True, False, True, True, False, True]


def test_php_memcached_with_the_binary_protocol(port):
    assert json.loads(php(PHP_BINARY, port)) == PHP_EXPECTED


def test_php_memcached_logs_in_with_sasl(sasl_port):
    assert json.loads(php(PHP_BINARY, sasl_port, USER.decode(), PASSWORD.decode())) == PHP_EXPECTED
    code = PHP_BINARY.replace("$out = [];", "$out = [$m->set('k', 'v')]; echo json_encode($out); exit;")
    assert json.loads(php(code, sasl_port, USER.decode(), "wrong")) == [False]


# ---- Ruby

def ruby(code, port):
    needs("ruby")
    return json.loads(run(["ruby", "-rjson", "-e", code, str(port)]))


DALLI = r"""
require 'dalli'
client = Dalli::Client.new("127.0.0.1:#{ARGV[0]}")
out = []
out << client.set('k', {'a' => [1, 2]}).is_a?(Integer)
out << client.get('k')
out << client.fetch('f') { 'computed' }
out << client.fetch('f') { 'not again' }
out << client.add('k', 'x')
out << client.multi { client.set('m1', 'one'); client.set('m2', 'two') }.nil?
out << client.get_multi('m1', 'm2', 'missing')
out << client.incr('n', 3, nil, 10)
out << client.incr('n', 3)
out << client.decr('n', 100)
out << client.delete('k')
out << client.get('k')
out << client.cas('m1') { |v| v + '!' }.is_a?(Integer)
out << client.get('m1')
out << client.touch('m2', 100)
out << client.version.values.all? { |v| v =~ /\A\d+\.\d+\.\d+\z/ }
puts JSON.generate(out)
"""


def test_dalli(port):
    assert ruby(DALLI, port) == [True, {"a": [1, 2]}, "computed", "computed", False, True,
                                 {"m1": "one", "m2": "two"}, 10, 13, 0, True, None, True, "one!", True, True]


RAILS = r"""
require 'active_support'
require 'active_support/cache'
require 'active_support/cache/mem_cache_store'
cache = ActiveSupport::Cache::MemCacheStore.new("127.0.0.1:#{ARGV[0]}")
out = []
out << !!cache.write('k', {'list' => [1, 2]})
out << cache.read('k')
out << cache.fetch('f') { 'computed' }
out << cache.fetch('f') { 'not again' }
out << cache.write_multi({'m1' => 'one', 'm2' => 'two'}).keys.sort
out << cache.read_multi('m1', 'm2', 'missing')
out << !!cache.write('n', 5, raw: true)
out << cache.increment('n', 2)
out << cache.decrement('n', 1)
out << cache.delete('k')
out << cache.read('k')
out << cache.exist?('m1')
puts JSON.generate(out)
"""


def test_rails_mem_cache_store(port):
    assert ruby(RAILS, port) == [True, {"list": [1, 2]}, "computed", "computed", ["m1", "m2"],
                                 {"m1": "one", "m2": "two"}, True, 7, 6, True, None, True]


# ---- Python

def test_pylibmc_binary(port):
    pylibmc = pytest.importorskip("pylibmc")
    client = pylibmc.Client([f"127.0.0.1:{port}"], binary=True, behaviors={"cas": True})
    assert client.set("k", {"a": 1}) and client.get("k") == {"a": 1}
    assert not client.add("k", "x") and client.replace("k", b"raw")
    assert client.append("k", b"+") and client.prepend("k", b"-") and client.get("k") == b"-raw+"
    value, cas = client.gets("k")
    assert not client.cas("k", b"wrong", cas + 1) and client.cas("k", b"right", cas)
    assert client.set_multi({"a": 1, "b": "two"}) == [] and client.get_multi(["a", "b", "c"]) == {"a": 1, "b": "two"}
    assert client.set("n", "10") and client.incr("n", 5) == 15 and client.decr("n", 20) == 0
    assert client.touch("a", 100) and client.delete("a") and client.get("a") is None
    assert not client.delete("a") and client.delete_multi(["b", "k"])
    assert client.flush_all() and client.get("n") is None
    assert all("pid" in stats for _, stats in client.get_stats())


# ---- Node

@pytest.fixture(scope="session")
def memjs_dir():
    needs("npm")
    if not (NODE_DIR / "node_modules" / "memjs").is_dir():
        run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR)
    return NODE_DIR


MEMJS = r"""
const memjs = require('memjs');
const [port, user, password] = process.argv.slice(1);
const options = {retries: 0, timeout: 5, logger: {log: () => {}}};
if (user) Object.assign(options, {username: user, password: password});
const client = memjs.Client.create(`127.0.0.1:${port}`, options);
(async () => {
  const out = [];
  out.push((await client.set('k', 'v1', {expires: 100})));
  out.push((await client.get('k')).value.toString());
  out.push((await client.add('k', 'x')));
  out.push((await client.replace('k', 'v2')));
  out.push((await client.append('k', '+')));
  out.push((await client.prepend('k', '-')));
  out.push((await client.get('k')).value.toString());
  out.push((await client.increment('n', 5, {initial: 10})).value);
  out.push((await client.increment('n', 5, {})).value);
  out.push((await client.decrement('n', 100, {})).value);
  out.push((await client.touch('k', 100)));
  out.push((await client.delete('k')));
  out.push((await client.get('k')).value);
  out.push(Object.keys(await new Promise((done) => client.stats((error, server, stats) => done(stats)))).length > 10);
  console.log(JSON.stringify(out));
  client.close();
})().catch((error) => { console.log(JSON.stringify(['error', String(error)])); client.close(); });
"""

# memjs's prepend puts the value after the item's data, whichever server serves it.
MEMJS_EXPECTED = [True, "v1", False, True, True, True, "v2+-", 10, 15, 0, True, True, None, True]


def memjs(directory, *args):
    needs("node")
    return json.loads(run(["node", "-e", MEMJS, "--", *map(str, args)], cwd=directory))


def test_memjs(memjs_dir, port):
    assert memjs(memjs_dir, port) == MEMJS_EXPECTED


def test_memjs_logs_in_with_sasl(memjs_dir, sasl_port):
    assert memjs(memjs_dir, sasl_port, USER.decode(), PASSWORD.decode()) == MEMJS_EXPECTED
    assert memjs(memjs_dir, sasl_port, USER.decode(), "wrong")[0] == "error"


# ---- libmemcached-tools

def test_libmemcached_tools_with_binary(port, tmp_path):
    needs("memccp")
    servers = f"--servers=127.0.0.1:{port}"
    source = tmp_path / "payload.bin"
    source.write_bytes(os.urandom(300000))
    run(["memccp", "--binary", servers, str(source)], cwd=tmp_path)
    # memccat ends what it prints with a newline.
    assert run(["memccat", "--binary", servers, "payload.bin"], cwd=tmp_path) == source.read_bytes() + b"\n"
    for test in ("set", "get"):
        done = run(["memcslap", "--binary", servers, f"--test={test}", "--concurrency=4", "--execute-number=300"])
        assert b"Time total" in done
