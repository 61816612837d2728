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

write_python_peer <<'PY'
import json


def answer_post(body, headers):
    json.loads(body)
    return None, b""
PY

write_post_script "$work/batch.json" Content-Type=application/json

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
wait_for_each takes_batch "take the batch" "$relay_port" "$peer_port" -- "$work/relay.err" "$work/peer.err"

run() { wrk_figures -t4 -c32 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$1/notify"; }

post_rounds "$relay_port" "$peer_port" python3
show_critical_lines "$work/relay.err"
