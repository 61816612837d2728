#!/usr/bin/env bash
# The parent requester against curl: COUNT (default 10000) GETs of a 4 KiB file from nginx over TLS on
# loopback, nginx asking for and verifying a client certificate. Ours: bench_parent_get, the URL's authority
# configured as the parent, so the requests share pooled connections and carry the agent's certificate (the
# parent's certificate checked against the agent's CA). curl: one invocation fetching the same COUNT URLs
# from one config file, with the same certificate and its CA as chain. Prints the seconds of both in ROUNDS
# (default 5) rounds and the ratio curl / ours of each and their median (at least 0.8 wanted).
# Installs nginx-light when missing; builds bench_parent_get (Release, no sanitizers) in
# ${BENCH_BUILD_DIR:-build-bench}. OURS_PREFIX runs ours under a tool ("perf record -g").
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx_common.sh

install_missing nginx-light
build_bench_tool bench_parent_get qrn_crypto_links
client="$build/bench/bench_parent_get"
count=${COUNT:-10000}

# The deployment: a root, the client CA under it, the agent's certificate and the parent's under that CA.
pki="$work/pki"
mkdir -p "$pki"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$pki/ca.ext"
printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n' >"$pki/leaf.ext"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$pki/$1.key" 2>/dev/null; }
issue() { # name CN issuer extensions
  openssl req -new -key "$pki/$1.key" -subj "/CN=$2" -out "$pki/$1.csr" 2>/dev/null
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.crt" -CAkey "$pki/$3.key" -CAcreateserial -days 2 \
    -extfile "$4" -out "$pki/$1.crt" 2>/dev/null
}
key root
openssl req -x509 -new -key "$pki/root.key" -subj /CN=Root -days 2 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign -out "$pki/root.crt" 2>/dev/null
key clientca && issue clientca ClientCA root "$pki/ca.ext"
key client && issue client computer clientca "$pki/leaf.ext"
key server && issue server parent clientca "$pki/leaf.ext"
cat "$pki/server.crt" "$pki/clientca.crt" >"$pki/server-chain.crt"
cat "$pki/client.crt" "$pki/clientca.crt" >"$pki/client-chain.crt"

# The relay's settings below a system root of its own, the agent's key storage beside it.
mkdir -p "$work/sys/var/opt/QRNRelay" "$work/sys/var/opt/QRNClient" "$work/client/KeyStorage"
: >"$work/sys/var/opt/QRNRelay/qrnrelay.config"
cp "$pki/client.crt" "$work/client/KeyStorage/__ClientCertificate.crt"
cp "$pki/clientca.crt" "$work/client/KeyStorage/__ClientCACertificate.crt"
cp "$pki/client.key" "$work/client/KeyStorage/__ClientKey.pvk"

make_root 4k.bin 4096
port=$(free_port)
{
  nginx_main 1 64 nginx.pid error.log
  cat <<CONF
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/server-chain.crt;
    ssl_certificate_key $pki/server.key;
    ssl_client_certificate $pki/root.crt;
    ssl_verify_client on;
    ssl_verify_depth 3;
    root $work/root;
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$work/nginx/nginx.conf"
url="https://127.0.0.1:$port/4k.bin"
tls=(--cacert "$pki/root.crt" --cert "$pki/client-chain.crt" --key "$pki/client.key")
wait_for_url "$url" "${tls[@]}"

config="$work/curl.config"
for _ in $(seq 1 "$count"); do
  printf 'url = "%s"\noutput = "/dev/null"\n' "$url"
done >"$config"

# Both clients must take every byte, ours through one pooled connection.
read -r _ bytes pooled < <("$client" "$work/sys" "$work/client" "$build/cryptolib" "$url" 3)
[ "$bytes" = $((3 * 4096)) ] || { echo "the parent requester took $bytes bytes" >&2; exit 1; }
[ "$pooled" = 1 ] || { echo "the parent requester pooled $pooled connections" >&2; exit 1; }

rounds=${ROUNDS:-5}
ratios=()
printf '%-6s %10s %10s\n' round curl_s ours_s
for round in $(seq 1 "$rounds"); do
  start=$(date +%s.%N)
  curl -s "${tls[@]}" -K "$config"
  curl_s=$(python3 -c "import sys; print('%.3f' % ($(date +%s.%N) - $start))")
  # Both timed from outside, process start and set-up included.
  start=$(date +%s.%N)
  read -r _ ours_bytes _ < <(${OURS_PREFIX:-} "$client" "$work/sys" "$work/client" "$build/cryptolib" "$url" "$count")
  ours_s=$(python3 -c "import sys; print('%.3f' % ($(date +%s.%N) - $start))")
  [ "$ours_bytes" = $((count * 4096)) ] || { echo "the parent requester took $ours_bytes bytes" >&2; exit 1; }
  printf '%-6s %10s %10s\n' "$round" "$curl_s" "$ours_s"
  ratios+=("$(ratio "$curl_s" "$ours_s")")
done
print_ratios "${ratios[@]}"
