#!/usr/bin/env bash
# make bench: an optimised build, a store and a server of its own, nginx answering
# the same bytes as the floor, and wrk load against both; prints the ratios. Then
# the web client's board in Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh --bench
echo "bench: building the optimised server"
build_server release -DCMAKE_BUILD_TYPE=Release
# The client scenario drives the real web client in Chromium.
build_client
exec .venv/bin/python bench/run.py "$@"
