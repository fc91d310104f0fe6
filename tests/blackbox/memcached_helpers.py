"""Servers that speak the memcached text protocol side by side: karvel with
PROTOCOL MEMCACHED, and Debian's memcached as the reference it is compared
with. Tests import the fixtures from here."""

import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import free_port, is_listening, wait_until

MEMCACHED_CONFIG = "PROTOCOL MEMCACHED\n"
VERSION_LINE = re.compile(rb"VERSION \d+\.\d+\.\d+\r\n")


class Memcached:
    """Debian's memcached on a port of its own, run as a black box."""

    def __init__(self, extra_args=(), env=None):
        binary = shutil.which("memcached")
        if binary is None:
            pytest.skip("memcached is not installed")
        self.port = free_port()
        user = ["-u", "root"] if os.geteuid() == 0 else []
        self.proc = subprocess.Popen([binary, *user, "-l", "127.0.0.1", "-p", str(self.port), "-U", "0",
                                      *extra_args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=None if env is None else {**os.environ, **env})
        if not wait_until(lambda: is_listening(self.port) or self.proc.poll() is not None) \
                or self.proc.poll() is not None:
            self.kill()
            raise AssertionError("memcached did not start")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def memcached():
    server = Memcached()
    yield server
    server.kill()


@pytest.fixture(params=["karvel", "memcached"])
def port(request, start_server):
    """The port of karvel in the memcached dialect, then of memcached: a
    test taking it runs against each."""
    if request.param == "karvel":
        return start_server(config=MEMCACHED_CONFIG).port
    reference = Memcached()
    request.addfinalizer(reference.kill)
    return reference.port


@pytest.fixture
def karvel_mc(start_server):
    """karvel in the memcached dialect."""
    return start_server(config=MEMCACHED_CONFIG)


def converse(port, data, closes=False, timeout=5.0):
    """Sends data, then a version request unless the server is expected to
    close, and gives everything answered before that version reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data if closes else data + b"version\r\n")
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # A version reply at the end may be the case's own: only a pause after it ends the replies.
            ends = list(VERSION_LINE.finditer(received))
            at_end = not closes and ends and ends[-1].end() == len(received)
            sock.settimeout(0.2 if at_end else timeout)
            try:
                chunk = sock.recv(1 << 20)
            except socket.timeout:
                if at_end:
                    return received[:ends[-1].start()]
                break
            except ConnectionResetError:
                return received + b"<closed>"
            if not chunk:
                return received + b"<closed>"
            received += chunk
        raise AssertionError(f"no end of replies after {received[-200:]!r}")


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """memcached and karvel's memcached dialect, side by side for a module."""
    from conftest import Server
    reference = Memcached()
    try:
        karvel = Server(tmp_path_factory.mktemp("karvel"), config=MEMCACHED_CONFIG)
        try:
            yield reference, karvel
        finally:
            karvel.kill()
    finally:
        reference.kill()
