#!/usr/bin/env bash
# Mailbox requests POSTed on loopback: the relay's "mailbox-request" endpoint (bench_mailbox_serve, Release)
# reads each request (1,000 computer IDs, JSON), weighs it against the registration list and the mailbox
# store and answers the binary response with the 1,000 mailboxes and the file they share; the peer is a
# python3 ThreadingHTTPServer (HTTP/1.1, kept alive) that reads the same body, json.loads it, selects the same
# rows (mailboxes, their file references, the files; one statement per table) from the same "Mailboxes.db"
# with the sqlite3 module and packs them with struct. Both are driven by wrk -t4 -c32 -d15s --latency (time-out
# 10 s, so that slow answers are measured, not dropped) with a Lua POST script, in ROUNDS
# (default 3) rounds; prints POSTs/s, p50 and p99 of each run, the non-2xx count (503 at the plug-in's
# "ThreadLimit" are the only ones expected), the ratio (relay / python3) of each round and the median ratio.
# Installs wrk when missing. Builds bench_mailbox_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh
install_missing wrk
build_bench_tool bench_mailbox_serve
server="$build/bench/bench_mailbox_serve"

duration=${DURATION:-15s}
rounds=${ROUNDS:-3}
computers=${COMPUTERS:-5000}

python3 - "$work/request.json" <<'PY'
import json, sys
versions = [{"computerID": 1001 + i, "version": ""} for i in range(1000)]
open(sys.argv[1], "w").write(json.dumps({"version": 1, "actionSiteEpoch": None, "mailboxVersions": versions,
                                         "clientVersions": []}, separators=(",", ":")))
PY

write_python_peer <<'PY'
import json, sqlite3, struct, threading, zlib

DATABASE = sys.argv[2]
local = threading.local()


def db():
    if not hasattr(local, "db"):
        local.db = sqlite3.connect(DATABASE, check_same_thread=False)
    return local.db


def raw(value):
    return value.encode() if isinstance(value, str) else bytes(value or b"")


def answer(request):
    ids = [m["computerID"] for m in request["mailboxVersions"]]
    c = db()
    out = [struct.pack("<I", 2)]
    computers, files = [], set()
    # One statement per table, the IDs as a JSON array: the python3 side's best plan.
    wanted = json.dumps(ids)
    refs_of = {}
    for cid, f, data in c.execute("select ComputerID, FileID, EncryptedData from COMPUTER_FILES where ComputerID "
                                  "in (select value from json_each(?))", (wanted,)):
        refs_of.setdefault(cid, []).append((f, data))
        files.add(f)
    for row in c.execute("select ComputerID, Version, Timestamp, Signature, Certificate, SignatureAlgorithm "
                         "from COMPUTERS where ComputerID in (select value from json_each(?)) order by ComputerID",
                         (wanted,)):
        computers.append((row, refs_of.get(row[0], [])))
    out.append(struct.pack("<I", len(files)))
    for f in sorted(files):
        sha1, attributes = c.execute("select SHA1, Attributes from FILES where FileID = ?", (f,)).fetchone()
        sha1, attributes = raw(sha1), raw(attributes)
        out.append(struct.pack("<QI", f, len(sha1)) + sha1 + struct.pack("<I", len(attributes)) + attributes)
    out.append(struct.pack("<I", len(computers)))
    for (cid, version, stamp, signature, certificate, algorithm), refs in computers:
        version, signature = raw(version), raw(signature)
        out.append(struct.pack("<QI", cid, len(version)) + version + struct.pack("<qI", stamp, len(signature))
                   + signature + struct.pack("<III", certificate, algorithm, len(refs)))
        for f, data in refs:
            data = raw(data)
            out.append(struct.pack("<QI", f, len(data)) + data)
    return b"".join(out)


def answer_post(body, headers):
    if (headers.get("Content-Encoding") or "").lower() == "deflate":
        body = zlib.decompress(body)
    return "application/octet-stream", answer(json.loads(body))
PY

write_post_script "$work/request.json" Content-Type=application/json

relay_port=$(free_port)
peer_port=$(free_port)
mkdir -p "$work/relay"
"$server" "$relay_port" "$work/relay" "$computers" 2>"$work/relay.err" &
pids+=($!)

post_status() {
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Expect:' -H 'Content-Type: application/json' \
    --data-binary @"$work/request.json" "http://127.0.0.1:$1/mailbox-request" || true
}
answers() { [ "$(post_status "$1")" = 200 ]; }
if ! wait_until answers "$relay_port"; then
  echo "the relay does not answer" >&2
  cat "$work/relay.err" >&2
  exit 1
fi
# The store is complete once the relay answers: the peer reads the same file.
python3 "$work/peer.py" "$peer_port" "$work/relay/mailbox/Mailboxes.db" 2>"$work/peer.err" &
pids+=($!)
if ! wait_until answers "$peer_port"; then
  echo "the python3 peer does not answer" >&2
  cat "$work/peer.err" >&2
  exit 1
fi
echo "answer bytes: relay $(curl -s -X POST --data-binary @"$work/request.json" \
  "http://127.0.0.1:$relay_port/mailbox-request" | wc -c), python3 $(curl -s -X POST \
  --data-binary @"$work/request.json" "http://127.0.0.1:$peer_port/mailbox-request" | wc -c)"

run() {
  wrk_latency_figures -t4 -c32 -d"$duration" --latency --timeout 10s -s "$work/post.lua" \
    "http://127.0.0.1:$1/mailbox-request"
}

ratios=()
for round in $(seq 1 "$rounds"); do
  read -r relay_rate relay_bad relay_p50 relay_p99 <<<"$(run "$relay_port")"
  read -r peer_rate peer_bad peer_p50 peer_p99 <<<"$(run "$peer_port")"
  ratio=$(python3 -c "print('%.2f' % ($relay_rate / $peer_rate))")
  ratios+=("$ratio")
  echo "round $round: relay $relay_rate POSTs/s p50 $relay_p50 p99 $relay_p99 (non-2xx $relay_bad)," \
    "python3 $peer_rate POSTs/s p50 $peer_p50 p99 $peer_p99 (non-2xx $peer_bad), ratio $ratio," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "median ratio relay / python3: $(median "${ratios[@]}")"
show_critical_lines "$work/relay.err" "the relay's critical lines (503 at the thread limit among them):" counted
