#!/usr/bin/env bash
# A 1 GiB download from nginx on loopback through the relay downloader (bench_download_fetch: the parent's
# download mirror path, the progress file written and its SHA-1 computed while the bytes arrive, the file
# flushed to disk at its end) against what the same needs with the usual tools: curl -o of the same URL, then
# sha1sum of the file. ROUNDS (default 5) rounds of both back to back, each into a fresh file; prints the
# seconds of each and the ratio (curl + sha1sum / ours, so above 1 is faster) of each round and their median
# (at least 1.3 wanted). Both digests are checked against the file's own. The files go below TMPDIR (or
# /tmp): a disk, so ours pays its flush there. Installs nginx-light when missing; builds
# bench_download_fetch (Release, no sanitizers) in ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light
build_bench_tool bench_download_fetch qrn_crypto_links
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"
tool="$build/bench/bench_download_fetch"

make_root
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/file.bin"
sha1=$(sha1sum "$work/file.bin" | cut -d' ' -f1)
size=$(stat -c %s "$work/file.bin")
mkdir -p "$work/root/kvmirror/downloads/sha1"
mv "$work/file.bin" "$work/root/kvmirror/downloads/sha1/$sha1"
chmod -R a+rX "$work/root"

port=$(free_port)
{
  nginx_main 1 64 nginx.pid error.log
  cat <<CONF
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/root;
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"
url="http://127.0.0.1:$port/kvmirror/downloads/sha1/$sha1"
wait_for_url "$url" -r 0-0

mkdir -p "$work/sys/var/opt/QRNRelay" "$work/sys/var/opt/QRNClient" "$work/storage"
: >"$work/sys/var/opt/QRNRelay/qrnrelay.config"

rounds=${ROUNDS:-5}
ratios=()
printf '%-6s %10s %10s %10s\n' round curl_s sha1sum_s ours_s
for round in $(seq 1 "$rounds"); do
  rm -f "$work/curl.bin" "$work/ours.bin"
  start=$(date +%s.%N)
  curl -s -o "$work/curl.bin" "$url"
  mid=$(date +%s.%N)
  theirs=$(sha1sum "$work/curl.bin" | cut -d' ' -f1)
  end=$(date +%s.%N)
  [ "$theirs" = "$sha1" ] || { echo "curl's file has digest $theirs" >&2; exit 1; }
  rm -f "$work/curl.bin"
  read -r ours_s digest < <("$tool" "$work/sys" "$work/storage" "http://127.0.0.1:$port" "$sha1" "$size" \
    "$work/ours.bin")
  [ "$digest" = "$sha1" ] || { echo "ours reported digest $digest" >&2; exit 1; }
  [ "$(sha1sum "$work/ours.bin" | cut -d' ' -f1)" = "$sha1" ] || { echo "ours wrote another file" >&2; exit 1; }
  curl_s=$(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$start" "$mid")
  sum_s=$(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$mid" "$end")
  printf '%-6s %10s %10s %10.3f\n' "$round" "$curl_s" "$sum_s" "$ours_s"
  ratios+=("$(python3 -c 'import sys; print((float(sys.argv[1]) + float(sys.argv[2])) / float(sys.argv[3]))' \
    "$curl_s" "$sum_s" "$ours_s")")
done
print_ratios "${ratios[@]}"
