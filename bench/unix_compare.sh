#!/usr/bin/env bash
# Requests per second over a Unix socket against TCP loopback: one karvel in
# the memcached dialect listening on both, the socket_load client run over
# each in turn, ROUNDS times, and the medians printed with their ratio.
#
# Usage: unix_compare.sh KARVEL_BINARY SOCKET_LOAD_BINARY
# Env: ROUNDS (5), SECS (3), CONNS (50), DEPTH (1 and 16 are both run unless
#      set), PORT (21531).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: unix_compare.sh KARVEL_BINARY SOCKET_LOAD_BINARY}")
CLIENT=$(readlink -f "${2:?usage: unix_compare.sh KARVEL_BINARY SOCKET_LOAD_BINARY}")
ROUNDS=${ROUNDS:-5}
SECS=${SECS:-3}
CONNS=${CONNS:-50}
DEPTHS=(${DEPTH:-1 16})
PORT=${PORT:-21531}

source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"
start_karvel karvel "$KARVEL" "KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "LISTEN 127.0.0.1:$PORT,unix:$WORK/k.sock"
sleep 0.3

printf '%-8s %12s %12s %8s\n' depth tcp unix unix/tcp
for depth in "${DEPTHS[@]}"; do
  : > "$WORK/tcp" && : > "$WORK/unix"
  for _ in $(seq "$ROUNDS"); do
    "$CLIENT" --tcp "127.0.0.1:$PORT" --conns "$CONNS" --depth "$depth" --seconds "$SECS" | awk '{ print $3 }' >> "$WORK/tcp"
    "$CLIENT" --unix "$WORK/k.sock" --conns "$CONNS" --depth "$depth" --seconds "$SECS" | awk '{ print $3 }' >> "$WORK/unix"
  done
  tcp=$(median < "$WORK/tcp")
  unix=$(median < "$WORK/unix")
  printf '%-8s %12s %12s %8.2f\n' "$depth" "$tcp" "$unix" "$(echo "$unix / $tcp" | bc -l)"
done
