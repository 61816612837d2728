#!/usr/bin/env bash
# Download requests POSTed on loopback: the relay's "DownloadRequest" endpoint (bench_download_request_serve,
# Release) reads each body as a list of targets, decides each over its download state and cache and answers
# a status line per target; the peer is a python3 ThreadingHTTPServer (HTTP/1.1, kept alive) that reads the
# same body, splits each line into its fields, looks the SHA-1 up in a set of the cached digests and answers
# the same lines. The body is 100 dynamic targets, 50 of them cached (and recorded), 50 missing. Both are
# driven by wrk -t4 -c32 -d15s with a Lua POST script, in ROUNDS (default 3) rounds; prints POSTs/s of each
# run, the ratio (relay / python3) of each round with the load average, and the median ratio.
# Installs wrk when missing. Builds bench_download_request_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh
install_missing wrk
build_bench_tool bench_download_request_serve qrn_crypto_links
server="$build/bench/bench_download_request_serve"
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"

duration=${DURATION:-15s}
rounds=${ROUNDS:-3}

# The body, and the digests the cache holds ("file 0" to "file 49").
python3 - "$work/body.txt" "$work/cached.txt" <<'PY'
import hashlib, sys
def line(n):
    text = b"file %d" % n
    return "aid=1,index=null,sha1=%s,size=%d,url=http%%3a%%2f%%2ffiles%%2f%d" % (
        hashlib.sha1(text).hexdigest(), len(text), n)
body = "0\n" + "".join(line(n) + "\n" for n in list(range(50)) + list(range(1000, 1050)))
open(sys.argv[1], "w").write(body)
open(sys.argv[2], "w").write("".join(hashlib.sha1(b"file %d" % n).hexdigest() + "\n" for n in range(50)))
PY

write_python_peer <<'PY'
CACHED = set(open(sys.argv[2]).read().split())


def answer_post(body, headers):
    lines = body.decode().splitlines()
    out = ["0"]
    for text in lines[1:]:
        if not text:
            continue
        fields = [f.split("=", 1) for f in text.split(",")]
        aid, index, (algorithm, digest) = fields[0][1], fields[1][1], fields[2]
        status = "Available" if digest in CACHED else "InProcess"
        hash_field = "hash=null" if digest == "null" else "%s=%s" % (algorithm, digest)
        out.append("aid=%s,index=%s,%s,status=%s" % (aid, index, hash_field, status))
    return "text/plain; charset=UTF-8", ("\n".join(out) + "\n").encode()
PY

write_post_script "$work/body.txt"

relay_port=$(free_port)
peer_port=$(free_port)
mkdir -p "$work/relay"
"$server" "$relay_port" "$work/relay" 50 2>"$work/relay.err" &
pids+=($!)
python3 "$work/peer.py" "$peer_port" "$work/cached.txt" 2>"$work/peer.err" &
pids+=($!)

answer() {
  curl -s -X POST -H 'Expect:' --data-binary @"$work/body.txt" "http://127.0.0.1:$1/DownloadRequest" || true
}
answers() { [ -n "$(answer "$1")" ]; }
wait_for_each answers answer "$relay_port" "$peer_port" -- "$work/relay.err" "$work/peer.err"
# Both answer the same bytes, or the comparison means nothing.
if [ "$(answer "$relay_port" | md5sum)" != "$(answer "$peer_port" | md5sum)" ]; then
  echo "the answers differ" >&2
  diff <(answer "$relay_port") <(answer "$peer_port") | head -5 >&2
  exit 1
fi
echo "body: $(wc -c <"$work/body.txt") bytes, 100 targets (50 cached); answers identical"

run() { wrk_figures -t4 -c32 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$1/DownloadRequest"; }

post_rounds "$relay_port" "$peer_port" python3
show_critical_lines "$work/relay.err"
