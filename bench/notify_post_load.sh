#!/usr/bin/env bash
# Notification batches POSTed on loopback: the relay's "notify" endpoint (bench_registration_serve, Release,
# which serves it beside the registration endpoint) reads each body into a JSON tree, reads that as a
# notification batch and merges it into the incoming queue; the peer is a python3 ThreadingHTTPServer (HTTP/1.1,
# kept alive) that reads the same body, json.loads it and answers 200. The body is one batch document in the
# relay's own form, about 64 KiB: 1,000 local sites and 1,000 forwarded commands. Both are driven by
# wrk -t4 -c32 -d15s with a Lua POST script, in ROUNDS (default 3) rounds; prints POSTs/s of each run, the
# ratio (relay / python3) of each round with the load average, and the median ratio.
# Installs wrk when missing. Builds bench_registration_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh
install_missing wrk
build_bench_tool bench_registration_serve
server="$build/bench/bench_registration_serve"

duration=${DURATION:-15s}
rounds=${ROUNDS:-3}

# The batch, keys in the order the relay writes them: distinct sites with dotted versions, and refresh
# commands each for a computer of its own.
python3 - "$work/batch.json" <<'PY'
import json, sys
sites = sorted(({"url": "http://s/%d" % i, "version": "9.%d" % i} for i in range(1000)), key=lambda s: s["url"])
forwarded = [{"command": 4, "dest": 1 + i} for i in range(1000)]
text = json.dumps({"localSites": sites, "forwarded": forwarded}, separators=(",", ":"))
open(sys.argv[1], "w").write(text)
PY
echo "batch: $(wc -c <"$work/batch.json") bytes, 1000 local sites, 1000 forwarded commands"

cat >"$work/peer.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *arguments):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY

cat >"$work/post.lua" <<LUA
local f = assert(io.open("$work/batch.json", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA

relay_port=$(free_port)
peer_port=$(free_port)
mkdir -p "$work/relay"
# The registration endpoint's parent is never asked here.
"$server" "$relay_port" "$work/relay" "http://127.0.0.1:9/cgi-bin/kventerprise/clientregister.exe" \
  2>"$work/relay.err" &
pids+=($!)
python3 "$work/peer.py" "$peer_port" 2>"$work/peer.err" &
pids+=($!)

post_status() {
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Expect:' -H 'Content-Type: application/json' \
    --data-binary @"$work/batch.json" "http://127.0.0.1:$1/notify" || true
}
takes_batch() { [ "$(post_status "$1")" = 200 ]; }
for port in "$relay_port" "$peer_port"; do
  if ! wait_until takes_batch "$port"; then
    echo "port $port does not take the batch" >&2
    cat "$work/relay.err" "$work/peer.err" >&2
    exit 1
  fi
done

run() { wrk_figures -t4 -c32 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$1/notify"; }

ratios=()
for round in $(seq 1 "$rounds"); do
  relay=$(run "$relay_port")
  peer=$(run "$peer_port")
  relay_rate=${relay%% *}
  peer_rate=${peer%% *}
  ratio=$(python3 -c "print('%.2f' % ($relay_rate / $peer_rate))")
  ratios+=("$ratio")
  echo "round $round: relay $relay_rate POSTs/s (non-2xx $(cut -d' ' -f2 <<<"$relay"), socket errors" \
    "$(cut -d' ' -f3- <<<"$relay")), python3 $peer_rate POSTs/s (non-2xx $(cut -d' ' -f2 <<<"$peer")," \
    "socket errors $(cut -d' ' -f3- <<<"$peer")), ratio $ratio, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "median ratio relay / python3: $(median "${ratios[@]}")"
if [ -s "$work/relay.err" ] && grep -qv '^serving on' "$work/relay.err"; then
  echo "the relay's critical lines:" >&2
  grep -v '^serving on' "$work/relay.err" | head -5 >&2
fi
