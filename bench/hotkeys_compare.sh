#!/usr/bin/env bash
# Server CPU per request with HOTKEYS ON against HOTKEYS OFF: two karvels in
# the memcached dialect on ports of their own, the shared load generator run
# against each in turn (OFF ON, then ON OFF, so that drift of a shared
# machine hits both alike), ROUNDS rounds per scenario, each server's CPU
# time (user + system, from /proc) divided by the operations it served.
# Prints per scenario the median ops/s and CPU µs per operation of each, and
# the median of the rounds' ON/OFF ratios of CPU per operation, then every
# round's ratio.
#
# Usage: hotkeys_compare.sh KARVEL_BINARY LOADGEN_SOURCE [SCENARIO ...]
#   LOADGEN_SOURCE: loadgen.cc of the shared benchmarks (compare.sh's);
#   scenarios: small pipelined mget10 meta binary (default: small pipelined),
#   with compare.sh's load for each.
# Env: ROUNDS (10), SECS (3), LG_THREADS (min(8, nproc/2)), THREADS (karvel's
#      workers; its default when unset), OFF_PORT (25417), ON_PORT (25418).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: hotkeys_compare.sh KARVEL_BINARY LOADGEN_SOURCE [SCENARIO ...]}")
LOADGEN_SOURCE=$(readlink -f "${2:?usage: hotkeys_compare.sh KARVEL_BINARY LOADGEN_SOURCE [SCENARIO ...]}")
shift 2
SCENARIOS=("$@")
[ ${#SCENARIOS[@]} -eq 0 ] && SCENARIOS=(small pipelined)
ROUNDS=${ROUNDS:-10}
SECS=${SECS:-3}
NPROC=$(nproc)
LG_THREADS=${LG_THREADS:-$(( NPROC / 2 < 8 ? (NPROC / 2 > 0 ? NPROC / 2 : 1) : 8 ))}
OFF_PORT=${OFF_PORT:-25417}
ON_PORT=${ON_PORT:-25418}

source "$(dirname "$(readlink -f "$0")")/bench_lib.sh"

build_loadgen "$LOADGEN_SOURCE"

declare -A PID_OF PORT_OF
start() {  # name port hotkeys
  local threads=()
  [ -n "${THREADS:-}" ] && threads=("THREADS $THREADS")
  start_karvel "$1" "$KARVEL" "KBD NO" "CHANNELLOG 0" "PROTOCOL MEMCACHED" "LISTEN 127.0.0.1:$2" "HOTKEYS $3" "${threads[@]}"
  PID_OF[$1]=$KARVEL_PID
  PORT_OF[$1]=$2
}




start off "$OFF_PORT" OFF
start on "$ON_PORT" ON
printf '# %s cores; loadgen threads %s; %s rounds of %ss; load average %s\n' \
  "$NPROC" "$LG_THREADS" "$ROUNDS" "$SECS" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %12s %12s %12s %12s %10s\n' scenario off_ops/s on_ops/s off_cpu_us on_cpu_us on/off_cpu
for sc in "${SCENARIOS[@]}"; do
  args=$(scenario_args "$sc")
  for name in off on; do
    "$WORK/loadgen" --port "${PORT_OF[$name]}" --conns 1 --duration 0.1 $args >/dev/null  # the keys stored
    : >"$WORK/$name.ops"
    : >"$WORK/$name.cpu"
  done
  : >"$WORK/ratios"
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      off=$(measured_run off "$args"); on=$(measured_run on "$args")
    else
      on=$(measured_run on "$args"); off=$(measured_run off "$args")
    fi
    awk -v a="$on" -v b="$off" 'BEGIN{printf "%.4f\n", (b > 0) ? a / b : 0}' >>"$WORK/ratios"
  done
  printf '%-10s %12s %12s %12s %12s %10s\n' "$sc" "$(median <"$WORK/off.ops")" "$(median <"$WORK/on.ops")" \
    "$(median <"$WORK/off.cpu")" "$(median <"$WORK/on.cpu")" "$(median <"$WORK/ratios")"
  echo "#   rounds' on/off_cpu: $(tr '\n' ' ' <"$WORK/ratios")"
done
