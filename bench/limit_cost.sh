#!/usr/bin/env bash
# What a memory limit costs: server CPU per request of karvel with MEMLIMIT
# at FRACTION of what the load's key space needs (so that it evicts all the
# time) against karvel with no limit, and memcached at the same -m beside
# them, each on a port of its own. Per scenario: the key space is filled once
# on an unlimited karvel to measure what it needs (resident memory after the
# fill less before), then the three servers run the load in turn, in a new
# order each round (ROUNDS rounds, so that drift of a shared machine hits
# all alike), each server's CPU time (user + system, from /proc) divided by
# the requests it served. Prints the medians of requests/s and CPU µs per
# request, and the median of the rounds' limited/unlimited and
# karvel/memcached ratios of CPU per request.
#
# Usage: limit_cost.sh KARVEL_BINARY LOADGEN_SOURCE [SCENARIO ...]
#   LOADGEN_SOURCE: loadgen.cc of the shared benchmarks; scenarios: sets small
#   (the default: both), with compare.sh's load for each.
# Env: ROUNDS (10), SECS (3), FRACTION (0.7), THREADS (4, karvel's workers and
#      memcached's -t), LG_THREADS (min(8, nproc/2)), PORT (25471: it and the
#      next two), MEMCACHED (/usr/bin/memcached).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: limit_cost.sh KARVEL_BINARY LOADGEN_SOURCE [SCENARIO ...]}")
LOADGEN_SOURCE=$(readlink -f "${2:?usage: limit_cost.sh KARVEL_BINARY LOADGEN_SOURCE [SCENARIO ...]}")
shift 2
SCENARIOS=("$@")
[ ${#SCENARIOS[@]} -eq 0 ] && SCENARIOS=(sets small)
ROUNDS=${ROUNDS:-10}
SECS=${SECS:-3}
FRACTION=${FRACTION:-0.7}
THREADS=${THREADS:-4}
NPROC=$(nproc)
LG_THREADS=${LG_THREADS:-$(( NPROC / 2 < 8 ? (NPROC / 2 > 0 ? NPROC / 2 : 1) : 8 ))}
PORT=${PORT:-25471}
MEMCACHED=${MEMCACHED:-/usr/bin/memcached}
source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"
build_loadgen "$LOADGEN_SOURCE"

value_size_of() { scenario_args "$1" | sed 's/.*--value-size \([0-9]*\).*/\1/'; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
KARVEL_BASE=("KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "THREADS $THREADS")

# MiB the scenario's key space takes in karvel, at least 2.
needed_mib() {
  start_karvel "need-$1" "$KARVEL" "${KARVEL_BASE[@]}" "LISTEN 127.0.0.1:$PORT"
  local before after
  before=$(rss_kib "$KARVEL_PID")
  "$WORK/loadgen" --port "$PORT" --threads 1 --conns 1 --duration 0.1 --get-ratio 1 --value-size "$(value_size_of "$1")" >/dev/null
  after=$(rss_kib "$KARVEL_PID")
  kill "$KARVEL_PID"; wait "$KARVEL_PID" 2>/dev/null || true
  echo $(( (after - before) / 1024 > 2 ? (after - before) / 1024 : 2 ))
}

declare -A PID_OF PORT_OF
start_servers() {  # limit-MiB
  start_karvel limited "$KARVEL" "${KARVEL_BASE[@]}" "LISTEN 127.0.0.1:$PORT" "MEMLIMIT $1"
  PID_OF[limited]=$KARVEL_PID; PORT_OF[limited]=$PORT
  start_karvel unlimited "$KARVEL" "${KARVEL_BASE[@]}" "LISTEN 127.0.0.1:$((PORT + 1))"
  PID_OF[unlimited]=$KARVEL_PID; PORT_OF[unlimited]=$((PORT + 1))
  local user=()
  [ "$(id -u)" = 0 ] && user=(-u root)
  "$MEMCACHED" "${user[@]}" -l 127.0.0.1 -p "$((PORT + 2))" -U 0 -t "$THREADS" -m "$1" -c 4096 >/dev/null 2>&1 &
  PID_OF[memcached]=$!; PORT_OF[memcached]=$((PORT + 2)); PIDS+=($!)
  wait_for_port "$((PORT + 2))"
}
stop_servers() {
  for name in limited unlimited memcached; do kill "${PID_OF[$name]}" 2>/dev/null || true; done
  for name in limited unlimited memcached; do wait "${PID_OF[$name]}" 2>/dev/null || true; done
}


printf '%-6s %6s %11s %11s %11s %9s %9s %9s %9s %9s\n' scenario MiB lim_ops unlim_ops mc_ops lim_cpu unlim_cpu mc_cpu lim/unlim lim/mc
for sc in "${SCENARIOS[@]}"; do
  args=$(scenario_args "$sc")
  need=$(needed_mib "$sc")
  limit=$(awk -v n="$need" -v f="$FRACTION" 'BEGIN { l = int(n * f); print (l < 1) ? 1 : l }')
  start_servers "$limit"
  for name in limited unlimited memcached; do  # every key once, so that the limited ones evict from the start
    "$WORK/loadgen" --port "${PORT_OF[$name]}" --threads 1 --conns 1 --duration 0.1 --get-ratio 1 \
      --value-size "$(value_size_of "$sc")" >/dev/null
  done
  rm -f "$WORK"/*.ops "$WORK"/*.cpu "$WORK/unlim_ratios" "$WORK/mc_ratios"
  orders=("limited unlimited memcached" "unlimited memcached limited" "memcached limited unlimited")
  for round in $(seq "$ROUNDS"); do
    declare -A cpu=()
    for name in ${orders[$(( (round - 1) % 3 ))]}; do cpu[$name]=$(measured_run "$name" "$args"); done
    awk -v a="${cpu[limited]}" -v b="${cpu[unlimited]}" 'BEGIN { if (b > 0) printf "%.4f\n", a / b }' >>"$WORK/unlim_ratios"
    awk -v a="${cpu[limited]}" -v b="${cpu[memcached]}" 'BEGIN { if (b > 0) printf "%.4f\n", a / b }' >>"$WORK/mc_ratios"
  done
  printf '%-8s %6s %11s %11s %11s %9s %9s %9s %9s %9s\n' "$sc" "$limit" \
    "$(median <"$WORK/limited.ops")" "$(median <"$WORK/unlimited.ops")" "$(median <"$WORK/memcached.ops")" \
    "$(median <"$WORK/limited.cpu")" "$(median <"$WORK/unlimited.cpu")" "$(median <"$WORK/memcached.cpu")" \
    "$(median <"$WORK/unlim_ratios")" "$(median <"$WORK/mc_ratios")"
  echo "#   rounds' limited/unlimited CPU per request: $(tr '\n' ' ' <"$WORK/unlim_ratios")"
  stop_servers
done
