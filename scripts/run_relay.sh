#!/usr/bin/env bash
# Installs what is missing, builds the relay and runs it in the foreground until Ctrl-C.
# Where no relay configuration exists, a working default is written first: the storage directory
# ("StoragePath") in /var/opt/QRNRelay/qrnrelay.config and the masthead location
# ("QRNClientActionMastheadPath") in /var/opt/QRNRelay/qrnrelay.env; a missing server root
# ("ServerRootPath", /var/opt/QRNRelay/wwwrootqrn) is made with a small index.html. A relay starts only
# under a deployment masthead that verifies: where none is at the masthead location, a test deployment's
# masthead is signed there under the build's test roots (a build made with the built-in certificates of a
# real deployment needs that deployment's masthead instead). Existing files are kept as they are; a
# QRNClientActionMastheadPath already in the environment wins over the file.
# BUILD_DIR chooses the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

build=${BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target QRNRelay --parallel "$(nproc)"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

storage=/var/opt/QRNRelay
config=$storage/qrnrelay.config
environment=$storage/qrnrelay.env
"${sudo[@]}" mkdir -p "$storage"
if [ ! -e "$config" ]; then
  printf '[Software\\Kelvar\\Razedaredu Riraro\\GlobalOptions]\nStoragePath = %s\n' "$storage" |
    "${sudo[@]}" tee "$config" >/dev/null
  echo "Wrote the default configuration $config"
fi
if [ ! -e "$environment" ]; then
  printf 'QRNClientActionMastheadPath=%s\n' "$storage/ActionSite.avdm" | "${sudo[@]}" tee "$environment" >/dev/null
  echo "Wrote the default masthead location $environment"
fi
# The files the relay serves ("ServerRootPath"); without the folder every request is answered 404.
serverroot=$storage/wwwrootqrn
if [ ! -e "$serverroot" ]; then
  "${sudo[@]}" mkdir -p "$serverroot"
  printf '<!DOCTYPE html>\n<title>QRNRelay</title>\n<p>QRNRelay serves the files below %s.</p>\n' \
    "$serverroot" | "${sudo[@]}" tee "$serverroot/index.html" >/dev/null
  echo "Made the server root $serverroot with index.html"
fi
masthead=${QRNClientActionMastheadPath:-$(sed -n 's/^QRNClientActionMastheadPath=//p' "$environment" | tail -n 1)}
if [ ! -e "$masthead" ]; then
  deployment=$build/masthead-test-deployment
  if [ ! -f "$deployment/registrar.key" ]; then
    echo "No deployment masthead at $masthead, and this build trusts no test deployment: put the deployment's" \
      "masthead there." >&2
    exit 1
  fi
  work=$(mktemp -d)
  cp "$deployment/registrar.pem" "$deployment/registrar.key" "$work/"
  sh scripts/masthead-certificates.sh issue "$work" registrar owner \
    '/CN=Test Deployment Owner/O=QRN Test/name=Server:root.example' 2048 "" 7300
  printf '%s\r\n' 'x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite' \
    'x-vendik-site-name: ActionSite' 'x-vendik-site-serial-number: 1' \
    'Content-Type: multipart/related; type="Application/x-Vendik-Site-Masthead"; boundary="PARTS"' '' \
    '--PARTS' 'Content-Type: text/plain' '' 'The test deployment of this build.' '--PARTS--' >"$work/content.txt"
  openssl smime -sign -md sha256 -in "$work/content.txt" -signer "$work/owner.pem" -inkey "$work/owner.key" \
    -certfile "$work/registrar.pem" -out "$work/ActionSite.avdm"
  "${sudo[@]}" mkdir -p "$(dirname "$masthead")"
  "${sudo[@]}" cp "$work/ActionSite.avdm" "$masthead"
  rm -rf "$work"
  echo "Signed a test deployment masthead into $masthead (for testing only)"
fi

echo "Running QRNRelay in the foreground; Ctrl-C stops it. Try: curl http://127.0.0.1:52311/index.html"
echo "The log is /var/log/QRNRelay.log; watch it with: tail -f /var/log/QRNRelay.log"
exec "${sudo[@]}" env QRNClientActionMastheadPath="$masthead" "$build/QRNRelay" -noservice
