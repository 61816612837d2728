#!/usr/bin/env bash
# Downloading on loopback from the relay's own file server (bench_http_serve, base server): the client
# (bench_http_get, into a receiver that drops the bytes) against curl -s -o /dev/null on the same files, 1 MiB
# and 64 MiB, each on a new connection per download and on one kept connection. ROUNDS (default 9) rounds of
# both back to back; a round times COUNT_1M (default 20) or COUNT_64M (default 3) downloads of each client and
# takes the median of each. Prints the medians of every round and the ratio (curl's seconds / ours, so above
# 1 is faster than curl) of each round and their median. Then the peak resident size (getrusage, through
# /usr/bin/time) of one download of 64 MiB and of 1 GiB by each, and of the client downloading nothing.
# Builds bench_http_get and bench_http_serve (Release, no sanitizers) in ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

build_bench_tool bench_http_get bench_http_serve
client="$build/bench/bench_http_get"
server="$build/bench/bench_http_serve"

make_root 1m.bin $((1024 * 1024)) 64m.bin $((64 * 1024 * 1024))
# Sparse: the bytes of 1 GiB need not be on the disk.
truncate -s 1G "$work/root/1g.bin"
port=$(free_port)
QRN_BENCH_BASE_SERVER=1 "$server" "$port" "$work/root" 2>"$work/server.log" &
pids+=($!)
base="http://127.0.0.1:$port"
wait_for_url "$base/1m.bin"

# Both clients must take every byte.
for file in 1m 64m; do
  want=$(stat -c %s "$work/root/$file.bin")
  read -r _ bytes < <("$client" "$base/$file.bin" 1 2>/dev/null)
  [ "$bytes" = "$want" ] || { echo "the client took $bytes bytes of $file.bin" >&2; exit 1; }
done

# The median seconds of COUNT downloads of the URL by curl, each on its own connection or all on one.
curl_median() {
  local url=$1 count=$2 mode=$3 i args=()
  if [ "$mode" = new ]; then
    for i in $(seq 1 "$count"); do
      args+=("$(curl -s -o /dev/null -w '%{time_total}' "$url")")
    done
  else
    local outputs=()
    for i in $(seq 1 "$count"); do outputs+=(-o /dev/null "$url"); done
    mapfile -t args < <(curl -s -w '%{time_total}\n' "${outputs[@]}")
  fi
  median "${args[@]}"
}

ours_median() {
  local url=$1 count=$2 mode=$3
  median $("$client" "$url" "$count" "$mode" 2>/dev/null | awk '{print $1}')
}

rounds=${ROUNDS:-9}
for file in 1m 64m; do
  if [ "$file" = 1m ]; then count=${COUNT_1M:-20}; else count=${COUNT_64M:-3}; fi
  for mode in new kept; do
    echo "== $file.bin, $mode connection(s), median of $count downloads per round"
    ratios=()
    printf '%-6s %10s %10s\n' round curl_s ours_s
    for round in $(seq 1 "$rounds"); do
      curl_s=$(curl_median "$base/$file.bin" "$count" "$mode")
      ours_s=$(ours_median "$base/$file.bin" "$count" "$mode")
      printf '%-6s %10s %10s\n' "$round" "$curl_s" "$ours_s"
      ratios+=("$(ratio "$curl_s" "$ours_s")")
    done
    print_ratios "${ratios[@]}"
  done
done

echo "== peak resident size, KiB"
printf '%-8s %10s %10s\n' file curl ours
for file in 64m 1g; do
  curl_kib=$(/usr/bin/time -f '%M' curl -s -o /dev/null "$base/$file.bin" 2>&1 >/dev/null | tail -1)
  ours_kib=$(/usr/bin/time -f '%M' "$client" "$base/$file.bin" 1 2>&1 >/dev/null | tail -1)
  printf '%-8s %10s %10s\n' "$file" "$curl_kib" "$ours_kib"
done
idle_kib=$(/usr/bin/time -f '%M' "$client" "$base/1m.bin" 0 2>&1 >/dev/null | tail -1)
printf '%-8s %10s %10s\n' nothing - "$idle_kib"
