#!/usr/bin/python3
"""Resident memory per idle connection, karvel beside memcached.

Starts build/karvel (as bench/idle_cpu.py does) and Debian's memcached, each
on a free port, opens the same number of connections to each (5000 by
default), lets each send one `version` and read its reply, and prints how
much VmRSS each server gained, per connection.

Usage: bench/idle_memory.py [connections]
Environment: KARVEL_BINARY and KARVEL_SHIM override the default paths;
MC_THREADS sets memcached's threads (4)."""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

from idle_cpu import free_port, raise_descriptor_limit, start_server, wait_for


def resident_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def hold_connections(port, count):
    connections = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    for connection in connections:
        connection.sendall(b"version\r\n")
    for connection in connections:
        reply = b""
        while not reply.endswith(b"\r\n"):
            chunk = connection.recv(64)
            if not chunk:
                sys.exit("a connection closed before its reply")
            reply += chunk
    return connections


def measure(pid, port, count):
    time.sleep(0.5)
    before = resident_kb(pid)
    connections = hold_connections(port, count)
    time.sleep(1.0)
    after = resident_kb(pid)
    for connection in connections:
        connection.close()
    return before, after


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    raise_descriptor_limit(2 * count + 64)
    rows = []
    with tempfile.TemporaryDirectory(prefix="karvel-idle-memory-") as workdir:
        port = free_port()
        server = start_server(pathlib.Path(workdir), port)
        try:
            rows.append(("karvel", *measure(server.pid, port, count)))
        finally:
            server.kill()
            server.wait()
            server.stdin.close()
    port = free_port()
    memcached = subprocess.Popen(["memcached", "-u", "root", "-l", "127.0.0.1", "-p", str(port), "-c",
                                  str(count + 100), "-t", os.environ.get("MC_THREADS", "4")])
    try:
        if not wait_for(lambda: subprocess.run(["ss", "-ltn", f"sport = :{port}"], capture_output=True,
                                               text=True).stdout.count("LISTEN") > 0, 10):
            sys.exit("memcached did not start")
        rows.append(("memcached", *measure(memcached.pid, port, count)))
    finally:
        memcached.kill()
        memcached.wait()
    for name, before, after in rows:
        print(f"{name:10} {count} idle connections: VmRSS {before} kB -> {after} kB, "
              f"{(after - before) * 1024 / count:.0f} B per connection")


if __name__ == "__main__":
    main()
