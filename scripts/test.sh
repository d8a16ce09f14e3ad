#!/usr/bin/env bash
# make test: bootstrap, a sanitized build and the web client's build, the unit tests
# (server and client), a short run of each fuzz target, then the API and socket
# tests against real servers and a real store, and the browser journeys against the
# real client. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh
echo "test: building with AddressSanitizer and UndefinedBehaviorSanitizer"
build_server asan -DCMAKE_BUILD_TYPE=Debug -DVOKT_SANITIZE=ON
build_client

export VOKT_STORE_BIN="$root/.tools/bin/vokt-store"
export VOKT_SERVER_BIN="$root/out/asan/vokt"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "test: unit tests"
ctest --test-dir out/asan --output-on-failure -j2
(cd web && npm test --silent)

echo "test: fuzz targets, a few seconds each"
scripts/fuzz.sh 3

echo "test: API tests"
.venv/bin/python -m pytest -q -p no:cacheprovider tests/api "$@"

if (($# == 0)); then
  echo "test: browser journeys"
  .venv/bin/python -m pytest -q -p no:cacheprovider tests/e2e
fi
