#!/usr/bin/env bash
# Serving static files on loopback: the relay's own HTTP server (its hooks and the epoch check on every
# request) against nginx (one worker, sendfile on,
# access log off, keep-alive requests without limit), both serving the same 4 KiB and 1 MiB files, each
# driven by wrk -t4 -c64 -d15s (its script bench/tools/wrk_answers.lua checks every answer's status and
# length; each run prints those counts and wrk's socket errors on stderr), in ROUNDS (default 3) rounds.
# Prints requests/s, MB/s and the server's CPU
# time (user and system, of the server process and its children) in milliseconds per 1,000 requests of every
# run and the requests/s ratio (this server / nginx) of each round and their median, for each size (at the
# end every run's CPU time is listed again, the idle and many rounds' among them).
# Then the same over HTTPS: both servers with the same self-signed EC P-256 certificate and key, made with
# openssl in the work directory, nginx with "ssl", its default ciphers and the protocol versions this server
# allows (TLS 1.0 to 1.3, as far as the system's library permits), this server with the relay's default
# cipher list; the protocol and cipher the system's TLS client (the library wrk uses) agrees
# on with each are printed first.
# Then, with 4 KiB: the same rounds while a python3 client holds IDLE (default 2000) kept-alive connections
# idle (each server's rate with them against its own rate without them, this server against nginx, and the
# time each takes to open and answer them all); wrk -c512 (this server / nginx); and a second instance of
# this server with "MaxConnections" MANY (default 10000) holding MANY minus wrk's 64 idle connections against
# its own rate without them. Then ("kvsites") the 4 KiB file at /kvsites/a/4k.bin, which this server answers
# through its site-file endpoint, against nginx serving the same path from the same root. SCENARIOS (default
# "files kvsites https idle c512 many") picks the parts to run. The files, kvsites, https and c512 rounds
# print the one-minute load average beside their figures.
# Installs nginx-light and wrk when missing. Builds bench_http_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light wrk
build_bench_tool bench_http_serve qrn_crypto_links
server="$build/bench/bench_http_serve"
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"
rounds=${ROUNDS:-3}
scenarios=${SCENARIOS:-files kvsites https idle c512 many}
has() { [[ " $scenarios " == *" $1 "* ]]; }

duration=${DURATION:-15s}
make_root 4k.bin 4096 1m.bin 1048576
# The same 4 KiB below "kvsites", the site-file endpoint's folder.
mkdir -p "$work/root/kvsites/a"
chmod 755 "$work/root/kvsites" "$work/root/kvsites/a"
cp "$work/root/4k.bin" "$work/root/kvsites/a/4k.bin"
chmod 644 "$work/root/kvsites/a/4k.bin"
# The relay's server looks at the deployment masthead's file on every request.
echo masthead >"$work/ActionSite.avdm"
export QRNClientActionMastheadPath="$work/ActionSite.avdm"

# The scheme, the process and the name of the server at each port.
declare -A scheme_of server_of name_of
wait_for() { wait_for_url "${scheme_of[$1]:-http}://127.0.0.1:$1/4k.bin" -k; }

nginx_port=$(free_port)
nginx_tls_port=$(free_port)
if has https; then
  make_certificate
fi
{
  nginx_main 1 16384 nginx.pid error.log 20000
  cat <<EOF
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
EOF
  if has https; then
    cat <<EOF
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    # The versions this server takes too: 1.22 leaves TLS 1.3 out by default.
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    root $work/root;
  }
EOF
  fi
  echo "}"
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"
server_of[$nginx_port]=${pids[-1]}
server_of[$nginx_tls_port]=${pids[-1]}
scheme_of[$nginx_tls_port]=https
name_of[$nginx_port]=nginx
name_of[$nginx_tls_port]="nginx https"
wait_for "$nginx_port"

our_port=$(free_port)
"$server" "$our_port" "$work/root" 2>"$work/server.err" &
pids+=($!)
server_of[$our_port]=$!
name_of[$our_port]=relay
wait_for "$our_port"

our_tls_port=$(free_port)
if has https; then
  wait_for "$nginx_tls_port"
  "$server" "$our_tls_port" "$work/root" --tls "$work/tls/cert.pem" "$work/tls/key.pem" 2>"$work/tls.err" &
  pids+=($!)
  server_of[$our_tls_port]=$!
  scheme_of[$our_tls_port]=https
  name_of[$our_tls_port]="relay https"
  wait_for "$our_tls_port"
fi

# Both answers must be the same bytes.
same() {
  local file
  for file in 4k.bin 1m.bin kvsites/a/4k.bin; do
    if ! cmp -s <(curl -sk "${scheme_of[$1]:-http}://127.0.0.1:$1/$file") \
      <(curl -sk "${scheme_of[$2]:-http}://127.0.0.1:$2/$file"); then
      echo "the servers at ports $1 and $2 answer $file differently" >&2
      exit 1
    fi
  done
}
same "$nginx_port" "$our_port"
if has https; then
  same "$nginx_port" "$nginx_tls_port"
  same "$nginx_port" "$our_tls_port"
fi

# wrk's Transfer/sec in MB/s (10^6 bytes).
megabytes() {
  python3 -c '
import sys
t = sys.argv[1]
units = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}
for u in ("GB", "MB", "KB", "B"):
    if t.endswith(u):
        print("%.1f" % (float(t[: -len(u)]) * units[u] / 1e6))
        break
' "$1"
}
# What wrk's output $1 says of the answers: those not 200, those of the wrong length (from
# bench/tools/wrk_answers.lua) and its socket errors (its line is missing when there were none).
answer_check() {
  local errors
  errors=$(sed -n 's/^ *Socket errors: *//p' <<<"$1")
  printf 'non-200: %s, wrong length: %s, socket errors: %s\n' "$(awk '/^non-200:/ {print $2}' <<<"$1")" \
    "$(awk '/^wrong length:/ {print $3}' <<<"$1")" "${errors:-connect 0, read 0, write 0, timeout 0}"
}
# Runs wrk against the file $2 of the server at port $1 with $3 (default 64) connections; prints requests/s,
# MB/s and the server's CPU milliseconds per 1,000 requests ("-" for a server whose process is not known).
run() {
  local out before=0 after=0
  local pid=${server_of[$1]:-}
  # A server started without an entry: the process that listens on the port.
  [ -n "$pid" ] || pid=$(ss -ltnpH "sport = :$1" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c"${3:-64}" -d"$duration" -s bench/tools/wrk_answers.lua \
    "${scheme_of[$1]:-http}://127.0.0.1:$1/$2" -- "$(stat -c %s "$work/root/$2")")
  [ -n "$pid" ] && after=$(cpu_ticks "$pid")
  local requests transfer count
  requests=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  transfer=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  count=$(awk '/ requests in / {print $1}' <<<"$out")
  local answers
  answers=$(answer_check "$out")
  echo "${name_of[$1]:-relay at port $1} $2 -c${3:-64}: $answers" >&2
  if grep -q "Non-2xx\|Socket errors" <<<"$out" || [[ "$answers" != "non-200: 0, wrong length: 0,"* ]]; then
    echo "wrk reported errors against port $1:" >&2
    echo "$out" >&2
  fi
  local cpu=-
  [ -n "$pid" ] && cpu=$(cpu_per_thousand "$before" "$after" "$count")
  # Every run's figure, for the list at the end (the idle rounds show it nowhere else).
  local idle=
  if [ -n "${holder:-}" ] && kill -0 "$holder" 2>/dev/null; then idle=" while idle connections are held"; fi
  echo "${name_of[$1]:-relay at port $1} $2 -c${3:-64}$idle: $requests requests/s, $cpu CPU ms/1k" >>"$work/runs"
  echo "$requests $(megabytes "$transfer") $cpu"
}

# The machine's other load moves both figures from run to run: each round measures nginx and this server
# back to back, and the ratio given for a size is the median of its rounds.
median() {
  python3 -c 'import statistics, sys; r = [float(x) for x in sys.argv[2:]]; print("%-24s %s  median %.2fx" % (sys.argv[1], " ".join("%.2fx" % x for x in r), statistics.median(r)))' "$@"
}
# The machine's one-minute load average, printed beside each round: the other load moves the figures.
load() { cut -d' ' -f1 /proc/loadavg; }

# The files rounds of nginx at port $1 against this server at port $2.
files() {
  printf '%-8s %-6s %-8s %14s %10s %12s\n' file round server requests/s MB/s "CPU ms/1k"
  local file round ratios nginx_rps nginx_mbs nginx_cpu our_rps our_mbs our_cpu
  for file in 4k.bin 1m.bin; do
    ratios=()
    for round in $(seq 1 "$rounds"); do
      read -r nginx_rps nginx_mbs nginx_cpu < <(run "$1" "$file")
      read -r our_rps our_mbs our_cpu < <(run "$2" "$file")
      printf '%-8s %-6s %-8s %14s %10s %12s\n' "$file" "$round" nginx "$nginx_rps" "$nginx_mbs" "$nginx_cpu"
      printf '%-8s %-6s %-8s %14s %10s %12s   load %s\n' "$file" "$round" relay "$our_rps" "$our_mbs" \
        "$our_cpu" "$(load)"
      ratios+=("$(ratio "$our_rps" "$nginx_rps")")
    done
    median "$file ratio" "${ratios[@]}"
  done
}

if has files; then
  files "$nginx_port" "$our_port"
fi

if has kvsites; then
  echo
  echo "4 KiB site file at /kvsites/a/4k.bin, wrk -c64"
  ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r nginx_rps _ nginx_cpu < <(run "$nginx_port" kvsites/a/4k.bin)
    read -r our_rps _ our_cpu < <(run "$our_port" kvsites/a/4k.bin)
    printf '%-6s nginx %14s (CPU %s ms/1k) relay %14s (CPU %s ms/1k)   load %s\n' "$round" "$nginx_rps" \
      "$nginx_cpu" "$our_rps" "$our_cpu" "$(load)"
    ratios+=("$(ratio "$our_rps" "$nginx_rps")")
  done
  median "kvsites relay/nginx" "${ratios[@]}"
fi

if has https; then
  echo
  echo "HTTPS, wrk -c64: nginx $(negotiated "$nginx_tls_port"), relay $(negotiated "$our_tls_port")"
  files "$nginx_tls_port" "$our_tls_port"
fi

# The idle and many rounds print, beside the rates, the resident bytes each idle connection costs a server
# (its resident size once they are all open less its size just before, over their number; nginx's worker)
# and the CPU time the server spent per 1,000 requests while they were held, which the machine's other load
# moves far less than the rates, with its ratio (nginx's over this server's: above 1 this server costs
# less). The idle rounds run a second instance of this server, as the many rounds do, so that its process is
# known.
resident() { awk '/^VmRSS:/ {print $2 * 1024}' "/proc/$1/status"; }
# The user and system time of process $1 (all its threads) in clock ticks; the fields after the command's
# name, which may hold spaces.
used_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
nginx_worker() { pgrep -P "$(cat "$work/nginx/nginx.pid")" | head -n 1; }
# 4 KiB from the server at port $1, whose process is $2: requests/s and the process's CPU milliseconds per
# 1,000 requests (the requests counted from the rate and the run's time).
costed_run() {
  local before start rps
  before=$(used_ticks "$2")
  start=$(date +%s.%N)
  read -r rps _ < <(run "$1" 4k.bin)
  python3 -c 'import os, sys; rps, t0, t1, w0, w1 = map(float, sys.argv[1:]); print("%s %.1f" % (sys.argv[1], (t1 - t0) / os.sysconf("SC_CLK_TCK") * 1e6 / (rps * (w1 - w0))))' \
    "$rps" "$before" "$(used_ticks "$2")" "$start" "$(date +%s.%N)"
}
# Resident bytes per connection: sizes $1 before and $2 after $3 connections opened.
per_connection() { python3 -c 'import sys; print("%.0f" % ((float(sys.argv[2]) - float(sys.argv[1])) / float(sys.argv[3])))' "$@"; }
# The resident bytes per idle connection of the rounds ($2 nginx's, $3 this server's, for $1 connections):
# the first round's, on heaps that had never held so many, and the median (later rounds reuse what the
# earlier ones freed).
bytes_per_connection() {
  python3 -c 'import statistics, sys; a = sys.argv[2].split(); b = sys.argv[3].split(); print("resident bytes per idle connection (%s): nginx %s, relay %s in the first round; medians %.0f, %.0f" % (sys.argv[1], a[0], b[0], statistics.median(map(float, a)), statistics.median(map(float, b))))' "$@"
}

# The idle connections come from hosts of their own, PER_ADDRESS (default 7) from each loopback address: this
# server admits a connection by the connections its host holds, and keeps its last 5 % of places for hosts
# holding fewer than 8. 0: all from 127.0.0.1, which is admitted without counting.
per_address=${PER_ADDRESS:-7}

# Starts the idle client against port $1 with $2 connections; sets holder (its pid) and opened (seconds).
# With a process id as $3, sets cost to the resident bytes per connection the process took for them.
holder=
opened=
cost=
hold_idle() {
  local before=
  [ -n "${3:-}" ] && before=$(resident "$3")
  mkfifo "$work/holder.in.$1" 2>/dev/null || true
  python3 bench/tools/idle_clients.py "$1" "$2" /4k.bin "$per_address" <"$work/holder.in.$1" >"$work/holder.out.$1" &
  holder=$!
  pids+=("$holder")
  exec {holder_fd}>"$work/holder.in.$1"
  for _ in $(seq 1 1200); do
    grep -q '^idle' "$work/holder.out.$1" 2>/dev/null && break
    kill -0 "$holder" 2>/dev/null || { echo "the idle client failed against port $1" >&2; exit 1; }
    sleep 0.1
  done
  opened=$(awk '/^opened/ {print $4}' "$work/holder.out.$1")
  # The client has read every answer, so the server has taken every connection back for its next request.
  [ -n "$before" ] && cost=$(per_connection "$before" "$(resident "$3")" "$2")
  return 0
}
release_idle() {
  exec {holder_fd}>&-
  wait "$holder" 2>/dev/null || true
  rm -f "$work/holder.in.$1" "$work/holder.out.$1"
}

# Rounds of each server alone and while $1 idle connections are held (this server at port $2, process $3):
# the rates, the time to open them, their resident bytes and the CPU time per request, each round's load.
idle_rounds() {
  local n=$1 round which port pid alone with cpu kept nginx_with nginx_cpu size
  local kept_nginx=() kept_ours=() side=() opens_nginx=() opens_ours=() costs_nginx=() costs_ours=() cpus=()
  printf '%-6s %-8s %14s %14s %10s %10s %11s %10s %10s\n' round server alone idle kept 'open (s)' bytes/conn \
    resident 'CPU ms/1k'
  for round in $(seq 1 "$rounds"); do
    for which in nginx relay; do
      if [ "$which" = nginx ]; then port=$nginx_port; pid=$(nginx_worker); else port=$2; pid=$3; fi
      read -r alone _ < <(run "$port" 4k.bin)
      hold_idle "$port" "$n" "$pid"
      size=$(python3 -c 'import sys; print("%.1fMB" % (int(sys.argv[1]) / 1e6))' "$(resident "$pid")")
      read -r with cpu < <(costed_run "$port" "$pid")
      release_idle "$port"
      kept=$(ratio "$with" "$alone")
      printf '%-6s %-8s %14s %14s %9.2fx %10s %11s %10s %10s   load %s\n' "$round" "$which" "$alone" "$with" \
        "$kept" "$opened" "$cost" "$size" "$cpu" "$(load)"
      if [ "$which" = nginx ]; then
        kept_nginx+=("$kept"); opens_nginx+=("$opened"); costs_nginx+=("$cost"); nginx_with=$with; nginx_cpu=$cpu
      else
        kept_ours+=("$kept"); opens_ours+=("$opened"); costs_ours+=("$cost")
        side+=("$(ratio "$with" "$nginx_with")"); cpus+=("$(ratio "$nginx_cpu" "$cpu")")
      fi
    done
  done
  median "nginx kept" "${kept_nginx[@]}"
  median "relay kept" "${kept_ours[@]}"
  median "relay/nginx with idle" "${side[@]}"
  median "CPU per request nginx/relay" "${cpus[@]}"
  bytes_per_connection "$n" "${costs_nginx[*]}" "${costs_ours[*]}"
  python3 -c 'import statistics, sys; n = int(sys.argv[1]); a = [float(x) for x in sys.argv[2].split()]; b = [float(x) for x in sys.argv[3].split()]; print("opening %d: nginx median %.3f s, relay median %.3f s (relay: %s)" % (n, statistics.median(a), statistics.median(b), " ".join("%.3f" % x for x in b)))' \
    "$n" "${opens_nginx[*]}" "${opens_ours[*]}"
}

if has idle; then
  idle=${IDLE:-2000}
  idle_port=$(free_port)
  "$server" "$idle_port" "$work/root" 2>"$work/idle.err" &
  idle_pid=$!
  pids+=("$idle_pid")
  wait_for "$idle_port"
  echo
  echo "4 KiB, wrk -c64, with $idle idle kept-alive connections held by a python3 client"
  idle_rounds "$idle" "$idle_port" "$idle_pid"
fi

if has c512; then
  echo
  echo "4 KiB, wrk -c512"
  ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r nginx_rps _ nginx_cpu < <(run "$nginx_port" 4k.bin 512)
    read -r our_rps _ our_cpu < <(run "$our_port" 4k.bin 512)
    printf '%-6s nginx %14s (CPU %s ms/1k) relay %14s (CPU %s ms/1k)   load %s\n' "$round" "$nginx_rps" \
      "$nginx_cpu" "$our_rps" "$our_cpu" "$(load)"
    ratios+=("$(ratio "$our_rps" "$nginx_rps")")
  done
  median "c512 relay/nginx" "${ratios[@]}"
fi

if has many; then
  many=${MANY:-10000}
  many_port=$(free_port)
  "$server" "$many_port" "$work/root" "$many" 2>"$work/many.err" &
  many_pid=$!
  pids+=("$many_pid")
  wait_for "$many_port"
  echo
  echo "4 KiB, wrk -c64, MaxConnections $many (nginx: 16384) with $((many - 64)) idle connections (plus wrk's 64)"
  idle_rounds "$((many - 64))" "$many_port" "$many_pid"
fi

if [ -s "$work/runs" ]; then
  echo
  echo "CPU time of the server per 1,000 requests, every run in order:"
  cat "$work/runs"
fi
