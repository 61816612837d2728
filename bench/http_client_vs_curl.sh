#!/usr/bin/env bash
# Downloading on loopback: HTTPGet of a 200 MiB file from nginx into a receiver that drops the bytes, against
# curl -s -o /dev/null of the same URL, in ROUNDS (default 9) rounds of both back to back. Prints the seconds
# of every run and the throughput ratio (this client / curl) of each round and their median.
# Installs nginx-light when missing. Builds bench_http_get (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench} when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light
build_bench_tool bench_http_get
client="$build/bench/bench_http_get"

make_root 200m.bin $((200 * 1024 * 1024))
port=$(free_port)
{
  nginx_main 1 64 nginx.pid error.log
  cat <<CONF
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
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"
url="http://127.0.0.1:$port/200m.bin"
wait_for_url "$url" -r 0-0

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
  ratios+=("$(ratio "$curl_s" "$ours_s")")
done
print_ratios "${ratios[@]}"
