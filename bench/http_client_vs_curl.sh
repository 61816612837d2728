#!/usr/bin/env bash
# Downloading on loopback: HTTPGet of a 200 MiB file from nginx into a receiver that drops the bytes, against
# curl -s -o /dev/null of the same URL, in ROUNDS (default 9) rounds of both back to back. Prints the seconds
# of every run and the throughput ratio (this client / curl) of each round and their median.
# Installs nginx-light when missing. Builds bench_http_get (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench} when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg -s nginx-light >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y nginx-light
fi

build=${BENCH_BUILD_DIR:-build-bench}
client="$build/bench/bench_http_get"
if [ ! -x "$client" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_BUILD_BENCH=ON -DQRN_BUILD_TESTS=OFF
  ninja -C "$build" -j4 bench_http_get
fi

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
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/root/200m.bin"
chmod 644 "$work/root/200m.bin"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/root;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
url="http://127.0.0.1:$port/200m.bin"
for _ in $(seq 1 100); do
  curl -s -o /dev/null -r 0-0 "$url" && break
  sleep 0.1
done

# Both clients must take every byte.
read -r _ bytes < <("$client" "$url" 1 2>/dev/null)
[ "$bytes" = $((200 * 1024 * 1024)) ] || { echo "HTTPGet took $bytes bytes" >&2; exit 1; }

rounds=${ROUNDS:-9}
ratios=()
printf '%-6s %10s %10s\n' round curl_s ours_s
for round in $(seq 1 "$rounds"); do
  curl_s=$(curl -s -o /dev/null -w '%{time_total}' "$url")
  read -r ours_s _ < <("$client" "$url" 1 2>/dev/null)
  printf '%-6s %10s %10s\n' "$round" "$curl_s" "$ours_s"
  ratios+=("$(python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "$curl_s" "$ours_s")")
done
python3 -c 'import statistics, sys; r = [float(x) for x in sys.argv[1:]]; print("ratio  %s  median %.2fx" % (" ".join("%.2fx" % x for x in r), statistics.median(r)))' "${ratios[@]}"
