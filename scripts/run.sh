#!/usr/bin/env bash
# make run: builds the server, makes sure it has token secrets and a store, and
# serves on PORT (default 8080). With MONGO_URI unset and nothing answering on
# 127.0.0.1:27017, the embedded store is started (data in .store/, kept between
# runs) and stopped again when the server ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh
echo "run: building the server"
# Only the server itself: the unit tests and the benchmark floors are not needed to run.
build_server release -DCMAKE_BUILD_TYPE=Release -- vokt
build_client

# Token secrets: the server has none of its own (scripts/lib.sh).
ensure_secrets server/.env run

store_pid=
cleanup() {
  if [[ -n "$store_pid" ]]; then
    kill "$store_pid" 2>/dev/null || true
    wait "$store_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
# Ctrl-C and a stop reach the server too (it runs in the foreground); the script
# waits for it to end, then the exit trap stops the store.
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "${MONGO_URI:-}" ]] && ! port_answers 127.0.0.1 27017; then
  mkdir -p .store/data
  echo "run: starting the embedded store on 127.0.0.1:27017 (data in .store/data)"
  .tools/bin/vokt-store -listen 127.0.0.1:27017 -dir .store/data -log-level warn \
    >>.store/store.log 2>&1 &
  store_pid=$!
  if ! wait_for_port 127.0.0.1 27017 30; then
    echo "run: the embedded store did not start; see .store/store.log" >&2
    exit 1
  fi
fi

mkdir -p data
cd server
# In the foreground, so that Ctrl-C reaches the server itself; the store is stopped
# by the exit trap once the server has ended. A server ended by Ctrl-C or a stop
# signal has done what was asked: that is not a failure.
trap 'echo; echo "run: stopping the server${store_pid:+ and the store}"' INT TERM
status=0
../out/release/vokt || status=$?
case $status in 130 | 143) status=0 ;; esac
exit "$status"
