#!/usr/bin/env bash
# make fuzz-api: schemathesis against the sanitized server for longer than the run
# in make test: each of its three runs for FUZZ_API_SECONDS (default 600), fuzzing
# and stateful scenarios repeating until then, with 200 cases per operation and
# phase. The runs, their settings and their exceptions: tests/api/test_api_fuzz.py
# and tests/api/api_fuzz/. VOKT_FUZZ_API_SEED repeats a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh
build_server asan -DCMAKE_BUILD_TYPE=Debug -DVOKT_SANITIZE=ON

export VOKT_STORE_BIN="$root/.tools/bin/vokt-store"
export VOKT_SERVER_BIN="$root/out/asan/vokt"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export VOKT_FUZZ_API_SECONDS="${1:-600}"
export VOKT_FUZZ_API_EXAMPLES="${VOKT_FUZZ_API_EXAMPLES:-200}"

echo "fuzz-api: schemathesis, ${VOKT_FUZZ_API_SECONDS} s per run"
.venv/bin/python -m pytest -q -p no:cacheprovider -s tests/api/test_api_fuzz.py
