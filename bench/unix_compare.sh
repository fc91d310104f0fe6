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

WORK=$(mktemp -d /tmp/kvu.XXXXXX)
cleanup() {
  [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

printf 'KBD NO\nCHANNELLOG 0\nPROTOCOL MEMCACHED\nLISTEN 127.0.0.1:%s,unix:%s/k.sock\n' "$PORT" "$WORK" > "$WORK/KARVEL.CFG"
KARVELETC="$WORK" KARVELLOG="$WORK" "$KARVEL" </dev/null >"$WORK/console" 2>&1 &
PID=$!
for _ in $(seq 100); do
  [ -S "$WORK/k.sock" ] && grep -q "Listening on socket" "$WORK/console" && break
  sleep 0.05
done
sleep 0.3

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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
