#!/usr/bin/env bash
# Serving static files on loopback: the relay's HTTP server loop against nginx (one worker, sendfile on,
# access log off, keep-alive requests without limit), both serving the same 4 KiB and 1 MiB files, each
# driven by wrk -t4 -c64 -d15s, in ROUNDS (default 3) rounds. Prints requests/s and MB/s of every run and the
# requests/s ratio (this server / nginx) of each round and their median, for each size.
# Installs nginx-light and wrk when missing. Builds bench_http_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench} when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for package in nginx-light wrk; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

build=${BENCH_BUILD_DIR:-build-bench}
server="$build/bench/bench_http_serve"
if [ ! -x "$server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_BUILD_BENCH=ON -DQRN_BUILD_TESTS=OFF
  ninja -C "$build" -j4 bench_http_serve
fi

duration=${DURATION:-15s}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/nginx/logs"
chmod 755 "$work" "$work/root"
head -c 4096 /dev/urandom >"$work/root/4k.bin"
head -c 1048576 /dev/urandom >"$work/root/1m.bin"
chmod 644 "$work/root/"*

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/4k.bin"; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 4294967295;
  keepalive_timeout 65;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for "$nginx_port"

our_port=$(free_port)
"$server" "$our_port" "$work/root" 2>"$work/server.err" &
pids+=($!)
wait_for "$our_port"

# Both answers must be the same bytes.
for file in 4k.bin 1m.bin; do
  if ! cmp -s <(curl -s "http://127.0.0.1:$nginx_port/$file") <(curl -s "http://127.0.0.1:$our_port/$file"); then
    echo "the two servers answer $file differently" >&2
    exit 1
  fi
done

# wrk's Transfer/sec in MB/s (10^6 bytes).
megabytes() {
  python3 -c '
import sys
t = sys.argv[1]
units = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}
for u in ("GB", "MB", "KB", "B"):
    if t.endswith(u):
        print("%.1f" % (float(t[: -len(u)]) * units[u] / 1e6))
        break
' "$1"
}
run() {
  local out
  out=$(wrk -t4 -c64 -d"$duration" "http://127.0.0.1:$1/$2")
  local requests transfer
  requests=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  transfer=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "wrk reported errors against port $1:" >&2
    echo "$out" >&2
  fi
  echo "$requests $(megabytes "$transfer")"
}

# The machine's other load moves both figures from run to run: each round measures nginx and this server
# back to back, and the ratio given for a size is the median of its rounds.
rounds=${ROUNDS:-3}
printf '%-8s %-6s %-8s %14s %10s\n' file round server requests/s MB/s
for file in 4k.bin 1m.bin; do
  ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r nginx_rps nginx_mbs < <(run "$nginx_port" "$file")
    read -r our_rps our_mbs < <(run "$our_port" "$file")
    printf '%-8s %-6s %-8s %14s %10s\n' "$file" "$round" nginx "$nginx_rps" "$nginx_mbs"
    printf '%-8s %-6s %-8s %14s %10s\n' "$file" "$round" relay "$our_rps" "$our_mbs"
    ratios+=("$(python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "$our_rps" "$nginx_rps")")
  done
  python3 -c 'import statistics, sys; r = [float(x) for x in sys.argv[2:]]; print("%-8s ratio  %s  median %.2fx" % (sys.argv[1], " ".join("%.2fx" % x for x in r), statistics.median(r)))' \
    "$file" "${ratios[@]}"
done
