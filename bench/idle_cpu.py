#!/usr/bin/python3
"""CPU that karvel spends on idle connections.

Starts build/karvel (through the test-only getservbyname preload, on a free
port, with fresh configuration and log directories), opens 1000 connections
that then send nothing, and prints the server's user plus system CPU time over
10 seconds of holding them, as a percentage of one core.

Usage: bench/idle_cpu.py [connections] [seconds]
Environment: KARVEL_BINARY and KARVEL_SHIM override the default paths."""

import os
import pathlib
import resource
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BINARY = os.environ.get("KARVEL_BINARY", str(ROOT / "build" / "karvel"))
SHIM = os.environ.get("KARVEL_SHIM", str(ROOT / "build" / "tests" / "libkarvel_test_shim.so"))
VERSION_REPLY = b"VERSION Karvel v. 0.0.1\r\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < needed:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is below the {needed} descriptors needed")


def cpu_seconds(pid):
    # Fields 14 and 15 of /proc/PID/stat; the command name may hold spaces, so
    # count from the closing parenthesis.
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def start_server(workdir, port):
    etc, logdir = workdir / "etc", workdir / "log"
    etc.mkdir()
    logdir.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("KARVEL", "ETC"))}
    env.update({"KARVELETC": str(etc), "KARVELLOG": str(logdir), "LD_PRELOAD": SHIM,
                "KARVEL_TEST_PORT": str(port), "KARVEL_TEST_NAMES": str(port)})
    console = workdir / "console.txt"
    with open(console, "wb") as output:
        server = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT,
                                  env=env, cwd=workdir)
    if not wait_for(lambda: b"Listening on socket" in console.read_bytes() or server.poll() is not None, 10) \
            or server.poll() is not None:
        server.kill()
        sys.exit("karvel did not start:\n" + console.read_text(errors="replace"))
    return server


def open_idle_connections(port, count):
    connections = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        connections.append(connection)
    # One round trip each: every connection has its thread and is past its
    # start-up work before the measurement begins.
    for connection in connections:
        connection.sendall(b"version\r\n")
    for connection in connections:
        reply = b""
        while len(reply) < len(VERSION_REPLY):
            chunk = connection.recv(64)
            if not chunk:
                sys.exit("a connection closed before its reply")
            reply += chunk
        if reply != VERSION_REPLY:
            sys.exit(f"unexpected reply {reply!r}")
    return connections


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    raise_descriptor_limit(count + 64)
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="karvel-idle-") as workdir:
        server = start_server(pathlib.Path(workdir), port)
        try:
            connections = open_idle_connections(port, count)
            time.sleep(1.0)
            before, started = cpu_seconds(server.pid), time.monotonic()
            time.sleep(seconds)
            used, elapsed = cpu_seconds(server.pid) - before, time.monotonic() - started
            for connection in connections:
                connection.close()
        finally:
            server.kill()
            server.wait()
            server.stdin.close()
    print(f"{count} idle connections for {elapsed:.1f} s: server CPU {used:.2f} s = "
          f"{100.0 * used / elapsed:.2f}% of one core")


if __name__ == "__main__":
    main()
