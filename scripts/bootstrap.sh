#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  zlib1g-dev libxerces-c-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libicu-dev icu-devtools libssl-dev openssl libboost-dev libboost-regex-dev
  curl python3 locales util-linux clang-format clang-tidy libxml2-utils strace
  libclang-rt-dev
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
