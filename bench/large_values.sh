#!/usr/bin/env bash
# A 100 MiB and a 512 MiB value stored and read back byte for byte while 50
# other connections keep asking for a small value: karvel (PROTOCOL
# MEMCACHED, ITEMMAX 1024) and memcached (-I 1024m -m 2048) side by side,
# each on a port of its own, the same client (bench/large_values.py) against
# each in turn. Prints each transfer's time and the small load's latency
# without the transfers and during them. Needs about 2 GiB of free memory
# per server; run it once, not in a loop.
#
# Usage: large_values.sh KARVEL_BINARY
# Env: KARVEL_PORT (27411), MC_PORT (27412), THREADS (karvel's workers, 4),
#      SIZES (100,512), LOAD (50), SLOW_READ (1: the last value is read back
#      at SLOW_MBPS MB/s, 100), MEMCACHED (/usr/bin/memcached).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: large_values.sh KARVEL_BINARY}")
HERE=$(dirname "$(readlink -f "$0")")
KARVEL_PORT=${KARVEL_PORT:-27411}
MC_PORT=${MC_PORT:-27412}
THREADS=${THREADS:-4}
SIZES=${SIZES:-100,512}
LOAD=${LOAD:-50}
SLOW_READ=${SLOW_READ:-1}
SLOW_MBPS=${SLOW_MBPS:-100}
MEMCACHED=${MEMCACHED:-/usr/bin/memcached}

source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"

client_args=(--sizes "$SIZES" --load "$LOAD" --slow-mbps "$SLOW_MBPS")
[ "$SLOW_READ" = 1 ] && client_args+=(--slow-read)

start_karvel karvel "$KARVEL" "KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "THREADS $THREADS" "ITEMMAX 1024" \
  "LISTEN 127.0.0.1:$KARVEL_PORT"
echo "== karvel (ITEMMAX 1024, THREADS $THREADS)"
/usr/bin/python3 "$HERE/large_values.py" "$KARVEL_PORT" "${client_args[@]}"
kill "${PIDS[0]}"

user=()
[ "$(id -u)" = 0 ] && user=(-u root)
"$MEMCACHED" "${user[@]}" -l 127.0.0.1 -p "$MC_PORT" -U 0 -t "$THREADS" -I 1024m -m 2048 &
PIDS+=($!)
wait_for_port "$MC_PORT"
echo "== memcached (-I 1024m -m 2048 -t $THREADS)"
/usr/bin/python3 "$HERE/large_values.py" "$MC_PORT" "${client_args[@]}"
