"""Load scenarios against the server, each next to a floor measured in the same run.

The floor of an HTTP scenario is nginx on loopback answering the same bytes (the
health answer as a fixed file with the same content type, the same static file),
with as many worker processes as the server has network threads and no access log.
The server's access log goes to /dev/null, so its write is still paid.

The store is the embedded one on the backend of VOKT_STORE_BACKEND (postgresql by
default, or sqlite). The growth scenario (bench/growth_bench.py) starts stores and
servers of its own, one for each backend of the embedded store, and measures the hot
reads as the records of others grow.

Usage: bench/run.py [--duration SECONDS] [--connections N] [--threads N] [--only LIST]
                    [--server BINARY] [--growth-backends postgresql,sqlite]
                    [--growth-sizes 0,10000,100000] [--growth-duration SECONDS]
"""
import argparse
import os
import resource
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import boards_bench
import client_bench
import client_board
import cluster_bench
import teams_bench
import files_bench
import growth_bench
import hardening_bench
import live_bench
import measure
import peers_bench
import processes
import rooms_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEALTH = b'{"message":"VOKT API is running","status":"ok"}'
STATIC_NAME = "app.js"
STATIC_BYTES = (b"// a front-end bundle stand-in\n" + b"console.log('vokt');\n" * 200)


def io_threads():
    return max(1, min(os.cpu_count() or 1, 4))


def start_store(tmp):
    return processes.start_store(tmp, backend=os.environ.get("VOKT_STORE_BACKEND") or "postgresql")


def start_server(tmp, uri, binary):
    tree = os.path.join(tmp, "tree")
    for d in ("server", "build", "data"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    with open(os.path.join(tree, "build", STATIC_NAME), "wb") as f:
        f.write(STATIC_BYTES)
    with open(os.path.join(tree, "build", "index.html"), "w") as f:
        f.write("<!doctype html><p>bench</p>\n")
    port = processes.free_port()
    env = dict(os.environ, MONGO_URI=uri, MONGO_DB_NAME="bench", PORT=str(port),
               JWT_SECRET=secrets.token_hex(32), JWT_REFRESH_SECRET=secrets.token_hex(32))
    proc = subprocess.Popen([binary],
                            cwd=os.path.join(tree, "server"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not processes.wait_port(port, proc):
        sys.exit("bench: the server did not start")
    return proc, port


def start_nginx(tmp):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    www = os.path.join(tmp, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "health"), "wb") as f:
        f.write(HEALTH)
    with open(os.path.join(www, STATIC_NAME), "wb") as f:
        f.write(STATIC_BYTES)
    port = processes.free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {io_threads()};
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  types {{ text/javascript js; }}
  server_tokens off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    location = /health {{ default_type application/json; }}
  }}
}}
""")
    proc = subprocess.Popen([nginx, "-c", conf, "-p", tmp],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not processes.wait_port(port, proc):
        sys.exit("bench: nginx did not start")
    return proc, port


def wrk(url, args):
    return measure.wrk(url, args.threads, args.connections, args.duration)


def idle_connections(port, pid, count):
    """The resident memory of count idle keep-alive connections, each after one answer."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    request = b"GET /api/health HTTP/1.1\r\nHost: bench\r\n\r\n"
    before = measure.rss_kib(pid)
    conns = []
    try:
        # One after the other, each answer read whole before the next connection
        # opens, as connections come over time: what is held at the end is what an
        # idle connection costs, not the peak of ten thousand requests at once.
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            conns.append(s)
            got = b""
            while b"\r\n\r\n" not in got or not got.endswith(HEALTH):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        time.sleep(1)
        held = measure.rss_kib(pid)
        print(f"idle keep-alive connections: {len(conns)}, server resident {before / 1024:.1f} MiB "
              f"before, {held / 1024:.1f} MiB with them open: "
              f"{(held - before) / max(1, len(conns)):.2f} KiB each")
    finally:
        for s in conns:
            s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    # Four wrk threads, so that the client is not what limits the four network
    # threads of the server and the four nginx workers.
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--only", default="",
                    help="comma-separated scenarios: http, idle, boards, teams, files, rooms, "
                         "live, hardening, client, peers, cluster, growth (default: all)")
    ap.add_argument("--server", default=os.path.join(ROOT, "out/release/vokt"),
                    help="the server binary (default: the optimised build)")
    ap.add_argument("--growth-backends", default="postgresql,sqlite")
    ap.add_argument("--growth-sizes", default="0,10000,100000",
                    help="the others a collection holds at each step of the growth scenario")
    ap.add_argument("--growth-duration", type=int, default=5, help="seconds of each growth measurement")
    args = ap.parse_args()
    only = {x.strip() for x in args.only.split(",") if x.strip()}

    def wanted(name):
        return not only or name in only

    tmp = tempfile.mkdtemp(prefix="vokt-bench-")
    os.chmod(tmp, 0o755)  # nginx workers drop to an unprivileged user and must read it
    procs = []
    try:
        store, uri = start_store(tmp)
        procs.append(store)
        server, sport = start_server(tmp, uri, os.path.abspath(args.server))
        procs.append(server)
        nginx, nport = start_nginx(tmp)
        procs.append(nginx)

        scenarios = [
            ("GET /api/health", f"http://127.0.0.1:{sport}/api/health", f"http://127.0.0.1:{nport}/health"),
            (f"GET /{STATIC_NAME} (static, {len(STATIC_BYTES)} B)", f"http://127.0.0.1:{sport}/{STATIC_NAME}",
             f"http://127.0.0.1:{nport}/{STATIC_NAME}"),
        ]
        print(f"bench: {args.duration}s per run, {args.connections} connections, {args.threads} wrk threads, "
              f"{io_threads()} server network threads / nginx workers, {os.cpu_count()} CPUs")
        header = f"{'scenario':34} {'side':6} {'req/s':>10} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8}"
        print(header)
        print("-" * len(header))
        for name, ours, floor in scenarios if wanted("http") else []:
            a = wrk(ours, args)
            b = wrk(floor, args)
            for side, r in (("vokt", a), ("nginx", b)):
                print(f"{name:34} {side:6} {r['rps']:10.0f} {r['p50']:8.3f} {r['p90']:8.3f} {r['p99']:8.3f}"
                      + (f"  ({r['non2xx']} non-2xx)" if r["non2xx"] else ""))
            print(f"{'':34} {'ratio':6} {a['rps'] / b['rps']:10.2f} {a['p50'] / b['p50']:8.2f} "
                  f"{a['p90'] / b['p90']:8.2f} {a['p99'] / b['p99']:8.2f}   (vokt / nginx)")
        if wanted("idle"):
            idle_connections(sport, server.pid, 10000)
        if wanted("boards"):
            boards_bench.run(args, uri, sport)
        if wanted("teams"):
            teams_bench.scenario(args, uri, sport)
        if wanted("files"):
            files_bench.download_scenario(tmp, sport, nport, args)
        if wanted("rooms"):
            rooms_bench.run(sport, uri, server.pid)
        if wanted("live"):
            live_bench.run(sport, uri, server.pid)
        if wanted("hardening"):
            hardening_bench.run(sport, server.pid, os.path.join(tmp, "tree"), uri=uri)
        if wanted("client"):
            client_bench.run(uri)
            client_board.run(tmp, uri)
        if wanted("peers"):
            peers_bench.run(os.path.abspath(args.server))
        if wanted("growth"):
            growth_bench.run(args)
        if wanted("cluster"):
            cluster_bench.run(tmp, uri)
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
