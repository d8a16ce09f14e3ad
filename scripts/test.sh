#!/usr/bin/env bash
# make test: bootstrap, a sanitized build, the unit tests, a short run of each fuzz
# target, then the API and socket tests against real servers and a real store (on
# PostgreSQL; the store-dependent ones on SQLite as well).
# Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh
echo "test: building with AddressSanitizer and UndefinedBehaviorSanitizer"
build_server asan -DCMAKE_BUILD_TYPE=Debug -DVOKT_SANITIZE=ON

export VOKT_STORE_BIN="$root/.tools/bin/vokt-store"
export VOKT_SERVER_BIN="$root/out/asan/vokt"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "test: unit tests"
ctest --test-dir out/asan --output-on-failure -j2

echo "test: fuzz targets, a few seconds each"
scripts/fuzz.sh 3

backend=${VOKT_STORE_BACKEND:-postgresql}
echo "test: API tests (the embedded store on $backend)"
.venv/bin/python -m pytest -q -p no:cacheprovider tests/api "$@"

# The tests of what depends on the store itself, on the other backend too. A run
# given its own arguments runs only those (VOKT_STORE_BACKEND picks the backend).
if (($# == 0)); then
  other=sqlite
  [[ $backend == sqlite ]] && other=postgresql
  echo "test: the store-dependent API tests on $other"
  VOKT_STORE_BACKEND=$other .venv/bin/python -m pytest -q -p no:cacheprovider tests/api -m store
fi
