#!/usr/bin/env bash
# What the background reclaim costs the load beside it: two karvels in the
# memcached dialect hold the loadgen's KEYS items and KEYS more under another
# prefix; on one, those others carry TTLs spread over two minutes, so that
# some expire every second and each pass of the reclaim walks every item; on
# the other they never expire and a pass only looks. The `small` load (the
# shared loadgen, gets of its own keys) runs on each in turn, ROUNDS times.
# Prints each round and the medians.
#
# Usage: reclaim_cost.sh KARVEL_BINARY [SHARED_BENCH_FOLDER]
# Env: KEYS (1000000), ROUNDS (5), SECS (3), PORT (21551: it and the next).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: reclaim_cost.sh KARVEL_BINARY [SHARED_BENCH_FOLDER]}")
SHARED=$(readlink -f "${2:-$(dirname "$0")/../../shared/bench}")
KEYS=${KEYS:-1000000}
ROUNDS=${ROUNDS:-5}
SECS=${SECS:-3}
PORT=${PORT:-21551}

source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"
build_loadgen "$SHARED/loadgen.cc"

start() {  # name port
  start_karvel "$1" "$KARVEL" "KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "LISTEN 127.0.0.1:$2"
  sleep 0.3
}

fill() {  # port expiring(0|1): loadgen's keys, and as many more, in large noreply batches
  /usr/bin/python3 - "$1" "$2" "$KEYS" <<'PY'
import socket, sys
port, expiring, keys = int(sys.argv[1]), sys.argv[2] == "1", int(sys.argv[3])
sock = socket.create_connection(("127.0.0.1", port))
value = b"v" * 32
for prefix in (b"key", b"other"):
    for first in range(0, keys, 10000):
        ttl = lambda n: 2 + n % 120 if prefix == b"other" and expiring else 0
        batch = b"".join(b"set %s:%d 0 %d 32 noreply\r\n%s\r\n" % (prefix, n, ttl(n), value)
                         for n in range(first, min(first + 10000, keys)))
        sock.sendall(batch)
sock.sendall(b"version\r\n")
while b"VERSION" not in sock.recv(4096):
    pass
PY
}

small() { "$WORK/loadgen" --port "$1" --keys "$KEYS" --no-prefill --duration "$SECS" --conns 50 --depth 1 --get-ratio 1 --value-size 32 | sed -n 's/.*"ops_per_s": \([0-9]*\).*/\1/p'; }

start walked "$PORT"; fill "$PORT" 1
start idle $((PORT + 1)); fill $((PORT + 1)) 0
# With no load, what is left of the servers' CPU is the reclaim's own.
walked0=$(cpu_ticks "${PIDS[0]}"); idle0=$(cpu_ticks "${PIDS[1]}")
sleep 10
echo "CPU without load over 10 s: walked $(( $(cpu_ticks "${PIDS[0]}") - walked0 )) ticks, idle $(( $(cpu_ticks "${PIDS[1]}") - idle0 )) ticks ($(getconf CLK_TCK) a second)"
: > "$WORK/a"; : > "$WORK/b"
for round in $(seq "$ROUNDS"); do
  a=$(small "$PORT"); b=$(small $((PORT + 1)))
  echo "$a" >> "$WORK/a"; echo "$b" >> "$WORK/b"
  echo "round $round: every item walked $a req/s, nothing to walk $b req/s"
done
a=$(median < "$WORK/a"); b=$(median < "$WORK/b")
printf 'median: walked %s, idle %s, ratio %.3f\n' "$a" "$b" "$(echo "$a / $b" | bc -l)"
