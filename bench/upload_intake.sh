#!/usr/bin/env bash
# Uploads on loopback: a file of SIZE bytes (default 256 MiB) posted in 131072-byte chunks over one
# kept-alive connection (bench/tools/upload_client.py) to the relay's "PostFile" endpoint
# (bench_upload_serve, Release), which appends each chunk to the upload's temporary file and, at the last
# chunk, digests the whole file against the SHA-1 announced; and to nginx (one worker), which stores each
# body in a file of its own (client_body_in_file_only on) and answers 200. Both write to the same tmpfs
# (/dev/shm, or $UPLOAD_TMPFS). nginx's "return 200" alone would answer before reading the body: the mirror
# module reads the body first (into its file), then the static module's refusal becomes the 200.
# ROUNDS (default 5) rounds, the files of a run removed before the next, the two taking turns at going first. Prints the seconds and MB/s of each
# run, the ratio of the rates (relay / nginx) of each round with the load average, and the median ratio.
# Installs nginx-light when missing. Builds bench_upload_serve (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/nginx_common.sh
install_missing nginx-light
build_bench_tool bench_upload_serve qrn_crypto_links
server="$build/bench/bench_upload_serve"
export QRN_BENCH_CRYPTO_DIR="$build/cryptolib"

size=${SIZE:-268435456}
chunk=131072
rounds=${ROUNDS:-5}

make_tmpfs "${UPLOAD_TMPFS:-/dev/shm}" upload-bench
head -c "$size" /dev/urandom >"$tmpfs/upload.bin"
sha1=$(sha1sum "$tmpfs/upload.bin" | cut -c1-40)
echo "upload: $size bytes in $chunk-byte chunks, sha1 $sha1"

make_root
relay_port=$(free_port)
nginx_port=$(free_port)
"$server" "$relay_port" "$tmpfs/relay" 2>"$work/relay.err" &
pids+=($!)
{
  nginx_main 1 1024 nginx.pid error.log
  nginx_storing_bodies "$tmpfs/nginx" "$nginx_port" "$chunk" "  client_max_body_size 0;"
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"

answers() { curl -s -o /dev/null -H 'Expect:' --data-binary x "http://127.0.0.1:$1/PostFile?range=0,0,1"; }
for port in "$relay_port" "$nginx_port"; do
  if ! wait_until answers "$port"; then
    echo "port $port does not answer" >&2
    cat "$work/relay.err" "$work/nginx/logs/error.log" >&2
    exit 1
  fi
done
find "$tmpfs/nginx" -type f -delete

held="$tmpfs/relay/var/opt/QRNRelay/UploadManagerData/BufferDir/Temp/_$sha1"
clear_files() {
  rm -f "$held"
  find "$tmpfs/nginx" -type f -delete
}
client() { python3 bench/tools/upload_client.py "$1" /PostFile "$tmpfs/upload.bin" "$chunk" "${@:2}"; }
rate() { python3 -c "import sys; print('%.0f' % ($size / 1e6 / float(sys.argv[1])))" "$1"; }

run_relay() {
  clear_files
  relay=$(client "$relay_port" --relay)
  if [ "$(sha1sum "$held" | cut -c1-40)" != "$sha1" ]; then
    echo "the relay does not hold the upload whole" >&2
    exit 1
  fi
}
run_nginx() {
  clear_files
  peer=$(client "$nginx_port")
  stored_nginx=$(find "$tmpfs/nginx" -type f | wc -l)
}

ratios=()
for round in $(seq 1 "$rounds"); do
  # Each goes first in every other round: whatever the one before leaves behind (freed pages, a busy
  # core) falls on both alike.
  if [ $((round % 2)) -eq 1 ]; then
    run_relay
    run_nginx
  else
    run_nginx
    run_relay
  fi
  ratio=$(python3 -c "print('%.2f' % ($peer / $relay))")
  ratios+=("$ratio")
  echo "round $round: relay ${relay} s ($(rate "$relay") MB/s, verified), nginx ${peer} s ($(rate "$peer") MB/s," \
    "$stored_nginx files), ratio $ratio, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
clear_files
echo "median ratio relay / nginx: $(median "${ratios[@]}")"
show_critical_lines "$work/relay.err"
