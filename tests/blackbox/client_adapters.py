"""One face for the real client libraries the client matrices drive (pymemcache,
pylibmc, python-memcache) and a runner for the libmemcached command-line
tools, for both dialects. An adapter passes every call its library has
straight through and adds the few the tests call by one name on every
library: get_many, set_many, incr/decr giving None for a missing key,
gets_and_cas, version and stats. A library or tool that is not installed
skips the test that asked for it."""

import importlib
import shutil
import subprocess

import pytest

TIMEOUT = 10.0  # seconds, for calls the server answers; generous for a slow machine
CLI_TIMEOUT = 60  # seconds, for one run of a command-line tool

BINARY_VALUE = b"\r\n\x00END\r\nVALUE x 0 1\r\n\x00\r\n" + bytes(range(256)) + b"\r\n"
LONG_KEY = "k" * 250


class Adapter:
    """Hands every call the adapter does not define to the library's own client."""

    deleting_absent_reports_done = False

    def __getattr__(self, name):
        return getattr(self.client, name)


class WithMultiCalls(Adapter):
    """For libraries with set_multi and get_multi and the statistics of one server as a list."""

    def set_many(self, mapping):
        return self.client.set_multi(mapping)

    def get_many(self, keys):
        return self.client.get_multi(keys)

    def version(self):
        return self.stats()["version"]

    def stats(self):
        return self.client.get_stats()[0][1]


class Pymemcache(Adapter):
    name = "pymemcache"

    def __init__(self, port, timeout=TIMEOUT, noreply=False):
        """noreply: storage commands go out with noreply unless a call says otherwise (pymemcache's default)."""
        module = importlib.import_module("pymemcache.client.base")
        self.client = module.Client(("127.0.0.1", port), default_noreply=noreply,
                                    connect_timeout=timeout, timeout=timeout)

    def gets_and_cas(self, key):
        value, cas = self.client.gets(key)
        return value, self.client.cas(key, b"changed", cas, noreply=False), \
            self.client.cas(key, b"stale", cas, noreply=False)

    def version(self):
        return self.client.version().decode()

    def stats(self):
        return {k.decode(): v for k, v in self.client.stats().items()}


class Pylibmc(WithMultiCalls):
    name = "pylibmc"

    def __init__(self, port, timeout=TIMEOUT, **behaviors):
        """timeout None: libmemcached's own time limits."""
        self.module = importlib.import_module("pylibmc")
        if timeout is not None:
            milliseconds = int(timeout * 1000)
            # libmemcached waits in poll() for at most _poll_timeout; the socket timeouts are in microseconds.
            behaviors = dict({"connect_timeout": milliseconds, "_poll_timeout": milliseconds,
                              "receive_timeout": milliseconds * 1000, "send_timeout": milliseconds * 1000},
                             **behaviors)
        self.client = self.module.Client([f"127.0.0.1:{port}"], behaviors=behaviors)

    def incr(self, key, delta):
        try:
            return self.client.incr(key, delta)
        except self.module.NotFound:
            return None

    def decr(self, key, delta):
        try:
            return self.client.decr(key, delta)
        except self.module.NotFound:
            return None

    def gets_and_cas(self, key):
        value, cas = self.client.gets(key)
        return value, self.client.cas(key, b"changed", cas), self.client.cas(key, b"stale", cas)


class PythonMemcache(WithMultiCalls):
    name = "python-memcache"
    # It takes NOT_FOUND as a successful delete.
    deleting_absent_reports_done = True

    def __init__(self, port, timeout=TIMEOUT, **options):
        module = importlib.import_module("memcache")
        self.port = port
        # dead_retry 0: a timeout must not mark the server dead for the calls that follow.
        self.client = module.Client([f"127.0.0.1:{port}"], socket_timeout=timeout, dead_retry=0, **options)

    def gets_and_cas(self, key):
        value = self.client.gets(key)
        return value, self.client.cas(key, b"changed"), self.stale_cas(key)

    def stale_cas(self, key):
        # Another client changes the item between this client's gets and cas.
        self.client.gets(key)
        PythonMemcache(self.port).set(key, b"meanwhile")
        return self.client.cas(key, b"stale")


LIBRARIES = {"pymemcache": ("pymemcache", Pymemcache), "pylibmc": ("pylibmc", Pylibmc),
             "python-memcache": ("memcache", PythonMemcache)}


def library(kind, port, **options):
    """An adapter of the library named kind (a key of LIBRARIES) for the server at port."""
    module, adapter = LIBRARIES[kind]
    pytest.importorskip(module)
    return adapter(port, **options)


def run_tool(port, tool, *args, timeout=CLI_TIMEOUT):
    """One run of a libmemcached tool against the server at port."""
    if not shutil.which(tool):
        pytest.skip("libmemcached-tools is not installed")
    return subprocess.run([tool, f"--servers=127.0.0.1:{port}", *args], capture_output=True, timeout=timeout)


class CommandLineTools:
    """memccp, memccat, memcrm and memctouch behind the library adapters' calls.
    memccp takes a key from a file's name, so values are written to files named
    after their keys."""

    name = "libmemcached-tools"
    deleting_absent_reports_done = False

    def __init__(self, port, folder):
        if not shutil.which("memccp"):
            pytest.skip("libmemcached-tools is not installed")
        self.port = port
        self.folder = folder
        self.folder.mkdir(exist_ok=True)

    def run(self, tool, *args):
        return run_tool(self.port, tool, *args)

    def copy(self, mode, mapping, flags=None):
        paths = []
        for key, value in mapping.items():
            path = self.folder / key
            path.write_bytes(value)
            paths.append(str(path))
        options = [mode] + ([f"--flags={flags}"] if flags is not None else [])
        return self.run("memccp", *options, *paths).returncode == 0

    def set(self, key, value, flags=None):
        return self.copy("--set", {key: value}, flags)

    def add(self, key, value):
        return self.copy("--add", {key: value})

    def replace(self, key, value, flags=None):
        return self.copy("--replace", {key: value}, flags)

    def set_many(self, mapping):
        return [] if self.copy("--set", mapping) else list(mapping)

    def get(self, key):
        done = self.run("memccat", key)
        if done.returncode != 0:
            return None
        assert done.stdout.endswith(b"\n"), done.stdout[-20:]  # memccat adds a newline of its own
        return done.stdout[:-1]

    def get_many(self, keys):
        """memccat sends one get per key. Its verbose listing is parsed, so values here hold no newline."""
        done = self.run("memccat", "--verbose", *keys)
        found = {}
        lines = done.stdout.split(b"\n")
        for key_line, value_line in zip(lines[0::2], lines[1::2]):
            assert key_line.startswith(b"key: ") and value_line.startswith(b"value: "), done.stdout[:200]
            found[key_line[5:].decode()] = value_line[7:]
        return found

    def flags(self, key):
        done = self.run("memccat", "--verbose", "--flags", key)
        line = next(line for line in done.stdout.split(b"\n") if line.startswith(b"flags: "))
        return int(line[7:])

    def delete(self, key):
        return self.run("memcrm", key).returncode == 0

    def touch(self, key, seconds):
        return self.run("memctouch", f"--expire={seconds}", key).returncode == 0
