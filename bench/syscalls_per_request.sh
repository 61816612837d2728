#!/usr/bin/env bash
# System calls of the server loop per request: bench_http_serve under strace -c -f while a python3 client
# sends REQUESTS (default 10000) kept-alive GETs of a 4 KiB file one after another on one connection. Prints
# strace's table and the calls per request. Builds bench_http_serve as http_vs_nginx.sh does; SERVER names
# another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh

if [ -z "${SERVER:-}" ]; then
  build_bench_tool bench_http_serve
fi
server=${SERVER:-$build/bench/bench_http_serve}
requests=${REQUESTS:-10000}
make_root 4k.bin 4096
port=$(free_port)
strace -f -c -o "$work/strace.txt" "$server" "$port" "$work/root" 2>/dev/null &
pid=$!
pids+=("$pid")
wait_for_url "http://127.0.0.1:$port/4k.bin"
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
cat "$work/strace.txt"
awk -v n="$requests" '$NF == "total" {printf "%.2f system calls per request (%d requests)\n", $(NF-2) / n, n}' \
  "$work/strace.txt"
