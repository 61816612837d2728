#!/usr/bin/env bash
# Site requests of the gather-mirror endpoint on loopback (one committed site over a real gather state, its
# expected version answered once by the python3 gather parent) against nginx serving the same bytes with the
# same headers (one worker, sendfile on, access log off, keep-alive requests without limit), each driven by
# wrk -t4 -c64 for DURATION (default 15s), in ROUNDS (default 3) rounds, for two loads: a client that is up
# to date (a 0-byte body) and a full file list of SIZE (default 1048576) bytes. Prints requests/s of every
# run, the ratio (relay / nginx) of each round and their median per load. Installs nginx-light and wrk when
# missing. Builds bench_gather_site_serve (Release, no sanitizers) in ${BENCH_BUILD_DIR:-build-bench}.
# CLOSE=1 sends "Connection: close" to both servers: both then pay a TCP connect for every request.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light wrk
build_bench_tool bench_gather_site_serve qrn_crypto_links
server="$build/bench/bench_gather_site_serve"
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"
rounds=${ROUNDS:-3}
duration=${DURATION:-15s}
make_root list.bin "${SIZE:-1048576}"
: >"$work/root/empty.bin"
chmod 644 "$work/root/empty.bin"

# The relay's head, for nginx to send too (Date and the length are nginx's own).
headers='
  add_header MIME-Version 1.0;
  add_header Expires 0;
  add_header Pragma no-cache;
  add_header Cache-Control private;
  add_header Cache-Control no-cache;
  add_header Strict-Transport-Security "max-age=31536000; includeSubDomains";
  add_header x-kelvar-directory-server-date "Tue, 29 Dec 2026 10:00:00 +0000";
  add_header x-qrn-gather-mirror-status 1,12;
  add_header x-qrn-http-local-addr http://127.0.0.1:52311/kvmirror/kvsites/enterprisemirror_1_12/;'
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
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /list { alias $work/root/list.bin; $headers
    }
    location = /valid { alias $work/root/empty.bin; $headers
    }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"
wait_for_url "http://127.0.0.1:$nginx_port/list"

mkdir -p "$work/parent"
echo '{"answers": {"-siteversion": {"fields": [["x-qrn-siteversion", "12"]]}, "*": {"status": 404}}}' \
  >"$work/parent/script.json"
python3 tests/support/test_parent.py gather - - "$work/parent/script.json" "$work/parent/requests.log" \
  >"$work/parent/port" 2>"$work/parent/err" &
pids+=($!)
wait_until test -s "$work/parent/port"

our_port=$(free_port)
mkdir -p "$work/relay"
"$server" "$our_port" "$work/relay" "http://127.0.0.1:$(head -1 "$work/parent/port")" "$work/root/list.bin" \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
wait_until test -s "$work/server.out"
site=$(head -1 "$work/server.out")
our_url="http://127.0.0.1:$our_port/cgi-bin/kventerprise/QRNGatherMirror.exe?url=$site"
wait_for_url "$our_url"
behind=(-H "x-kelvar-client-site-version: 11")
current=(-H "x-kelvar-client-site-version: 12" -H "x-kelvar-client-valid: true")

# Both answers must be the same bytes: the list, and nothing for the client that is up to date.
if ! cmp -s <(curl -s "${behind[@]}" "$our_url") "$work/root/list.bin" ||
  ! cmp -s <(curl -s "http://127.0.0.1:$nginx_port/list") "$work/root/list.bin"; then
  echo "a server does not answer the list's bytes" >&2
  exit 1
fi
if [ -n "$(curl -s "${current[@]}" "$our_url")" ] || ! curl -s -i "${current[@]}" "$our_url" |
  grep -q $'^content-length: 0\r$'; then
  echo "the relay sends a body to a client that is up to date" >&2
  exit 1
fi

closing=()
if [ "${CLOSE:-0}" = 1 ]; then closing=(-H "Connection: close"); fi
for load in valid list; do
  if [ "$load" = valid ]; then ours=("${current[@]}"); else ours=("${behind[@]}"); fi
  ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r nginx_rate nginx_bad nginx_errors <<<"$(wrk_figures -t4 -c64 -d"$duration" "${closing[@]}" "http://127.0.0.1:$nginx_port/$load")"
    read -r our_rate our_bad our_errors <<<"$(wrk_figures -t4 -c64 -d"$duration" "${closing[@]}" "${ours[@]}" "$our_url")"
    echo "$load round $round: nginx $nginx_rate req/s (non-2xx $nginx_bad, errors $nginx_errors)," \
      "relay $our_rate req/s (non-2xx $our_bad, errors $our_errors), load $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "$our_bad" != 0 ] || [ "$nginx_bad" != 0 ]; then
      echo "a server answered other than 2xx" >&2
      exit 1
    fi
    ratios+=("$(ratio "$our_rate" "$nginx_rate")")
  done
  echo -n "$load: "
  print_ratios "${ratios[@]}"
done
show_critical_lines "$work/server.err"
