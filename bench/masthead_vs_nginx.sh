#!/usr/bin/env bash
# Serving the masthead on loopback: the relay's "masthead" endpoint (over a real gather state, the file
# opened per request and sent from that descriptor) against nginx serving the same file (one worker,
# sendfile on, access log off, keep-alive requests without limit), each driven by wrk -t4 -c64 for DURATION
# (default 15s), in ROUNDS (default 3) rounds. A masthead is a few KiB: SIZE (default 6144) bytes of random
# data stand for it. Prints requests/s of every run, the ratio (this server / nginx) of each round and their
# median. Installs nginx-light and wrk when missing. Builds bench_masthead_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light wrk
build_bench_tool bench_masthead_serve qrn_crypto_links
server="$build/bench/bench_masthead_serve"
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"
rounds=${ROUNDS:-3}
duration=${DURATION:-15s}
make_root ActionSite.avdm "${SIZE:-6144}"

nginx_port=$(free_port)
{
  nginx_main 1 4096 nginx.pid error.log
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
    location = /masthead {
      alias $work/root/ActionSite.avdm;
    }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"
wait_for_url "http://127.0.0.1:$nginx_port/masthead"

our_port=$(free_port)
mkdir -p "$work/relay"
"$server" "$our_port" "$work/relay" "$work/root/ActionSite.avdm" 2>"$work/server.err" &
pids+=($!)
wait_for_url "http://127.0.0.1:$our_port/masthead"

# Both answers must be the same bytes.
if ! cmp -s <(curl -s "http://127.0.0.1:$nginx_port/masthead") <(curl -s "http://127.0.0.1:$our_port/masthead"); then
  echo "the two servers answer /masthead differently" >&2
  exit 1
fi

ratios=()
for round in $(seq 1 "$rounds"); do
  read -r nginx_rate nginx_bad nginx_errors <<<"$(wrk_figures -t4 -c64 -d"$duration" "http://127.0.0.1:$nginx_port/masthead")"
  read -r our_rate our_bad our_errors <<<"$(wrk_figures -t4 -c64 -d"$duration" "http://127.0.0.1:$our_port/masthead")"
  echo "round $round: nginx $nginx_rate req/s (non-2xx $nginx_bad, errors $nginx_errors)," \
    "relay $our_rate req/s (non-2xx $our_bad, errors $our_errors)"
  if [ "$our_bad" != 0 ] || [ "$nginx_bad" != 0 ]; then
    echo "a server answered other than 2xx" >&2
    exit 1
  fi
  ratios+=("$(ratio "$our_rate" "$nginx_rate")")
done
print_ratios "${ratios[@]}"
