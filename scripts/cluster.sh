#!/usr/bin/env bash
# make cluster N=3: the production shape on this machine. Several identical server
# processes behind nginx on one port (PORT, default 8080), sharing one store, one
# broker and one storage folder (data/):
#
#   the store    MONGO_URI, or the embedded store on 127.0.0.1:27017 as `make run`
#                starts it (PostgreSQL, or SQLite with VOKT_STORE_BACKEND=sqlite;
#                data in .store/, kept between runs)
#   the broker   REDIS_URL, or a redis-server of its own on a free loopback port,
#                without persistence (the rooms live only while the set runs)
#   N servers    each on a free port, with REDIS_URL and TRUSTED_PROXIES=127.0.0.1
#   nginx        on PORT, with the configuration deploy/nginx.conf
#
# Logs go to .cluster/logs/. Ctrl-C (or SIGTERM) stops the set in order: nginx first,
# so that nothing new comes in; then the servers, each with its orderly stop; then
# the broker and the store; a part that outlasts its time is killed. A server that
# ends on its own is reported, and nginx sends its work to the others.
#
# For the tests: VOKT_SERVER_BIN names a server binary to use as it is (nothing is
# built), VOKT_CLUSTER_ROOT a tree with server/ (working directory and .env),
# build/ and data/ instead of the repository's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

count=${1:-${N:-3}}
if ! [[ $count =~ ^[0-9]+$ ]] || ((count < 1 || count > 64)); then
  echo "cluster: N must be a number from 1 to 64, not \"$count\"" >&2
  exit 2
fi
port=${PORT:-8080}

if [[ -n "${VOKT_SERVER_BIN:-}" ]]; then
  server_bin=$VOKT_SERVER_BIN
else
  scripts/bootstrap.sh
  echo "cluster: building the server"
  build_server release -DCMAKE_BUILD_TYPE=Release -- vokt
  build_client
  server_bin=$root/out/release/vokt
fi
tree=${VOKT_CLUSTER_ROOT:-$root}
run=$tree/.cluster
mkdir -p "$run/logs" "$run/nginx" "$tree/data"
ensure_secrets "$tree/server/.env" cluster

# Each process in a session of its own, so that Ctrl-C reaches this script alone
# and the stop keeps its order. (The functions give their status with "return 0":
# a bare return in a trap gives the status of the command the trap interrupted,
# and set -e would end the stop there.)
names=() pids=()
start() {
  local name=$1 log=$2
  shift 2
  setsid "$@" >>"$log" 2>&1 </dev/null &
  names+=("$name")
  pids+=($!)
}
pid_of() {
  local i
  for i in "${!names[@]}"; do
    [[ ${names[$i]} == "$1" ]] && echo "${pids[$i]}" && return 0
  done
  return 0
}

stopping=0
stop_one() {
  local pid
  pid=$(pid_of "$1")
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
}
# A process that has ended, or has ended and is not yet reaped.
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}
# Waits up to $2 seconds for a process of the set to end (by polling, which needs
# nothing from the shell's own child bookkeeping), then kills it: a stop never hangs.
wait_one() {
  local pid i
  pid=$(pid_of "$1")
  [[ -n $pid ]] || return 0
  for ((i = 0; i < $2 * 10; i++)); do
    ended "$pid" && break
    sleep 0.1
  done
  if ! ended "$pid"; then
    echo "cluster: $1 did not stop within $2 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  return 0
}
stop_all() {
  ((stopping)) && return 0
  stopping=1
  local i
  echo "cluster: stopping nginx"
  stop_one nginx
  wait_one nginx 10
  echo "cluster: stopping the servers"
  # Each finishes its requests in flight (up to 10 s), then its sockets and rooms.
  for ((i = 1; i <= count; i++)); do stop_one "server $i"; done
  for ((i = 1; i <= count; i++)); do wait_one "server $i" 30; done
  if [[ -n $(pid_of broker) ]]; then
    echo "cluster: stopping the broker"
    stop_one broker
    wait_one broker 10
  fi
  if [[ -n $(pid_of store) ]]; then
    echo "cluster: stopping the store"
    stop_one store
    wait_one store 60
  fi
  echo "cluster: stopped"
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

store_uri=${MONGO_URI:-}
if [[ -z $store_uri ]] && ! port_answers 127.0.0.1 27017; then
  backend=${VOKT_STORE_BACKEND:-postgresql}
  case $backend in
    postgresql) store_dir=.store where=.store/postgresql ;;
    sqlite) store_dir=.store/data where=.store/data ;;
    *)
      echo "cluster: VOKT_STORE_BACKEND is postgresql or sqlite, not $backend" >&2
      exit 1
      ;;
  esac
  mkdir -p "$store_dir"
  echo "cluster: starting the embedded store on 127.0.0.1:27017 ($backend, data in $where)"
  start store .store/store.log .tools/bin/vokt-store -listen 127.0.0.1:27017 -dir "$store_dir" \
    -backend "$backend" -log-level warn
  if ! wait_for_port 127.0.0.1 27017 60 "$(pid_of store)"; then
    echo "cluster: the embedded store did not start; see .store/store.log" >&2
    exit 1
  fi
fi

redis_url=${REDIS_URL:-}
if [[ -z $redis_url ]]; then
  redis_port=$(free_port)
  mkdir -p "$run/redis"
  echo "cluster: starting the broker (redis-server) on 127.0.0.1:$redis_port"
  # A subscriber may fall behind by a few large whiteboard frames before the broker
  # drops it (it then syncs again).
  start broker "$run/logs/redis.log" redis-server --port "$redis_port" --bind 127.0.0.1 \
    --save "" --appendonly no --dir "$run/redis" \
    --client-output-buffer-limit "pubsub 256mb 64mb 60"
  if ! wait_for_port 127.0.0.1 "$redis_port" 20; then
    echo "cluster: the broker did not start; see $run/logs/redis.log" >&2
    exit 1
  fi
  redis_url=redis://127.0.0.1:$redis_port/0
fi

# The driver keeps its counters in each process rather than in /dev/shm/mongoc-<pid>,
# which nothing here reads and which a server that ends abruptly would leave behind.
export MONGOC_DISABLE_SHM=1
upstreams=""
for ((i = 1; i <= count; i++)); do
  p=$(free_port)
  upstreams+="server 127.0.0.1:$p max_fails=1 fail_timeout=5s;"$'\n    '
  echo "cluster: starting server $i on port $p (log in $run/logs/server-$i.log)"
  start "server $i" "$run/logs/server-$i.log" env -C "$tree/server" PORT="$p" \
    REDIS_URL="$redis_url" TRUSTED_PROXIES=127.0.0.1 ${store_uri:+MONGO_URI="$store_uri"} \
    "$server_bin"
  if ! wait_for_port 127.0.0.1 "$p" 60; then
    echo "cluster: server $i did not start; see $run/logs/server-$i.log" >&2
    exit 1
  fi
done

{
  cat <<EOF
worker_processes 2;
worker_rlimit_nofile 65536;
daemon off;
pid $run/nginx.pid;
error_log $run/logs/nginx-error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $run/nginx/body;
  proxy_temp_path $run/nginx/proxy;
  fastcgi_temp_path $run/nginx/fastcgi;
  uwsgi_temp_path $run/nginx/uwsgi;
  scgi_temp_path $run/nginx/scgi;
EOF
  site=$(<deploy/nginx.conf)
  site=${site//__LISTEN__/$port}
  site=${site//__SERVERS__/${upstreams%$'\n    '}}
  sed 's/^/  /' <<<"$site"
  echo "}"
} >"$run/nginx.conf"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
echo "cluster: starting nginx on port $port"
start nginx "$run/logs/nginx.log" "$nginx" -e "$run/logs/nginx-error.log" -p "$run" \
  -c "$run/nginx.conf"
if ! wait_for_port 127.0.0.1 "$port" 20; then
  echo "cluster: nginx did not start; see $run/logs/nginx-error.log" >&2
  exit 1
fi
echo "cluster: VOKT on http://127.0.0.1:$port, $count servers behind nginx; Ctrl-C stops them"

# Until Ctrl-C: a server or the broker that ends is reported; without nginx or the
# store the set cannot serve, and stops.
reported=()
while :; do
  wait -n 2>/dev/null || true
  for i in "${!names[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null && [[ ! " ${reported[*]-} " == *" $i "* ]]; then
      reported+=("$i")
      case ${names[$i]} in
        nginx | store)
          echo "cluster: ${names[$i]} ended; stopping the rest" >&2
          exit 1
          ;;
        *) echo "cluster: ${names[$i]} ended (see $run/logs/)" >&2 ;;
      esac
    fi
  done
done
