# Shared pieces of the run, test and bench scripts.

# Whether something accepts TCP connections on host:port.
port_answers() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to $3 seconds for host:port to accept connections; with a process id as
# $4, gives up as soon as that process has ended.
wait_for_port() {
  local host=$1 port=$2 limit=${3:-20} pid=${4:-} i
  for ((i = 0; i < limit * 10; i++)); do
    port_answers "$host" "$port" && return 0
    [[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# Configures and builds the server in out/<name> with the given CMake options; the
# ninja targets to build may follow a "--" (all of them when none are named). The
# configure step is shown only when it fails; the build shows its progress and every
# compiler message.
#   build_server release -DCMAKE_BUILD_TYPE=Release -- vokt
build_server() {
  local dir=$1
  shift
  local options=() targets=()
  while (($#)); do
    if [[ $1 == -- ]]; then
      shift
      targets=("$@")
      break
    fi
    options+=("$1")
    shift
  done
  local log
  log=$(mktemp)
  if ! cmake -S server -B "out/$dir" -G Ninja "${options[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "build: configuring out/$dir failed" >&2
    return 1
  fi
  rm -f "$log"
  if ! ninja -C "out/$dir" "${targets[@]}"; then
    echo "build: compiling out/$dir failed (the compiler's messages are above)" >&2
    return 1
  fi
}

# A digest of everything the web client's build reads: its sources, settings and
# lock file, and the API description its types are made from. The generated API
# types and the installed packages are left out (the lock file stands for those).
client_sources_digest() {
  {
    find web -path web/node_modules -prune -o -path web/.svelte-kit -prune \
      -o -path web/src/lib/api/schema.d.ts -prune -o -type f -print
    [[ -f api/openapi.yaml ]] && echo api/openapi.yaml
  } | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -d' ' -f1
}

# Builds the web client into build/ (type checks included) when its sources changed
# since the last successful build. A failed build leaves no stamp, so the next run
# builds again; build/ without index.html is an error, never a silent placeholder.
build_client() {
  local digest stamp=out/client.sha256
  digest=$(client_sources_digest)
  if [[ -f build/index.html && -f "$stamp" && "$(cat "$stamp")" == "$digest" ]]; then
    echo "build: the web client is up to date"
    return 0
  fi
  echo "build: building the web client into build/"
  rm -f "$stamp"
  if ! (cd web && npm run --silent build); then
    echo "build: the web client failed to build (its messages are above)" >&2
    return 1
  fi
  if [[ ! -f build/index.html ]]; then
    echo "build: the web client's build wrote no build/index.html" >&2
    return 1
  fi
  mkdir -p out
  echo "$digest" >"$stamp"
}

# Token secrets: the server has none of its own. Those that neither the environment
# nor the env file ($1, normally server/.env) has are generated into the file,
# readable by this user only; the line that says so begins with $2.
ensure_secrets() {
  local envfile=$1 who=$2 name
  has_secret() {
    [[ -n "${!1:-}" ]] && return 0
    [[ -f "$envfile" ]] && grep -Eq "^[[:space:]]*(export[[:space:]]+)?$1=.+" "$envfile"
  }
  local new_secrets=()
  for name in JWT_SECRET JWT_REFRESH_SECRET; do
    has_secret "$name" || new_secrets+=("$name")
  done
  if ((${#new_secrets[@]})); then
    (
      umask 077
      touch "$envfile"
      for name in "${new_secrets[@]}"; do
        [[ -s "$envfile" && $(tail -c1 "$envfile" | wc -l) -eq 0 ]] && echo >>"$envfile"
        echo "$name=$(python3 -c 'import secrets; print(secrets.token_hex(32))')" >>"$envfile"
      done
    )
    chmod 600 "$envfile"
    echo "$who: wrote newly generated ${new_secrets[*]} to $envfile (mode 0600)"
  fi
}
