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
