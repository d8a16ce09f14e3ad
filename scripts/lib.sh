# Shared pieces of the run, test and bench scripts.

# Whether something accepts TCP connections on host:port.
port_answers() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to $3 seconds for host:port to accept connections.
wait_for_port() {
  local host=$1 port=$2 limit=${3:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    port_answers "$host" "$port" && return 0
    sleep 0.1
  done
  return 1
}

# Configures and builds the server in out/<name> with the given CMake options.
build_server() {
  local dir=$1
  shift
  cmake -S server -B "out/$dir" -G Ninja "$@" >/dev/null
  ninja -C "out/$dir" >/dev/null
}
