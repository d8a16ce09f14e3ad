#!/usr/bin/env bash
# make run: builds the server, makes sure it has token secrets and a store, and
# serves on PORT (default 8080). With MONGO_URI unset and nothing answering on
# 127.0.0.1:27017, the embedded store is started and stopped again when the server
# ends: FerretDB on a private PostgreSQL cluster in .store/postgresql, or with
# VOKT_STORE_BACKEND=sqlite on SQLite files in .store/data; the data is kept
# between runs.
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
  backend=${VOKT_STORE_BACKEND:-postgresql}
  case $backend in
    postgresql) store_dir=.store where=.store/postgresql ;;
    sqlite) store_dir=.store/data where=.store/data ;;
    *)
      echo "run: VOKT_STORE_BACKEND is postgresql or sqlite, not $backend" >&2
      exit 1
      ;;
  esac
  if [[ $backend == postgresql && ! -d .store/postgresql ]] && compgen -G ".store/data/*.sqlite" >/dev/null; then
    echo "run: note: the data of earlier runs is in .store/data on SQLite; the store now starts"
    echo "run:   empty on PostgreSQL. Copy it over (README, \"Moving data\") or keep SQLite"
    echo "run:   with VOKT_STORE_BACKEND=sqlite."
  fi
  mkdir -p "$store_dir"
  echo "run: starting the embedded store on 127.0.0.1:27017 ($backend, data in $where)"
  # In a session of its own, so that a Ctrl-C of the terminal reaches only the
  # server: the exit trap stops the store once the server has ended.
  setsid .tools/bin/vokt-store -listen 127.0.0.1:27017 -dir "$store_dir" -backend "$backend" \
    -log-level warn >>.store/store.log 2>&1 &
  store_pid=$!
  if ! wait_for_port 127.0.0.1 27017 60 "$store_pid"; then
    echo "run: the embedded store did not start; see .store/store.log" >&2
    exit 1
  fi
fi

mkdir -p data
cd server
# The driver keeps its counters in the process rather than in /dev/shm/mongoc-<pid>,
# which nothing here reads and which a server that ends abruptly would leave behind.
export MONGOC_DISABLE_SHM=1
# In the foreground, so that Ctrl-C reaches the server itself; the store is stopped
# by the exit trap once the server has ended. A server ended by Ctrl-C or a stop
# signal has done what was asked: that is not a failure.
trap 'echo; echo "run: stopping the server${store_pid:+ and the store}"' INT TERM
status=0
../out/release/vokt || status=$?
case $status in 130 | 143) status=0 ;; esac
exit "$status"
