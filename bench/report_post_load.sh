#!/usr/bin/env bash
# Reports POSTed on loopback: the relay's "PostResults" endpoint (bench_report_serve, Release) streams each
# 4 KiB body through the intake into a numbered file of its collection directory (written beside it, flushed
# and renamed into place); nginx (one worker) stores each body in a file of its own
# (client_body_in_file_only on) and answers 200. Both write to the same tmpfs (/dev/shm, or $REPORT_TMPFS).
# nginx's "return 200" alone would answer before reading the body and store nothing: the mirror module reads
# the body first (into its file), then the static module's refusal of the POST becomes the 200.
# wrk -t4 -c64 -d15s with a Lua POST script drives each in ROUNDS (default 3) rounds; the files of a run are
# removed before the next. Prints POSTs/s of each run, the ratio (relay / nginx) of each round with the load
# average, and the median ratio.
# Installs nginx-light and wrk when missing. Builds bench_report_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh
install_missing nginx-light wrk
build_bench_tool bench_report_serve
server="$build/bench/bench_report_serve"

duration=${DURATION:-15s}
rounds=${ROUNDS:-3}

tmpfs=$(mktemp -d "${REPORT_TMPFS:-/dev/shm}/report-bench.XXXXXX")
chmod 755 "$tmpfs"
trap 'cleanup; rm -rf "$tmpfs"' EXIT
mkdir -p "$tmpfs/relay" "$tmpfs/nginx"
chmod 777 "$tmpfs/nginx"

# A plain report of 4 KiB: lines of text, as an agent sends them.
python3 - "$work/report.txt" <<'PY'
import sys
lines = []
i = 0
while sum(len(l) for l in lines) < 4096:
    lines.append("<Answer property=\"%d\">value of property %d</Answer>\r\n" % (i, i))
    i += 1
text = "".join(lines)[:4096]
open(sys.argv[1], "w").write(text)
PY
echo "report: $(wc -c <"$work/report.txt") bytes"

cat >"$work/post.lua" <<LUA
local f = assert(io.open("$work/report.txt", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

make_root
relay_port=$(free_port)
nginx_port=$(free_port)
"$server" "$relay_port" "$tmpfs/relay" 2>"$work/relay.err" &
pids+=($!)
{
  nginx_main 1 1024 nginx.pid error.log
  nginx_storing_bodies "$tmpfs/nginx" "$nginx_port" 16k
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"

post_status() {
  curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @"$work/report.txt" \
    "http://127.0.0.1:$1/PostResults" || true
}
takes_report() { [ "$(post_status "$1")" = 200 ]; }
for port in "$relay_port" "$nginx_port"; do
  if ! wait_until takes_report "$port"; then
    echo "port $port does not take the report" >&2
    cat "$work/relay.err" "$work/nginx/logs/error.log" >&2
    exit 1
  fi
done

collection=$(find "$tmpfs/relay" -type d -name BufferDir | head -1)
if [ -z "$collection" ] || [ -z "$(find "$collection" -maxdepth 1 -type f -name '0*' | head -1)" ]; then
  echo "the relay stored no report below $tmpfs/relay" >&2
  exit 1
fi
if [ -z "$(find "$tmpfs/nginx" -type f | head -1)" ]; then
  echo "nginx stored no body in $tmpfs/nginx" >&2
  exit 1
fi
# Only the numbered files go; the directories stay as the relay made them.
clear_files() {
  find "$collection" -maxdepth 1 -type f -name '0*' -delete
  find "$tmpfs/nginx" -type f -delete
}

run() { wrk_figures -t4 -c64 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$1/PostResults"; }

ratios=()
for round in $(seq 1 "$rounds"); do
  clear_files
  relay=$(run "$relay_port")
  stored_relay=$(find "$collection" -maxdepth 1 -type f -name '0*' | wc -l)
  clear_files
  peer=$(run "$nginx_port")
  stored_nginx=$(find "$tmpfs/nginx" -type f | wc -l)
  relay_rate=${relay%% *}
  peer_rate=${peer%% *}
  ratio=$(python3 -c "print('%.2f' % ($relay_rate / $peer_rate))")
  ratios+=("$ratio")
  echo "round $round: relay $relay_rate POSTs/s (non-2xx $(cut -d' ' -f2 <<<"$relay"), socket errors" \
    "$(cut -d' ' -f3- <<<"$relay"), $stored_relay files), nginx $peer_rate POSTs/s (non-2xx" \
    "$(cut -d' ' -f2 <<<"$peer"), socket errors $(cut -d' ' -f3- <<<"$peer"), $stored_nginx files)," \
    "ratio $ratio, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
clear_files
echo "median ratio relay / nginx: $(median "${ratios[@]}")"
if [ -s "$work/relay.err" ] && grep -qv '^serving on' "$work/relay.err"; then
  echo "the relay's critical lines:" >&2
  grep -v '^serving on' "$work/relay.err" | head -5 >&2
fi
