#!/usr/bin/env bash
# A cached 4 KiB file fetched by its digest from the relay's download mirror endpoint
# ("kvmirror/downloads/sha1/{hex}": the path read, the cache's index consulted, the file sent by the writing
# pool) against nginx (one worker, sendfile on, access log off, keep-alive without limit) serving the same
# bytes from its document root, each driven by wrk -t4 -c64 -d15s, in ROUNDS (default 3) rounds. Prints
# requests/s of every run, the ratio (relay / nginx) of each round and their median.
# Builds bench_download_mirror_serve (Release, no sanitizers) in ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light wrk
build_bench_tool bench_download_mirror_serve qrn_crypto_links
server="$build/bench/bench_download_mirror_serve"
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"
rounds=${ROUNDS:-3}
duration=${DURATION:-15s}

make_root 4k.bin 4096
cp "$work/root/4k.bin" "$work/incoming.bin"

nginx_port=$(free_port)
{
  nginx_main 1 16384 nginx.pid error.log 20000
  cat <<CONF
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
CONF
} >"$work/nginx.conf"
start_nginx "$work/nginx.conf"

relay_port=$(free_port)
mkdir -p "$work/relay"
"$server" "$relay_port" "$work/relay" "$work/incoming.bin" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
wait_until test -s "$work/relay.out"
hex=$(head -1 "$work/relay.out")
relay_url="http://127.0.0.1:$relay_port/kvmirror/downloads/sha1/$hex"
nginx_url="http://127.0.0.1:$nginx_port/4k.bin"
wait_for_url "$relay_url"
wait_for_url "$nginx_url"
# Both send the same bytes, or the comparison means nothing.
if [ "$(curl -s "$relay_url" | md5sum)" != "$(curl -s "$nginx_url" | md5sum)" ]; then
  echo "the bodies differ" >&2
  exit 1
fi

ratios=()
for round in $(seq 1 "$rounds"); do
  relay=$(wrk_figures -t4 -c64 -d"$duration" "$relay_url")
  nginx=$(wrk_figures -t4 -c64 -d"$duration" "$nginx_url")
  relay_rate=${relay%% *}
  nginx_rate=${nginx%% *}
  r=$(python3 -c "print('%.2f' % ($relay_rate / $nginx_rate))")
  ratios+=("$r")
  echo "round $round: relay $relay_rate req/s (non-2xx $(cut -d' ' -f2 <<<"$relay")), nginx $nginx_rate req/s" \
    "(non-2xx $(cut -d' ' -f2 <<<"$nginx")), ratio $r, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "median ratio relay / nginx: $(median "${ratios[@]}")"
show_critical_lines "$work/relay.err"
