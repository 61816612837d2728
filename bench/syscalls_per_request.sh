#!/usr/bin/env bash
# System calls of the server loop per request: bench_http_serve under strace -c -f while a python3 client
# sends REQUESTS (default 10000) kept-alive GETs of a 4 KiB file one after another on one connection. Prints
# strace's table and the calls per request. Builds bench_http_serve as http_vs_nginx.sh does; SERVER names
# another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build-bench}
server=${SERVER:-$build/bench/bench_http_serve}
if [ ! -x "$server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_BUILD_BENCH=ON -DQRN_BUILD_TESTS=OFF
  ninja -C "$build" -j4 bench_http_serve
fi
requests=${REQUESTS:-10000}
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root"
head -c 4096 /dev/urandom >"$work/root/4k.bin"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
strace -f -c -o "$work/strace.txt" "$server" "$port" "$work/root" 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/4k.bin" && break
  sleep 0.1
done
python3 - "$port" "$requests" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
request = b"GET /4k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for _ in range(count):
    s.sendall(request)
    data = b""
    while True:
        data += s.recv(65536)
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep and len(body) >= 4096:
            break
s.close()
PY
# strace passes on no signal: the server itself is told to stop.
kill -TERM "$(pgrep -P "$pid")"
wait "$pid" || true
pid=
cat "$work/strace.txt"
awk -v n="$requests" '$NF == "total" {printf "%.2f system calls per request (%d requests)\n", $(NF-2) / n, n}' \
  "$work/strace.txt"
