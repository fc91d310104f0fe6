#!/usr/bin/env bash
# Resident memory while karvel saves its warm file: fills ITEMS items of
# VALUE bytes, reads the resident memory, sends SIGTERM and samples the
# resident memory every 5 ms until the process ends. Prints the memory
# before the stop and the peak during the pause and the save.
#
# Usage: warm_save_memory.sh KARVEL_BINARY
# Env: ITEMS (2000000), VALUE (300), PORT (21561), DIR (a new folder in /tmp).
set -euo pipefail
KARVEL=$(readlink -f "${1:?usage: warm_save_memory.sh KARVEL_BINARY}")
ITEMS=${ITEMS:-2000000}
VALUE=${VALUE:-300}
PORT=${PORT:-21561}
WORK=${DIR:-$(mktemp -d)}
chmod 700 "$WORK"
trap 'rm -rf "$WORK"' EXIT

printf 'KBD NO\nCHANNELLOG 0\nPROTOCOL MEMCACHED\nLISTEN 127.0.0.1:%s\nWARMFILE %s/warm\n' "$PORT" "$WORK" > "$WORK/KARVEL.CFG"
KARVELETC="$WORK" KARVELLOG="$WORK" "$KARVEL" </dev/null >"$WORK/console" 2>&1 &
PID=$!
for _ in $(seq 100); do grep -q "Listening on socket" "$WORK/console" && break; sleep 0.05; done
/usr/bin/python3 - "$PORT" "$ITEMS" "$VALUE" <<'PY'
import socket, sys
port, items, size = (int(a) for a in sys.argv[1:])
sock = socket.create_connection(("127.0.0.1", port))
value = b"v" * size
for first in range(0, items, 10000):
    sock.sendall(b"".join(b"set key:%d 0 0 %d noreply\r\n%s\r\n" % (n, size, value)
                          for n in range(first, min(first + 10000, items))))
sock.sendall(b"version\r\n")
while b"VERSION" not in sock.recv(4096):
    pass
PY
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$PID/status" 2>/dev/null || true; }
before=$(rss_kb)
peak=$before
kill -TERM "$PID"
while kill -0 "$PID" 2>/dev/null; do
  now=$(rss_kb)
  [ -n "$now" ] && [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.005
done
grep -E "Saving|Saved" "$WORK/console" || true
echo "resident before the stop $((before / 1024)) MiB, peak during the save $((peak / 1024)) MiB, $(((peak - before) / 1024)) MiB above"
