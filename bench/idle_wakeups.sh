#!/usr/bin/env bash
# What an idle relay costs: the Release QRNRelay, started as scripts/run_relay.sh starts it (its default
# configuration written into an empty storage directory, a test deployment's masthead signed there, no
# parent, no clients), and nginx (one worker, sendfile on, no access log) sit idle side by side for
# IDLE_SECONDS (default 60) after SETTLE_SECONDS (default 5) of start-up. Prints for each the wake-ups per
# second (the context switches of all its threads, from /proc/<pid>/task/*/status) and the CPU time per
# 10 s (from /proc/<pid>/task/*/schedstat), then the relay's threads that woke.
# Runs in a private mount, network and PID namespace (tests/support/private-root.sh, as root), so the relay
# keeps its real paths and port. Installs nginx-light when missing; builds QRNRelay (Release) in
# ${BENCH_BUILD_DIR:-build-bench}. Pin it: taskset -c CORES bash bench/idle_wakeups.sh
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)

if [ -z "${QRN_IDLE_INSIDE:-}" ]; then
  . bench/nginx_common.sh
  install_missing nginx-light
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_BUILD_BENCH=ON -DQRN_BUILD_TESTS=OFF
  fi
  # Here, so that the run script finds it up to date.
  ninja -C "$build" -j4 QRNRelay
  if ! sh tests/support/private-root.sh --check --net --pid; then
    echo "needs a private mount, network and PID namespace (unshare, as root)" >&2
    exit 1
  fi
  build=$(cd "$build" && pwd)
  QRN_IDLE_INSIDE=1 QRN_IDLE_BUILD="$build" QRN_IDLE_WORK="$work" \
    sh tests/support/private-root.sh --net --pid "$work/root" bash "$here/bench/idle_wakeups.sh"
  exit
fi

# Inside the namespace: /var/opt, /var/log and /var/tmp are empty directories of $QRN_IDLE_WORK/root.
build=$QRN_IDLE_BUILD
work=$QRN_IDLE_WORK
idle=${IDLE_SECONDS:-60}
settle=${SETTLE_SECONDS:-5}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

wait_for_url() {
  for _ in $(seq 1 300); do
    if curl -s -o /dev/null "$1"; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  exit 1
}

# The relay as the README runs it. The script pipes the binary's output through a reader of its own, so the
# job is the script, not the relay: the relay is the oldest process of its name in this PID namespace (the
# namespace's end takes it with the script).
BUILD_DIR=$build bash scripts/run_relay.sh >"$work/relay.out" 2>&1 </dev/null &
pids+=("$!")
wait_for_url "http://127.0.0.1:52311/index.html"
relay=$(pgrep -o -x QRNRelay)

mkdir -p "$work/nginx/logs" "$work/www"
echo idle >"$work/www/index.html"
chmod -R a+rX "$work/www"
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx=$!
pids+=("$nginx")
wait_for_url "http://127.0.0.1:$nginx_port/index.html"

# The process and its children (nginx's worker).
family() { echo "$1" $(pgrep -P "$1" || true); }

# Per task: "tid name switches cpu_ns", for every thread of the processes given.
snapshot() {
  local pid task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      awk -v tid="${task##*/}" '
        /^Name:/ { name = $2 }
        /^voluntary_ctxt_switches:/ { v = $2 }
        /^nonvoluntary_ctxt_switches:/ { n = $2 }
        END { printf "%s %s %d ", tid, name, v + n }' "$task/status" 2>/dev/null &&
        awk '{ print $1 }' "$task/schedstat" 2>/dev/null || true
    done
  done
}

sleep "$settle"
relay_tasks=$(family "$relay")
nginx_tasks=$(family "$nginx")
# shellcheck disable=SC2086 # lists of pids
snapshot $relay_tasks >"$work/relay.before"
# shellcheck disable=SC2086
snapshot $nginx_tasks >"$work/nginx.before"
sleep "$idle"
if ! kill -0 "$relay" 2>/dev/null; then
  echo "the relay ended early:" >&2
  cat "$work/relay.out" >&2
  tail -n 20 /var/log/QRNRelay.log >&2 || true
  exit 1
fi
# shellcheck disable=SC2086
snapshot $relay_tasks >"$work/relay.after"
# shellcheck disable=SC2086
snapshot $nginx_tasks >"$work/nginx.after"

report() {
  python3 - "$1" "$2" "$3" "$idle" "$4" <<'EOF'
import sys
what, before, after, seconds, main = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
def read(path):
    tasks = {}
    for line in open(path):
        f = line.split()
        if len(f) == 4:
            tasks[f[0]] = (f[1], int(f[2]), int(f[3]))
    return tasks
b, a = read(before), read(after)
# Threads that came or went in between count from zero or are left out.
woke = {t: a[t][1] - b.get(t, (None, 0, 0))[1] for t in a}
cpu_ns = sum(a[t][2] - b.get(t, (None, 0, 0))[2] for t in a)
print("%-8s %7.2f wake-ups/s  %8.2f ms CPU per 10 s  (%d threads)" % (
    what, sum(woke.values()) / seconds, cpu_ns / 1e6 / seconds * 10, len(a)))
if main:
    for t in sorted(a, key=lambda t: -woke[t]):
        if woke[t]:
            # The main thread runs the server loop.
            print("         thread %-7s %-14s %7.2f/s" % (t, "(server loop)" if t == main else a[t][0],
                                                       woke[t] / seconds))
EOF
}
echo "idle for ${idle} s after ${settle} s of start-up; load: $(uptime | sed 's/.*load average: //')"
report QRNRelay "$work/relay.before" "$work/relay.after" "$relay"
report nginx "$work/nginx.before" "$work/nginx.after" ""
