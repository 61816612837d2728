#!/usr/bin/env bash
# A cached 4 KiB file fetched by its digest from the relay's download mirror endpoint
# ("kvmirror/downloads/sha1/{hex}": the path read, the cache's index consulted, the file sent by the writing
# pool) against nginx (one worker, sendfile on, access log off, keep-alive without limit) serving the same
# bytes from its document root, each driven by wrk -t4 -c64 -d15s, in ROUNDS (default 3) rounds. Prints
# requests/s of every run, the ratio (relay / nginx) of each round and their median. Every answer of every
# run is checked (status 200 and the file's bytes); a wrong answer, a socket error or a timeout on either
# side is printed with its round and fails the script at the end.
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

# Counts in each wrk thread the answers that are not 200 with the file's bytes, and prints the count of
# answers and of wrong ones at the end. LuaJIT interns strings, so comparing a body costs its hashing.
cat >"$work/check.lua" <<LUA
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  local f = assert(io.open("$work/root/4k.bin", "rb"))
  expected = f:read("*a")
  f:close()
  answers, wrong = 0, 0
end
function response(status, headers, body)
  answers = answers + 1
  if status ~= 200 or body ~= expected then wrong = wrong + 1 end
end
function done(summary, latency, requests)
  local a, w = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("answers"); w = w + t:get("wrong") end
  io.write(string.format("checked %d %d\n", a, w))
end
LUA

# Runs wrk on the URL; prints its requests/s, the answers checked, the wrong ones and its socket errors
# ("none" when it names none; timeouts among them).
checked_run() {
  local out rate checked errors
  out=$(wrk -t4 -c64 -d"$duration" -s "$work/check.lua" "$1")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  checked=$(awk '/^checked / {print $2, $3}' <<<"$out")
  errors=$(awk '/Socket errors:/ {$1 = $2 = ""; sub(/^ +/, ""); print $0}' <<<"$out")
  echo "$rate ${checked:-0 0} ${errors:-none}"
}

ratios=()
faults=0
for round in $(seq 1 "$rounds"); do
  relay=$(checked_run "$relay_url")
  nginx=$(checked_run "$nginx_url")
  relay_rate=${relay%% *}
  nginx_rate=${nginx%% *}
  r=$(python3 -c "print('%.2f' % ($relay_rate / $nginx_rate))")
  ratios+=("$r")
  echo "round $round: relay $relay_rate req/s (answers $(cut -d' ' -f2 <<<"$relay"), wrong $(cut -d' ' -f3 <<<"$relay")," \
    "socket errors $(cut -d' ' -f4- <<<"$relay")), nginx $nginx_rate req/s (answers $(cut -d' ' -f2 <<<"$nginx")," \
    "wrong $(cut -d' ' -f3 <<<"$nginx"), socket errors $(cut -d' ' -f4- <<<"$nginx")), ratio $r," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  for side in "$relay" "$nginx"; do
    if [ "$(cut -d' ' -f3 <<<"$side")" != 0 ] || [ "$(cut -d' ' -f2 <<<"$side")" = 0 ] ||
      [ "$(cut -d' ' -f4- <<<"$side")" != none ]; then
      faults=$((faults + 1))
    fi
  done
done
echo "median ratio relay / nginx: $(median "${ratios[@]}")"
show_critical_lines "$work/relay.err"
if [ "$faults" -gt 0 ]; then
  echo "$faults runs had wrong answers, socket errors or timeouts" >&2
  exit 1
fi
