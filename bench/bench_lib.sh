# Shared pieces of the benchmark scripts, sourced after `set -euo pipefail`:
# a work folder WORK removed at exit, with every process whose pid is added
# to PIDS stopped first; karvel started in a folder of WORK from a KARVEL.CFG
# of given lines and waited for until it listens; a wait for a TCP port; the
# median of numbers; a process's CPU ticks; the shared loadgen built once,
# compare.sh's loads by scenario name, and one measured loadgen run.

WORK=$(mktemp -d /tmp/kvb.XXXXXX)  # short, for Unix socket paths
PIDS=()
bench_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

# start_karvel NAME BINARY CFG_LINE...: karvel run in $WORK/NAME (its console
# in $WORK/NAME/console); its pid in KARVEL_PID and PIDS. Exits the script
# with the console shown when it does not come to listen.
start_karvel() {
  local name=$1 binary=$2
  shift 2
  mkdir -p "$WORK/$name"
  printf '%s\n' "$@" >"$WORK/$name/KARVEL.CFG"
  KARVELETC="$WORK/$name" KARVELLOG="$WORK/$name" "$binary" </dev/null >"$WORK/$name/console" 2>&1 &
  KARVEL_PID=$!
  PIDS+=("$KARVEL_PID")
  for _ in $(seq 200); do
    grep -q "Listening on socket" "$WORK/$name/console" && return 0
    kill -0 "$KARVEL_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "$(basename "$0"): karvel $name did not start" >&2
  cat "$WORK/$name/console" >&2
  exit 1
}

wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on $1" >&2
  exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR == 0) ? 0 : v[int((NR + 1) / 2)] }'; }

cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }  # utime + stime

build_loadgen() {  # LOADGEN_SOURCE: $WORK/loadgen
  g++ -O2 -std=c++17 -pthread -o "$WORK/loadgen" "$1"
}

# compare.sh's load for each scenario, as loadgen arguments.
scenario_args() {
  case "$1" in
    small)     echo "--conns 50 --depth 1 --get-ratio 0.9 --value-size 32" ;;
    pipelined) echo "--conns 50 --depth 16 --get-ratio 0.9 --value-size 32" ;;
    mget10)    echo "--conns 50 --depth 1 --get-ratio 1.0 --mget 10 --value-size 32" ;;
    sets)      echo "--conns 50 --depth 1 --get-ratio 0.1 --value-size 256" ;;
    meta)      echo "--conns 50 --depth 1 --get-ratio 0.9 --value-size 32 --meta" ;;
    binary)    echo "--conns 50 --depth 1 --get-ratio 0.9 --value-size 32 --binary" ;;
    *) echo "unknown scenario $1" >&2; exit 2 ;;
  esac
}

ops_of() { sed -n 's/.*"ops_per_s": \([0-9]*\).*/\1/p'; }
TICKS_PER_SECOND=$(getconf CLK_TCK)

# measured_run NAME ARGS: loadgen (built by build_loadgen) for SECS seconds
# on LG_THREADS threads against the server of PORT_OF[NAME], whose process is
# PID_OF[NAME] (associative arrays of the caller); appends its requests/s to
# $WORK/NAME.ops and its server CPU µs per request to $WORK/NAME.cpu, and
# prints the latter.
measured_run() {
  local t0 t1 out ops
  t0=$(cpu_ticks "${PID_OF[$1]}")
  # shellcheck disable=SC2086 # the scenario's arguments split into words
  out=$("$WORK/loadgen" --port "${PORT_OF[$1]}" --threads "$LG_THREADS" --duration "$SECS" --no-prefill $2)
  t1=$(cpu_ticks "${PID_OF[$1]}")
  ops=$(echo "$out" | ops_of)
  echo "$ops" >>"$WORK/$1.ops"
  awk -v d=$((t1 - t0)) -v o="$ops" -v s="$SECS" -v hz="$TICKS_PER_SECOND" \
    'BEGIN{printf "%.4f\n", (o > 0) ? d * 1e6 / hz / (o * s) : 0}' | tee -a "$WORK/$1.cpu"
}
