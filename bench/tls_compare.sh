#!/usr/bin/env bash
# Requests per second over TLS against plain text on the same load: two
# karvels (one with TLSCERT/TLSKEY, one without) on ports of their own, the
# tls_roundtrips client run against each in turn, ROUNDS times, and the
# medians printed with their ratio.
#
# Usage: tls_compare.sh KARVEL_BINARY TLS_ROUNDTRIPS_BINARY
# Env: ROUNDS (5), SECS (3), CONNS (8), DEPTH (1 and 16 are both run unless set),
#      THREADS (karvel's workers, 4), PLAIN_PORT (21521), TLS_PORT (21522).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: tls_compare.sh KARVEL_BINARY TLS_ROUNDTRIPS_BINARY}")
CLIENT=$(readlink -f "${2:?usage: tls_compare.sh KARVEL_BINARY TLS_ROUNDTRIPS_BINARY}")
ROUNDS=${ROUNDS:-5}
SECS=${SECS:-3}
CONNS=${CONNS:-8}
DEPTHS=(${DEPTH:-1 16})
THREADS=${THREADS:-4}
PLAIN_PORT=${PLAIN_PORT:-21521}
TLS_PORT=${TLS_PORT:-21522}

source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 1 \
  -subj /CN=localhost 2>/dev/null

start() {  # name port extra-setting...
  local name=$1 port=$2
  shift 2
  start_karvel "$name" "$KARVEL" "KBD NO" "CHANNELLOG 0" "THREADS $THREADS" "LISTEN 127.0.0.1:$port" "$@"
}
start plain "$PLAIN_PORT"
start tls "$TLS_PORT" "TLSCERT $WORK/cert.pem" "TLSKEY $WORK/key.pem"
sleep 0.2


printf '%-8s %-6s %12s %12s %8s\n' depth conns plain_rps tls_rps tls/plain
for depth in "${DEPTHS[@]}"; do
  : >"$WORK/plain.$depth"
  : >"$WORK/tls.$depth"
  for _ in $(seq "$ROUNDS"); do
    "$CLIENT" "$PLAIN_PORT" --conns "$CONNS" --depth "$depth" --seconds "$SECS" >>"$WORK/plain.$depth"
    "$CLIENT" "$TLS_PORT" --tls --conns "$CONNS" --depth "$depth" --seconds "$SECS" >>"$WORK/tls.$depth"
  done
  plain=$(median <"$WORK/plain.$depth")
  tls=$(median <"$WORK/tls.$depth")
  printf '%-8s %-6s %12s %12s %8.3f\n' "$depth" "$CONNS" "$plain" "$tls" "$(awk "BEGIN {print $tls / $plain}")"
done
