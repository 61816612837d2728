#!/usr/bin/env bash
# Relay status documents POSTed on loopback: the relay's "relay-status" endpoint (bench_relay_status_serve,
# Release) inflates each body, reads it into a JSON tree, checks it as a relay status document and merges
# it into the relay status map; the peer is a python3 ThreadingHTTPServer (HTTP/1.1, kept alive) that
# zlib.decompress-es the same body, json.loads it and answers 200. The body is one document of 1,000
# computer entries, each listing two sites, deflated ("Content-Encoding: deflate"). Both are driven by
# wrk -t4 -c16 -d15s with a Lua POST script, in ROUNDS (default 3) rounds; prints POSTs/s of each run, the
# ratio (relay / python3) of each round with the load average, and the median ratio.
# Installs wrk when missing. Builds bench_relay_status_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh
install_missing wrk
build_bench_tool bench_relay_status_serve
server="$build/bench/bench_relay_status_serve"

duration=${DURATION:-15s}
rounds=${ROUNDS:-3}

python3 - "$work/status.z" <<'PY'
import json, sys, zlib
entries = [{"ComputerID": 1000 + i,
            "Status": [{"SiteURL": "http://root.example:52311/cgi-bin/kvgather/site%d" % s, "SiteVersion": i + s}
                       for s in range(2)]} for i in range(1000)]
text = json.dumps(entries, separators=(",", ":")).encode()
open(sys.argv[1], "wb").write(zlib.compress(text))
print("document: %d bytes, %d deflated, 1000 entries of 2 sites" % (len(text), len(zlib.compress(text))))
PY

cat >"$work/peer.py" <<'PY'
import json, sys, zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        json.loads(zlib.decompress(self.rfile.read(int(self.headers["Content-Length"]))))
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
local f = assert(io.open("$work/status.z", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Encoding"] = "deflate"
wrk.headers["Content-Type"] = "application/json"
LUA

relay_port=$(free_port)
peer_port=$(free_port)
mkdir -p "$work/relay"
"$server" "$relay_port" "$work/relay" 2>"$work/relay.err" &
pids+=($!)
python3 "$work/peer.py" "$peer_port" 2>"$work/peer.err" &
pids+=($!)

post_status() {
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Expect:' -H 'Content-Encoding: deflate' \
    -H 'Content-Type: application/json' --data-binary @"$work/status.z" "http://127.0.0.1:$1/relay-status" || true
}
takes_document() { [ "$(post_status "$1")" = 200 ]; }
for port in "$relay_port" "$peer_port"; do
  if ! wait_until takes_document "$port"; then
    echo "port $port does not take the document" >&2
    cat "$work/relay.err" "$work/peer.err" >&2
    exit 1
  fi
done

run() { wrk_figures -t4 -c16 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$1/relay-status"; }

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
