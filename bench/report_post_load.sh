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

make_tmpfs "${REPORT_TMPFS:-/dev/shm}" report-bench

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

write_post_script "$work/report.txt" Content-Type=application/octet-stream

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
wait_for_each takes_report "take the report" "$relay_port" "$nginx_port" -- "$work/relay.err" "$work/nginx/logs/error.log"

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

# Each run starts from no files and is followed by the count of the files it stored.
before_run() { clear_files; }
run_note() {
  if [ "$1" = "$relay_port" ]; then
    echo ", $(find "$collection" -maxdepth 1 -type f -name '0*' | wc -l) files"
  else
    echo ", $(find "$tmpfs/nginx" -type f | wc -l) files"
  fi
}
post_rounds "$relay_port" "$nginx_port" nginx
clear_files
show_critical_lines "$work/relay.err"
