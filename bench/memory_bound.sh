#!/usr/bin/env bash
# Resident memory under a memory limit, in the memcached dialect, driven by
# the shared hitratio client:
#   mixed: sets of 100 B to 100 KiB values through MEMLIMIT MIXED_MIB (256)
#          until about SET_GIB (4) GiB went in; resident memory after, and its
#          peak, against the limit.
#   shift: MEMLIMIT SHIFT_MIB (64) filled with 100-byte values under one key
#          prefix, then only 10-KiB values under another; resident memory
#          after, and the second phase's hit ratio against a fresh server's
#          running the second phase alone (and memcached's, with -m at the
#          limit, when MEMCACHED names a binary).
# Usage: memory_bound.sh KARVEL_BINARY HITRATIO_SOURCE [mixed|shift ...]
# Env: PORT (26411: it and the next), THREADS (4), MEMCACHED (unset: no
#      memcached run).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: memory_bound.sh KARVEL_BINARY HITRATIO_SOURCE [mixed|shift ...]}")
HITRATIO_SOURCE=$(readlink -f "${2:?usage: memory_bound.sh KARVEL_BINARY HITRATIO_SOURCE [mixed|shift ...]}")
shift 2
SCENARIOS=("$@")
[ ${#SCENARIOS[@]} -eq 0 ] && SCENARIOS=(mixed shift)
PORT=${PORT:-26411}
THREADS=${THREADS:-4}
MIXED_MIB=${MIXED_MIB:-256}
SHIFT_MIB=${SHIFT_MIB:-64}
SET_GIB=${SET_GIB:-4}
source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"
g++ -O2 -std=c++17 -pthread -o "$WORK/hitratio" "$HITRATIO_SOURCE"

status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
field() { sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p"; }
mb() { awk -v kib="$1" 'BEGIN { printf "%.1f", kib * 1024 / 1e6 }'; }

karvel_with_limit() {  # NAME MIB
  start_karvel "$1" "$KARVEL" "KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "THREADS $THREADS" \
    "MEMLIMIT $2" "LISTEN 127.0.0.1:$PORT"
}
stop() { kill "$1"; wait "$1" 2>/dev/null || true; }

mixed() {
  karvel_with_limit mixed "$MIXED_MIB"
  local base set_bytes=0 out misses
  base=$(status_kib "$KARVEL_PID" VmRSS)
  # Each round sets about as many values as it misses, 50 KiB on average.
  while [ "$set_bytes" -lt $(( SET_GIB * 1024 * 1024 * 1024 )) ]; do
    out=$("$WORK/hitratio" --port "$PORT" --keys 200000 --value-size 100 --value-max 102400 \
      --requests 20000 --warmup 0 --threads 4 --seed $(( set_bytes % 1000 + 1 )))
    misses=$(field misses <<<"$out")
    set_bytes=$(( set_bytes + misses * 51250 ))
  done
  local rss hwm
  rss=$(status_kib "$KARVEL_PID" VmRSS)
  hwm=$(status_kib "$KARVEL_PID" VmHWM)
  echo "mixed: MEMLIMIT $MIXED_MIB MiB ($(mb $(( MIXED_MIB * 1024 ))) MB), ~$(( set_bytes >> 30 )) GiB set;" \
    "base $(mb "$base") MB; RSS after $(mb "$rss") MB, peak $(mb "$hwm") MB;" \
    "allowed (limit + 5% + base) $(mb $(( MIXED_MIB * 1024 * 105 / 100 + base ))) MB"
  stop "$KARVEL_PID"
}

phase() {  # PREFIX VALUE_SIZE KEYS REQUESTS WARMUP: the hit ratio
  "$WORK/hitratio" --port "$PORT" --key-prefix "$1" --value-size "$2" --keys "$3" --requests "$4" \
    --warmup "$5" --threads 4 | field hit_ratio
}
first_phase() { phase small 100 2000000 1500000 0 >/dev/null; }
second_phase() { phase large 10240 40000 300000 150000; }

shift_sizes() {
  karvel_with_limit shifted "$SHIFT_MIB"
  local base
  base=$(status_kib "$KARVEL_PID" VmRSS)
  first_phase
  local rss_first hwm_first hit rss hwm
  rss_first=$(status_kib "$KARVEL_PID" VmRSS)
  hwm_first=$(status_kib "$KARVEL_PID" VmHWM)
  hit=$(second_phase)
  rss=$(status_kib "$KARVEL_PID" VmRSS)
  hwm=$(status_kib "$KARVEL_PID" VmHWM)
  stop "$KARVEL_PID"
  karvel_with_limit fresh "$SHIFT_MIB"
  local fresh
  fresh=$(second_phase)
  stop "$KARVEL_PID"
  echo "shift: MEMLIMIT $SHIFT_MIB MiB; base $(mb "$base") MB; RSS after the 100 B fill $(mb "$rss_first") MB (peak $(mb "$hwm_first"))," \
    "after the 10 KiB phase $(mb "$rss") MB, peak $(mb "$hwm") MB; allowed $(mb $(( SHIFT_MIB * 1024 * 105 / 100 + base ))) MB;" \
    "second phase hit ratio $hit against a fresh server's $fresh"
  if [ -n "${MEMCACHED:-}" ]; then
    "$MEMCACHED" -u "$(id -un)" -p "$PORT" -l 127.0.0.1 -U 0 -t "$THREADS" -m "$SHIFT_MIB" </dev/null >/dev/null 2>&1 &
    local mc=$!
    PIDS+=("$mc")
    wait_for_port "$PORT"
    first_phase
    echo "shift: memcached -m $SHIFT_MIB second phase hit ratio $(second_phase), RSS $(mb "$(status_kib "$mc" VmRSS)") MB"
    stop "$mc"
  fi
}

for scenario in "${SCENARIOS[@]}"; do
  case "$scenario" in
    mixed) mixed ;;
    shift) shift_sizes ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
done
