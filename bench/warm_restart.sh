#!/usr/bin/env bash
# Warm restart, measured: fills a cache with hitratio's own keys and values
# (cache-aside over --keys KEYS, Zipf), measures the hit ratio of MEASURE
# requests, stops it, starts it again and measures again. For karvel with
# WARMFILE on tmpfs and on disk, for memcached 1.6's -e on tmpfs (SIGUSR1),
# and karvel restarted with half the memory against a cold start at that
# limit. Prints, per run: stop-to-exit (karvel's 1.2 s pause apart), start to
# first answer, file size, hit ratio before and after; and dd's own write
# (conv=fsync) and read-back speed on each folder. Before each restart the
# page cache is dropped (as root), so that a load from disk reads the disk.
#
#   bench/warm_restart.sh [KEYS] [MEASURE]     (defaults 10000000 2000000)
# Environment: PORT (default random 25000-29999), SHM_DIR, DISK_DIR (default
# the worktree's build/warm-bench), KARVEL (build/karvel), MEMCACHED.
set -euo pipefail
cd "$(dirname "$0")/.."
KEYS=${1:-10000000}
MEASURE=${2:-2000000}
FILL=$((KEYS * 2))
PORT=${PORT:-$((25000 + RANDOM % 5000))}
KARVEL=${KARVEL:-$PWD/build/karvel}
MEMCACHED=${MEMCACHED:-/usr/bin/memcached}
MC_USER=(); [ "$(id -u)" = 0 ] && MC_USER=(-u root)
SHM_DIR=${SHM_DIR:-/dev/shm/karvel-warm-bench}
DISK_DIR=${DISK_DIR:-$PWD/build/warm-bench}
HITRATIO=build/bench-hitratio
[ -x "$HITRATIO" ] || g++ -O2 -std=c++17 -pthread -o "$HITRATIO" ../shared/bench/hitratio.cc
HR=("$HITRATIO" --port "$PORT" --keys "$KEYS" --value-size 100 --value-max 400 --threads 4)

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
ratio() { "${HR[@]}" --warmup 0 --requests "$MEASURE" | sed 's/.*"hit_ratio": \([0-9.]*\).*/\1/'; }
answers() { /usr/bin/python3 -c "
import socket,sys
try:
    s=socket.create_connection(('127.0.0.1',$PORT),timeout=1); s.sendall(b'version\r\n'); sys.exit(0 if s.recv(64) else 1)
except OSError: sys.exit(1)"; }
wait_answer() { while ! answers; do sleep 0.005; done; }
# So that a load from disk reads the disk, as after a reboot, not the page
# cache the save left behind (tmpfs keeps its pages whatever is dropped).
# Needs root; without it the load reads what the cache holds.
drop_page_cache() { sync; { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null || true; }

start_karvel() {  # folder, extra settings
  mkdir -p "$1/etc" && chmod 700 "$1"
  printf 'PROTOCOL MEMCACHED\nKBD NO\nLOGLEVEL 1\nCHANNELLOG 0\nLISTEN 127.0.0.1:%s\nWARMFILE %s/warm\n%s' \
    "$PORT" "$1" "$2" >"$1/etc/KARVEL.CFG"
  KARVELETC="$1/etc" KARVELLOG="$1/etc" "$KARVEL" >>"$1/console.txt" 2>&1 &
  PID=$!
}

karvel_run() {  # name, folder, settings before, settings after
  local name=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir"
  start_karvel "$dir" "$3"; wait_answer
  "${HR[@]}" --warmup 0 --requests "$FILL" >/dev/null
  local before; before=$(ratio)
  local t0; t0=$(now); kill -TERM $PID; wait $PID || true
  local stop; stop=$(since "$t0")
  local saved; saved=$(sed -n 's/.*■ Saved \([0-9]*\) items (\([0-9]*\) bytes) in \([0-9.]*\) s.*/\1 items, \2 bytes, save \3 s/p' "$dir/console.txt")
  # What the stop costs beside the pause and the save: stopping the workers,
  # giving the store's memory back, the exit.
  local save_s; save_s=$(sed -n 's/.*■ Saved .* in \([0-9.]*\) s.*/\1/p' "$dir/console.txt")
  saved="$saved, rest $(printf '%.2f' "$(echo "$stop - 1.2 - ${save_s:-0}" | bc)") s"
  drop_page_cache
  t0=$(now); start_karvel "$dir" "$4"; wait_answer
  local first; first=$(since "$t0")
  local after; after=$(ratio)
  local loaded; loaded=$(grep -o "Loaded.*" "$dir/console.txt" | tail -1)
  kill -KILL $PID; wait $PID 2>/dev/null || true
  printf '%-22s stop-to-exit %.2f s (pause 1.2 s; %s)\n%-22s start-to-first-answer %.2f s; %s\n%-22s hit ratio before %s after %s\n' \
    "$name" "$stop" "$saved" "" "$first" "$loaded" "" "$before" "$after"
}

cold_run() {  # name, folder, settings
  rm -rf "$2" && mkdir -p "$2"
  start_karvel "$2" "$3"; wait_answer
  printf '%-22s cold start hit ratio %s\n' "$1" "$(ratio)"
  kill -KILL $PID; wait $PID 2>/dev/null || true
}

memcached_run() {
  local file=/dev/shm/memcached-warm-bench
  rm -f "$file"*
  "$MEMCACHED" "${MC_USER[@]}" -p "$PORT" -l 127.0.0.1 -U 0 -m 8192 -t 4 -e "$file" & PID=$!; wait_answer
  "${HR[@]}" --warmup 0 --requests "$FILL" >/dev/null
  local before; before=$(ratio)
  local t0; t0=$(now); kill -USR1 $PID; wait $PID || true
  local stop; stop=$(since "$t0")
  local size; size=$(du -cb "$file"* | tail -1 | cut -f1)
  # memcached 1.6.18 starts cold ("restart incompatible due to setting for
  # [stop_time]") when it starts again within the second it stopped in.
  sleep 2
  t0=$(now); "$MEMCACHED" "${MC_USER[@]}" -p "$PORT" -l 127.0.0.1 -U 0 -m 8192 -t 4 -e "$file" & PID=$!; wait_answer
  local first; first=$(since "$t0")
  local after; after=$(ratio)
  kill -KILL $PID; wait $PID 2>/dev/null || true
  rm -f "$file"*
  printf '%-22s stop-to-exit %.2f s (files %s bytes)\n%-22s start-to-first-answer %.2f s\n%-22s hit ratio before %s after %s\n' \
    "memcached -e tmpfs" "$stop" "$size" "" "$first" "" "$before" "$after"
}

disk_speed() {  # folder, MiB
  mkdir -p "$1"
  local w; w=$(dd if=/dev/zero of="$1/dd.bin" bs=1M count="$2" conv=fsync 2>&1 | tail -1 | sed 's/.*, //')
  local r; r=$(dd if="$1/dd.bin" of=/dev/null bs=1M iflag=direct 2>&1 | tail -1 | sed 's/.*, //' || true)
  rm -f "$1/dd.bin"
  printf '%-22s dd write (conv=fsync) %s, read back (direct) %s\n' "$1" "$w" "$r"
}

echo "keys $KEYS, fill $FILL requests, measured $MEASURE requests, port $PORT"
karvel_run "karvel tmpfs" "$SHM_DIR" "" ""
karvel_run "karvel disk" "$DISK_DIR" "" ""
memcached_run
size_mib=$(( $(du -b "$DISK_DIR/warm" 2>/dev/null | cut -f1 || echo 0) / 1048576 + 64 ))
disk_speed "$SHM_DIR" "$size_mib"
disk_speed "$DISK_DIR" "$size_mib"
# Half the memory the full cache held.
held=$(sed -n 's/.*Loaded [0-9]* items (\([0-9]*\) bytes).*/\1/p' "$SHM_DIR/console.txt" | tail -1)
half=$(( held / 2 / 1048576 + 1 ))
karvel_run "karvel half MEMLIMIT" "$SHM_DIR" "" "MEMLIMIT $half
"
cold_run "karvel half cold" "$SHM_DIR" "MEMLIMIT $half
"
rm -rf "$SHM_DIR" "$DISK_DIR"
