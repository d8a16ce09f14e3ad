#!/usr/bin/env bash
# make bench: an optimised build, a store and a server of its own, nginx answering
# the same bytes as the floor, and wrk load against both; prints the ratios. Then
# what a first visit to the web client loads and the web client's board, in Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/bootstrap.sh --bench
echo "bench: building the optimised server"
build_server release -DCMAKE_BUILD_TYPE=Release

# The reference peers (bench/peers_bench.py), when their folder is there: built with
# the Go toolchain into .tools/peers whenever their sources are newer.
peers=${VOKT_PEERS:-$root/../shared/peers}
if [[ -d "$peers/go" ]]; then
  export VOKT_PEERS
  VOKT_PEERS=$(cd "$peers" && pwd)
  if ! command -v go >/dev/null 2>&1 && [[ -x /usr/local/go/bin/go ]]; then
    export PATH="/usr/local/go/bin:$PATH"
  fi
  out=.tools/peers
  if [[ ! -x $out/fanout || -n "$(find "$VOKT_PEERS/go" -newer "$out/fanout" -type f 2>/dev/null)" ]]; then
    echo "bench: building the reference peers of $VOKT_PEERS"
    mkdir -p "$out"
    (cd "$VOKT_PEERS/go" && GOFLAGS=-buildvcs=false go build -o "$root/$out/peer" . &&
      GOFLAGS=-buildvcs=false go build -o "$root/$out/fanout" ./cmd/fanout)
  fi
fi

# The client scenario drives the real web client in Chromium.
build_client
exec .venv/bin/python bench/run.py "$@"
