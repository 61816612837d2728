#!/usr/bin/env bash
# Installs what is missing, builds the relay and runs it in the foreground until Ctrl-C.
# Where no relay configuration exists, a working default is written first: the storage directory
# ("StoragePath") in /var/opt/QRNRelay/qrnrelay.config and the masthead location
# ("QRNClientActionMastheadPath") in /var/opt/QRNRelay/qrnrelay.env. Existing files are kept as they are;
# a QRNClientActionMastheadPath already in the environment wins over the file.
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
masthead=${QRNClientActionMastheadPath:-$(sed -n 's/^QRNClientActionMastheadPath=//p' "$environment" | tail -n 1)}

echo "Running QRNRelay in the foreground (log: /var/log/QRNRelay.log); Ctrl-C stops it."
exec "${sudo[@]}" env QRNClientActionMastheadPath="$masthead" "$build/QRNRelay" -noservice
