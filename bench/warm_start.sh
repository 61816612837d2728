#!/usr/bin/env bash
# The relay's warm start: from the start of its process to the first successful curl of its port, the median
# of ten starts with configured credentials and of ten with the server's stored generated pair; then the
# median time from SIGTERM to the end of the process, just after the first answer and when idle. Runs the
# built binary in the end-to-end scenarios' private namespace (as root).
#   bench/warm_start.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-ci}
export QRN_RELAY_BINARY="$build/QRNRelay" QRN_SOURCE_DIR="$here"
export QRN_MASTHEAD_TEST_DEPLOYMENT="${QRN_MASTHEAD_TEST_DEPLOYMENT:-$build/masthead-test-deployment}"
exec python3 "$here/tests/e2e/run.py" startup_bench.WarmStart
