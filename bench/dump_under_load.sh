#!/usr/bin/env bash
# A key listing under load: karvel in the memcached dialect filled with
# KEYS items, then the `small` load (the shared loadgen) run ROUNDS times
# alone and ROUNDS times while `lru_crawler metadump all` lists every key in
# a loop. Prints the load's requests per second both ways, each dump's time
# and whether it listed every key exactly once.
#
# Usage: dump_under_load.sh KARVEL_BINARY [SHARED_BENCH_FOLDER]
# Env: KEYS (1000000), ROUNDS (3), SECS (3), PORT (21541).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: dump_under_load.sh KARVEL_BINARY [SHARED_BENCH_FOLDER]}")
SHARED=$(readlink -f "${2:-$(dirname "$0")/../../shared/bench}")
KEYS=${KEYS:-1000000}
ROUNDS=${ROUNDS:-3}
SECS=${SECS:-3}
PORT=${PORT:-21541}

source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"
build_loadgen "$SHARED/loadgen.cc"
start_karvel karvel "$KARVEL" "KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "LISTEN 127.0.0.1:$PORT"
sleep 0.3
"$WORK/loadgen" --port "$PORT" --keys "$KEYS" --conns 1 --duration 0.1 --get-ratio 1 >/dev/null

# One dump: its seconds, the keys it listed and how many of them were distinct.
dump_once() {
  /usr/bin/python3 - "$PORT" <<'PY'
import socket, sys, time
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
start = time.monotonic()
sock.sendall(b"lru_crawler metadump all\r\n")
data = bytearray()
while not data.endswith(b"END\r\n"):
    data += sock.recv(1 << 20)
data = bytes(data)
keys = [line.split(b" ", 1)[0] for line in data.splitlines() if line.startswith(b"key=")]
print(f"dump {time.monotonic() - start:.2f} s keys {len(keys)} distinct {len(set(keys))}")
PY
}

small() { "$WORK/loadgen" --port "$PORT" --keys "$KEYS" --no-prefill --duration "$SECS" --conns 50 --depth 1 --get-ratio 0.9 --value-size 32 | sed -n 's/.*"ops_per_s": \([0-9]*\).*/\1/p'; }

for round in $(seq "$ROUNDS"); do
  alone=$(small)
  (while true; do dump_once >> "$WORK/dumps"; done) &
  DUMPER=$!
  PIDS+=("$DUMPER")
  during=$(small)
  kill "$DUMPER" 2>/dev/null; wait "$DUMPER" 2>/dev/null || true; DUMPER=""
  echo "round $round: small alone $alone req/s, during dumps $during req/s"
done
sort "$WORK/dumps" | uniq -c
