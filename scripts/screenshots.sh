#!/usr/bin/env bash
# make screenshots: the optimised server and the web client built, then pictures of
# the client's main pages taken in Chromium (bench/screenshots.py) into
# docs/screenshots/. Names of pages as arguments take only those.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh
echo "screenshots: building the optimised server and the web client"
build_server release -DCMAKE_BUILD_TYPE=Release -- vokt
build_client
exec .venv/bin/python bench/screenshots.py "$@"
