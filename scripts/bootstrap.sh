#!/usr/bin/env bash
# Installs what building, running and testing the server and the web client need,
# and nothing twice: Debian packages (through apt-get when run as root, otherwise it
# prints the command to run), the Python environment of the API tests and browser
# journeys, the web client's packages (npm ci from web/package-lock.json), and the
# embedded store binary with the user its PostgreSQL cluster runs as.
#
#   scripts/bootstrap.sh           build, run and test needs (clang and its
#                                  libFuzzer runtime for the fuzz targets, Chromium
#                                  for the browser journeys, the broker and the load
#                                  balancer of several processes included)
#   scripts/bootstrap.sh --bench   also the benchmark tools (wrk)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

packages=(
  g++ cmake ninja-build pkg-config make
  libboost-dev libmongoc-dev libbson-dev libsimdjson-dev libfmt-dev libpugixml-dev
  libssl-dev libcrypt-dev libgtest-dev libhiredis-dev
  python3 python3-venv python3-yaml
  clang libclang-rt-14-dev
  chromium
  postgresql
  redis-server nginx-light
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "bootstrap: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # The broker and nginx run as our own processes (make cluster, the tests, the
    # benchmark): their packages must not start system services.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    rm -f /usr/sbin/policy-rc.d
  else
    echo "bootstrap: missing packages; run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

# The Python environment of the API tests and the browser journeys, remade when
# their requirements change. Playwright drives Debian's Chromium: it never downloads
# a browser of its own.
reqs=(tests/api/requirements.txt tests/e2e/requirements.txt)
stale=0
[[ -x .venv/bin/python && -f .venv/.stamp ]] || stale=1
for req in "${reqs[@]}"; do
  [[ "$req" -nt .venv/.stamp ]] && stale=1
done
if ((stale)); then
  echo "bootstrap: preparing .venv"
  python3 -m venv .venv
  .venv/bin/pip install -q --disable-pip-version-check "${reqs[@]/#/-r}"
  touch .venv/.stamp
fi

# The web client's packages, exactly as locked. Node.js 20.19 or newer builds it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1 ||
  ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "bootstrap: Node.js 20.19 or newer, with npm, is needed to build the web client (web/)" >&2
  exit 1
fi
if [[ ! -f web/node_modules/.package-lock.json || web/package-lock.json -nt web/node_modules/.package-lock.json ]]; then
  echo "bootstrap: installing the web client's packages (npm ci)"
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi

# PostgreSQL refuses to run as root: a store started as root runs its private
# cluster as this unprivileged system user (the store's -run-as).
if [[ $(id -u) -eq 0 ]] && ! id vokt-store >/dev/null 2>&1; then
  echo "bootstrap: adding the system user vokt-store (the embedded store's PostgreSQL runs as it)"
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vokt-store
fi

# The embedded store: FerretDB with its PostgreSQL and SQLite backends, built from the
# pinned module.
store=.tools/bin/vokt-store
if ! command -v go >/dev/null 2>&1 && [[ -x /usr/local/go/bin/go ]]; then
  export PATH="/usr/local/go/bin:$PATH"
fi
if [[ ! -x "$store" || -n "$(find tools/store -newer "$store" -type f 2>/dev/null)" ]]; then
  if ! command -v go >/dev/null 2>&1; then
    echo "bootstrap: the Go toolchain is needed to build the embedded store (tools/store)" >&2
    exit 1
  fi
  echo "bootstrap: building the embedded store"
  mkdir -p .tools/bin
  (cd tools/store && GOFLAGS=-buildvcs=false go build -o "$root/$store" .)
fi
