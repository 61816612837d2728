#!/usr/bin/env bash
# Registrations on loopback: the relay's registration endpoint, forwarding each registration to a parent
# through its parent requester and recording it, against nginx passing the same requests to the same parent
# with proxy_pass over a kept-alive upstream. The parent is nginx with a fixed success answer. Both are driven
# by wrk -t4 -c200 -d15s with a Lua script that gives every request its own "Body" (computer ID), in ROUNDS
# (default 3) rounds; prints registrations/s of each run, the CPU milliseconds each server spent per 1,000
# registrations (user and system time from /proc/<pid>/stat: the relay's process; nginx's proxy, its master
# and its worker), the ratio (relay / nginx) of each round and their median, each round with the one-minute
# load average, and for each run the answers that differ from the first one that server gave (status 200,
# "Success", the same body) and wrk's socket errors and time-outs. Then wrk -c400 against the relay alone,
# past the endpoint's "ThreadLimit" (250): the 503 answers (wrk's non-2xx count) and whether the relay still
# answers afterwards.
# wrk connects from 127.0.0.1, which the relay takes for its own agent; the requests carry RequiresProxy=1,
# so that they take the path of any other agent (forwarded to "ParentRelayURL", recorded).
# Installs nginx-light and wrk when missing. Builds bench_registration_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light wrk
build_bench_tool bench_registration_serve
server="$build/bench/bench_registration_serve"

duration=${DURATION:-15s}
rounds=${ROUNDS:-3}
wait_for() { wait_for_url "http://127.0.0.1:$1/ClientRegister?RequestType=Version"; }

path=/cgi-bin/kventerprise/clientregister.exe
parent_port=$(free_port)
proxy_port=$(free_port)
relay_port=$(free_port)
mkdir -p "$work/relay"
{
  nginx_main 2 16384 nginx.pid error.log 20000
  cat <<NGINX
http {
  access_log off;
  keepalive_requests 4294967295;
  keepalive_timeout 65;
  default_type text/plain;
  # The parent: the answer of a root that accepted the registration.
  server {
    listen 127.0.0.1:$parent_port;
    location / {
      add_header x-kelvar-clientregister-status Success;
      add_header x-kelvar-itclient-computerid "9001,1,52311,3600";
      add_header x-kelvar-itclient-relay-chain "s:1(root)";
      return 200 "Success\r\n9001\r\n1\r\n52311\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nNo WakeOnLAN adapter selected.\r\n";
    }
  }
}
NGINX
} >"$work/nginx/nginx.conf"
{
  nginx_main 1 16384 proxy.pid proxy-error.log 20000
  cat <<NGINX
http {
  access_log off;
  keepalive_requests 4294967295;
  keepalive_timeout 65;
  upstream parent {
    server 127.0.0.1:$parent_port;
    keepalive 256;
  }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      rewrite ^ $path break;
      proxy_pass http://parent;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
} >"$work/nginx/proxy.conf"
start_nginx "$work/nginx/nginx.conf"
start_nginx "$work/nginx/proxy.conf"
proxy_master=${pids[-1]}
"$server" "$relay_port" "$work/relay" "http://127.0.0.1:$parent_port$path" 2>"$work/relay.err" &
relay_pid=$!
pids+=($relay_pid)
wait_for "$parent_port"
wait_for "$proxy_port"
wait_for "$relay_port"

# Every answer is checked against the first one each server gave (saved by curl below, its file the
# script's argument): status 200, the status field "Success" and the same body bytes. done prints the
# answers that differ and wrk's socket errors, time-outs among them.
cat >"$work/register.lua" <<'LUA'
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end
function init(args)
  counter = 0
  wrong = 0
  expected = nil
  if args[1] then
    local file = io.open(args[1], "rb")
    expected = file:read("*a")
    file:close()
  end
end
function request()
  counter = counter + 1
  return wrk.format("GET", "/ClientRegister?RequestType=RegisterMe&RequiresProxy=1&SequenceNumber=1" ..
    "&ClientVersion=10.0.1.2&Body=" .. (id * 100000000 + counter),
    {["x-kelvar-itclient-register-signature"] = "sig" .. counter})
end
function response(status, headers, body)
  local registered = false
  for name, value in pairs(headers) do
    if string.lower(name) == "x-kelvar-clientregister-status" and value == "Success" then
      registered = true
    end
  end
  if status ~= 200 or not registered or body ~= expected then
    wrong = wrong + 1
  end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("wrong")
  end
  local e = summary.errors
  io.write(string.format("answers differing: %d; socket errors: connect %d, read %d, write %d, timeout %d\n",
    total, e.connect, e.read, e.write, e.timeout))
end
LUA

query="/ClientRegister?RequestType=RegisterMe&RequiresProxy=1&Body=1&SequenceNumber=1&ClientVersion=10.0.1.2"
for port in "$relay_port" "$proxy_port"; do
  if ! curl -s -D - -o "$work/expected-$port" "http://127.0.0.1:$port$query" |
    grep -qi '^x-kelvar-clientregister-status: Success'; then
    echo "port $port does not pass a registration through" >&2
    exit 1
  fi
done

run() { wrk_figures -t4 -c"$2" -d"$duration" -s "$work/register.lua" "http://127.0.0.1:$1/"; }

# wrk against port $1 with $2 connections, the CPU time of process $3 (and its children) measured around
# it: prints the answers per second, the non-2xx answers, the CPU milliseconds per 1,000 answers and the
# script's line of answers differing from the expected one and socket errors.
counted_run() {
  local before after out requests rate non2xx
  before=$(cpu_ticks "$3")
  out=$(wrk -t4 -c"$2" -d"$duration" -s "$work/register.lua" "http://127.0.0.1:$1/" -- "$work/expected-$1")
  after=$(cpu_ticks "$3")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  echo "$rate ${non2xx:-0} $(cpu_per_thousand "$before" "$after" "$requests") $(grep '^answers differing:' <<<"$out")"
}

ratios=()
cpu_ratios=()
for round in $(seq 1 "$rounds"); do
  relay=$(counted_run "$relay_port" 200 "$relay_pid")
  nginx=$(counted_run "$proxy_port" 200 "$proxy_master")
  read -r relay_rate relay_non2xx relay_cpu relay_checked <<<"$relay"
  read -r nginx_rate nginx_non2xx nginx_cpu nginx_checked <<<"$nginx"
  ratio=$(python3 -c "print('%.2f' % ($relay_rate / $nginx_rate))")
  ratios+=("$ratio")
  cpu_ratios+=("$(python3 -c "print('%.2f' % ($relay_cpu / $nginx_cpu))")")
  echo "round $round: relay $relay_rate registrations/s (non-2xx $relay_non2xx, CPU $relay_cpu ms per 1,000)," \
    "nginx proxy_pass $nginx_rate/s (non-2xx $nginx_non2xx, CPU $nginx_cpu ms per 1,000), ratio $ratio," \
    "load $(cut -d' ' -f1 /proc/loadavg)"
  echo "  relay: $relay_checked"
  echo "  nginx: $nginx_checked"
done
echo "median ratio relay / nginx: $(median "${ratios[@]}")"
echo "median CPU per registration, relay / nginx: $(median "${cpu_ratios[@]}")"

over=$(run "$relay_port" 400)
echo "relay with -c400: $(cut -d' ' -f1 <<<"$over") answers/s, $(cut -d' ' -f2 <<<"$over") non-2xx answers," \
  "socket errors: $(cut -d' ' -f3- <<<"$over")"
echo "503 lines past the thread limit: $(grep -c 'Server could be busy' "$work/relay.err" || true)"
if kill -0 "$relay_pid" 2>/dev/null &&
  curl -s "http://127.0.0.1:$relay_port/ClientRegister?RequestType=Version" | grep -q 'Version 10.0.5.50'; then
  echo "the relay still answers after the overload"
else
  echo "the relay does not answer after the overload" >&2
  exit 1
fi
