"""Black-box harness: starts the real karvel binary on a port of its own
(through the test-only getservbyname preload), with fresh configuration and
log directories, standard input a pipe, and the console captured to a file."""

import os
import pathlib
import random
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.environ.get("KARVEL_BINARY", str(ROOT / "build" / "karvel"))
SHIM = os.environ.get("KARVEL_SHIM", str(ROOT / "build" / "tests" / "libkarvel_test_shim.so"))
SANITIZE = os.environ.get("KARVEL_SANITIZE", "")
# The KARVEL dialect's answer to "version".
VERSION = b"VERSION Karvel v. 0.0.1\r\n"


def _lowest_client_port():
    """Where the range the kernel takes clients' local ports from starts."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            return int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports for servers come from below the clients' range: a port found free
# there may be taken by any client's outgoing connection before the server
# binds it, and karvel then waits for it as long as that connection lives.
# None is handed out twice in a run, since a port closed is free again at
# once and a server and its proxy or metrics listener need two.
_SERVER_PORTS = range(10000, max(12000, min(_lowest_client_port(), 32768)))
_FIXED_PORTS = {11211, 20527}  # memcached's default and karvel's own
_PORTS_HANDED_OUT = set()
_port_picker = random.Random(os.getpid())


def free_port():
    """A port no socket holds now and no earlier call in this run handed out."""
    while True:
        port = _port_picker.choice(_SERVER_PORTS)
        if port in _PORTS_HANDED_OUT or port in _FIXED_PORTS:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _PORTS_HANDED_OUT.add(port)
        return port


def preload_value():
    if "address" not in SANITIZE:
        return SHIM
    asan = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()
    return f"{asan} {SHIM}"


def is_listening(port):
    """Whether an IPv4 socket on the port is in listening state, seen without connecting."""
    suffix = ":%04X" % port
    with open("/proc/net/tcp") as table:
        return any(fields[1].endswith(suffix) and fields[3] == "0A"
                   for fields in (line.split() for line in table.readlines()[1:]))


def receive_until_end(sock, ending=b"END\r\n"):
    """What the server sends until it has sent a whole reply that ends with
    `ending`; a close before that fails the test."""
    data = b""
    while not data.endswith(ending):
        chunk = sock.recv(1 << 16)
        assert chunk, data[-200:]
        data += chunk
    return data


def stats_reply(port, group=""):
    """The whole reply to `stats <group>` on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(f"stats {group}".strip().encode() + b"\r\n")
        return receive_until_end(sock)


@pytest.fixture
def short_dir():
    """A folder whose paths fit a Unix socket address, unlike pytest's."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="kv", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def connect_when_ready(server, timeout=10.0):
    """The server names its socket on the console just before it listens, so
    the first connection may be refused for a moment."""
    deadline = time.monotonic() + 15
    while True:
        try:
            return server.connect(timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class Client:
    """A raw protocol connection with exact-byte expectations."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError(f"closed after {self.buffer!r}")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def recv_until(self, marker):
        while marker not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError(f"closed after {self.buffer!r}")
            self.buffer += chunk
        end = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:end], self.buffer[end:]
        return data

    def expect(self, data):
        got = self.recv_exact(len(data))
        assert got == data
        return got

    def request(self, data, reply):
        """Sends data and checks that exactly reply comes back first."""
        self.send(data)
        self.expect(reply)

    def expect_silence(self):
        """Nothing was answered: the next bytes are the reply to a version probe."""
        self.request(b"version\r\n", VERSION)

    def recv_all_until_close(self):
        data = self.buffer
        self.buffer = b""
        while True:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return data
            data += chunk

    def close(self):
        self.sock.close()


class Server:
    """One karvel process with its own directories and port."""

    def __init__(self, tmp_path, config=None, env=None, port=None, service=True, wait=True):
        self.dir = tmp_path
        self.etc = tmp_path / "etc"
        self.logdir = tmp_path / "log"
        self.etc.mkdir(exist_ok=True)
        self.logdir.mkdir(exist_ok=True)
        if config is not None:
            (self.etc / "KARVEL.CFG").write_bytes(config if isinstance(config, bytes) else config.encode())
        self.port = port or free_port()
        if not service or (env or {}).get("KARVEL_TEST_NO_SERVICE"):
            self.port = 20527  # no services entry: the server's fixed port
        self.console_path = tmp_path / f"console-{self.port}-{time.monotonic_ns()}.txt"
        full_env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("KARVEL", "ETC"))}
        full_env.update({"KARVELETC": str(self.etc), "KARVELLOG": str(self.logdir), "LD_PRELOAD": preload_value(),
                         # Servers on one port share their system-wide names, as two copies would.
                         "KARVEL_TEST_NAMES": str(self.port)})
        if service:
            full_env["KARVEL_TEST_PORT"] = str(self.port)
        full_env.update(env or {})
        self.console_file = open(self.console_path, "wb")
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=self.console_file,
                                     stderr=subprocess.STDOUT, env=full_env, cwd=tmp_path)
        if wait:
            # The console line comes just before listen(), so wait for the socket too.
            assert wait_until(lambda: ("Listening on socket" in self.console() and is_listening(self.port))
                              or self.proc.poll() is not None), self.console()
            assert self.proc.poll() is None, self.console()

    def console(self):
        return self.console_path.read_bytes().decode("utf-8", "replace")

    def main_log(self):
        path = self.logdir / "karvel.log"
        return path.read_bytes() if path.exists() else b""

    def connect(self, timeout=5.0):
        return Client(self.port, timeout)

    def send_keys(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        self.console_file.close()

    def pid(self):
        return self.proc.pid


@pytest.fixture
def start_server(tmp_path):
    servers = []

    def start(**kwargs):
        sub = tmp_path / f"s{len(servers)}"
        sub.mkdir()
        server = Server(sub, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.kill()
    for server in servers:
        report = server.console()
        assert "Sanitizer" not in report and "runtime error" not in report, report


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def client(server):
    c = server.connect()
    yield c
    c.close()
