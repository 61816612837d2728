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

write_python_peer <<'PY'
import json, zlib


def answer_post(body, headers):
    json.loads(zlib.decompress(body))
    return None, b""
PY

write_post_script "$work/status.z" Content-Encoding=deflate Content-Type=application/json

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
wait_for_each takes_document "take the document" "$relay_port" "$peer_port" -- "$work/relay.err" "$work/peer.err"

run() { wrk_figures -t4 -c16 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$1/relay-status"; }

post_rounds "$relay_port" "$peer_port" python3
show_critical_lines "$work/relay.err"
