# Shared pieces of the benchmark scripts, sourced after `set -euo pipefail`:
# a work folder WORK removed at exit, with every process whose pid is added
# to PIDS stopped first; karvel started in a folder of WORK from a KARVEL.CFG
# of given lines and waited for until it listens; a wait for a TCP port; the
# median of numbers; a process's CPU ticks and the shared loadgen built once.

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
