#!/usr/bin/python3
"""Large values beside a steady small load, against one server speaking
memcached's text protocol on 127.0.0.1:PORT.

LOAD connections (default 50, spread over a few processes) keep one small
get each outstanding, and every reply's latency is noted with the moment it
was asked. After a quiet stretch of that load alone, one more connection
stores each of the SIZES (MiB) under its own key and reads it back, checking
every byte; with --slow-read the last value is read back at SLOW_MBPS MB/s.
Prints the load's p50/p99/max latency without the transfers and during
them, and each transfer's time.

Usage: large_values.py PORT [--sizes 100,512] [--load 50] [--quiet-secs 3]
                       [--slow-read] [--slow-mbps 100]
"""

import argparse
import multiprocessing
import selectors
import socket
import sys
import time

MIB = 1 << 20
SMALL_KEY = b"small"
SMALL_VALUE = b"s" * 100
SMALL_REPLY = b"VALUE small 0 100\r\n" + SMALL_VALUE + b"\r\nEND\r\n"


def load_process(port, connections, stop, results):
    """Keeps one get outstanding on each connection until stop is set; sends
    back (asked_at, latency) pairs."""
    selector = selectors.DefaultSelector()
    state = {}
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
        state[sock] = [b"", 0.0]
    samples = []

    def ask(sock):
        state[sock][0] = b""
        state[sock][1] = time.monotonic()
        sock.send(b"get small\r\n")

    for sock in state:
        ask(sock)
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.1):
            sock = key.fileobj
            state[sock][0] += sock.recv(65536)
            if len(state[sock][0]) >= len(SMALL_REPLY):
                assert state[sock][0] == SMALL_REPLY, state[sock][0][:100]
                now = time.monotonic()
                samples.append((state[sock][1], now - state[sock][1]))
                ask(sock)
    for sock in state:
        sock.close()
    results.put(samples)


def pattern(size):
    block = bytes(range(256)) * 4096  # 1 MiB of every byte value
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def receive_exact(sock, view, slow_mbps=None):
    got = 0
    started = time.monotonic()
    while got < len(view):
        chunk = sock.recv_into(view[got:], min(len(view) - got, 1 << 20 if slow_mbps is None else 1 << 16))
        if chunk == 0:
            raise ConnectionError("closed during the value")
        got += chunk
        if slow_mbps is not None:
            ahead = started + got / (slow_mbps * 1e6) - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)


def read_line(sock):
    line = b""
    while not line.endswith(b"\r\n"):
        byte = sock.recv(1)
        if not byte:
            raise ConnectionError("closed")
        line += byte
    return line


def transfer(port, size_mib, slow_mbps=None):
    """Stores and reads back one value; gives (set seconds, get seconds)."""
    size = size_mib * MIB
    value = pattern(size)
    key = b"big%d" % size_mib
    with socket.create_connection(("127.0.0.1", port)) as sock:
        started = time.monotonic()
        sock.sendall(b"set %s 0 0 %d\r\n" % (key, size))
        sock.sendall(value)
        sock.sendall(b"\r\n")
        reply = read_line(sock)
        stored = time.monotonic()
        if reply != b"STORED\r\n":
            raise AssertionError(f"set of {size_mib} MiB: {reply!r}")
        sock.sendall(b"get %s\r\n" % key)
        header = read_line(sock)
        if header != b"VALUE %s 0 %d\r\n" % (key, size):
            raise AssertionError(f"get of {size_mib} MiB: {header!r}")
        back = bytearray(size + len(b"\r\nEND\r\n"))
        receive_exact(sock, memoryview(back), slow_mbps)
        done = time.monotonic()
        if back[size:] != b"\r\nEND\r\n" or memoryview(back)[:size] != value:
            raise AssertionError(f"the {size_mib} MiB value came back changed")
        sock.sendall(b"delete %s\r\n" % key)
        read_line(sock)
    return stored - started, done - stored


def percentiles(latencies):
    if not latencies:
        return "no samples"
    ordered = sorted(latencies)

    def at(q):
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000

    return f"n={len(ordered)} p50={at(0.50):.3f} ms p99={at(0.99):.3f} ms max={ordered[-1] * 1000:.1f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--sizes", default="100,512")
    parser.add_argument("--load", type=int, default=50)
    parser.add_argument("--quiet-secs", type=float, default=3.0)
    parser.add_argument("--slow-read", action="store_true")
    parser.add_argument("--slow-mbps", type=float, default=100.0)
    args = parser.parse_args()

    with socket.create_connection(("127.0.0.1", args.port)) as sock:
        sock.sendall(b"set small 0 0 100\r\n" + SMALL_VALUE + b"\r\n")
        assert read_line(sock) == b"STORED\r\n"

    processes_count = 5
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    per_process = [args.load // processes_count + (1 if i < args.load % processes_count else 0)
                   for i in range(processes_count)]
    processes = [multiprocessing.Process(target=load_process, args=(args.port, n, stop, results))
                 for n in per_process if n > 0]
    for process in processes:
        process.start()
    time.sleep(0.5)  # the load settles
    quiet_from = time.monotonic()
    time.sleep(args.quiet_secs)
    quiet_to = busy_from = time.monotonic()
    sizes = [int(size) for size in args.sizes.split(",")]
    timings = []
    for i, size in enumerate(sizes):
        slow = args.slow_mbps if args.slow_read and i == len(sizes) - 1 else None
        timings.append((size, slow, transfer(args.port, size, slow)))
    busy_to = time.monotonic()
    stop.set()
    samples = [sample for _ in processes for sample in results.get()]
    for process in processes:
        process.join()

    for size, slow, (set_secs, get_secs) in timings:
        reader = f"slow reader at {slow:.0f} MB/s" if slow else "full-speed reader"
        print(f"{size} MiB: set {set_secs:.2f} s ({size / set_secs:.0f} MiB/s), "
              f"get {get_secs:.2f} s ({size / get_secs:.0f} MiB/s, {reader}), byte for byte")
    print(f"{args.load} connections, without the transfers: "
          f"{percentiles([lat for at, lat in samples if quiet_from <= at < quiet_to])}")
    print(f"{args.load} connections, during the transfers:  "
          f"{percentiles([lat for at, lat in samples if busy_from <= at < busy_to])}")


if __name__ == "__main__":
    sys.exit(main())
