#!/usr/bin/env bash
# make test: bootstrap, a sanitized build and the web client's build, then the test
# suites: the unit tests (server and client), a short run of each fuzz target, and
# pytest over its folders (the API and socket tests against real servers and a real
# store, the tests of these scripts, the browser journeys against the real client).
# The store is the embedded one on PostgreSQL (VOKT_STORE_BACKEND chooses); without
# arguments the store-dependent API tests run on the other backend, SQLite, as well.
# Exits non-zero when any test fails.
#
# The arguments are pytest's, and they choose what runs: with none, every suite;
# with some, pytest alone, with them. When they name no test path (only options such
# as -k or -x), pytest looks in every one of its folders:
#   scripts/test.sh                                        everything
#   scripts/test.sh tests/api/test_accounts.py             that module
#   scripts/test.sh tests/api/test_accounts.py -k refresh  its tests named so
#   scripts/test.sh -k refresh                             such tests of every folder
# With VOKT_TEST_PLAN=1 the commands are printed, one a line, instead of run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

# Where pytest looks when the arguments name no test path.
pytest_dirs=(tests/api tests/scripts tests/e2e)

# pytest's options whose value is the next argument, which may look like a path.
valued_options=(-k -m -p -o -c -W --deselect --ignore --ignore-glob --rootdir --confcutdir
  --basetemp --junitxml --junit-xml --log-file --import-mode --maxfail --durations --tb)

takes_a_value() {
  local option
  for option in "${valued_options[@]}"; do [[ $1 == "$option" ]] && return 0; done
  return 1
}

# Whether the arguments name a test path: a file or folder (a node id such as
# tests/api/test_x.py::test_y by its file) that is no option's value.
names_a_path() {
  local previous="" arg
  for arg in "$@"; do
    if [[ $arg != -* && -e ${arg%%::*} ]] && ! takes_a_value "$previous"; then
      return 0
    fi
    previous=$arg
  done
  return 1
}

plan=${VOKT_TEST_PLAN:-}
# Runs a command, or prints it in plan mode.
step() {
  if [[ -n $plan ]]; then
    local out="" word
    for word in "$@"; do out+="${out:+ }$(printf '%q' "$word")"; done
    echo "$out"
  else
    "$@"
  fi
}
say() {
  [[ -n $plan ]] || echo "test: $*"
}

pytest_args=("$@")
if ! names_a_path "$@"; then pytest_args+=("${pytest_dirs[@]}"); fi

step scripts/bootstrap.sh
say "building with AddressSanitizer and UndefinedBehaviorSanitizer"
step build_server asan -DCMAKE_BUILD_TYPE=Debug -DVOKT_SANITIZE=ON
step build_client

export VOKT_STORE_BIN="$root/.tools/bin/vokt-store"
export VOKT_SERVER_BIN="$root/out/asan/vokt"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The suites other than pytest run only when no arguments choose.
if (($# == 0)); then
  say "unit tests"
  step ctest --test-dir out/asan --output-on-failure -j2
  step npm --prefix web test --silent

  say "fuzz targets, a few seconds each"
  step scripts/fuzz.sh 3

  # The API tests of what depends on the store itself (marked "store"), on the
  # backend that the run below does not use.
  other=sqlite
  [[ ${VOKT_STORE_BACKEND:-postgresql} == sqlite ]] && other=postgresql
  say "the store-dependent API tests on $other"
  step env VOKT_STORE_BACKEND=$other .venv/bin/python -m pytest -q -p no:cacheprovider tests/api -m store
fi

say "pytest (the store on ${VOKT_STORE_BACKEND:-postgresql}): ${pytest_args[*]}"
step .venv/bin/python -m pytest -q -p no:cacheprovider "${pytest_args[@]}"
