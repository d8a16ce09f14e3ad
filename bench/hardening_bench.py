"""What hostile and careless clients cost the server, measured (never asserted):

- login flood: GET /api/users/me latency at rest (beside its store read alone,
  through the C driver, just before and after) and while 200 connections send
  wrong-password logins without pause;
- login timing: a known e-mail with a wrong password against an unknown e-mail;
- slow clients: idle connections, stalled heads, bodies that stall near their end
  and clients that never read a 4 MB answer: the server's resident memory and
  descriptors while they are held and after the time limits have closed them, and
  the health latency meanwhile;
- XML bursts: resident memory before, at the peak and after 16 concurrent 4 MB
  bodies (a million empty elements each, then 9000 elements of text each).

run() is called by bench/run.py with its server; standalone, the module starts a
store and the given server binary itself:

    .venv/bin/python bench/hardening_bench.py [--server out/release/vokt] [--quick]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import requests

import measure
import processes

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ME_FLOOR = os.path.join(ROOT, "out/release/me_floor")
BIG_NAME = "big.bin"
BIG_BYTES = 4 * 1024 * 1024


# --- process figures --------------------------------------------------------------------

def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class PeakSampler:
    """Samples the resident size every 5 ms while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# --- load -------------------------------------------------------------------------------

def wrk(url, connections, seconds, script=None, headers=(), threads=2):
    return measure.wrk(url, min(threads, connections), connections, seconds, headers=headers,
                    options=["-s", script] if script else ())


def post_script(tmp, body):
    path = os.path.join(tmp, f"post-{uuid.uuid4().hex[:6]}.lua")
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\n')
        f.write('wrk.headers["Content-Type"] = "application/json"\n')
        f.write(f"wrk.body = {json.dumps(body)}\n")
    return path


def line(name, r):
    return f"  {name:44} p50 {r['p50']:8.2f} ms  p90 {r['p90']:8.2f} ms  p99 {r['p99']:8.2f} ms  {r['rps']:8.0f} req/s"


# --- scenarios ----------------------------------------------------------------------------

def me_floor(uri, user_id, seconds):
    """The store read of GET /api/users/me straight through the C driver, 4 threads."""
    if not uri or not os.path.exists(ME_FLOOR):
        return None
    out = subprocess.run([ME_FLOOR, uri, "bench", user_id, "4", str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    r = dict(kv.split("=") for kv in out.split())
    return {"rps": int(r["requests"]) / float(r["seconds"]), "p50": float(r["p50_ms"]),
            "p90": float(r["p90_ms"]), "p99": float(r["p99_ms"])}


def login_flood(base, tmp, seconds, uri=None):
    email = f"bench-{uuid.uuid4().hex[:8]}@example.com"
    r = requests.post(base + "/api/auth/register",
                      json={"name": "Bench", "email": email, "password": "right password"}, timeout=30)
    r.raise_for_status()
    me = [f"Authorization: Bearer {r.json()['access_token']}"]
    user_id = r.json()["user"]["id"]
    print("login flood (200 connections of wrong-password logins):")
    # The store's own read, just before and just after the server's: a tail that
    # the store alone shows is the store's.
    before = me_floor(uri, user_id, seconds)
    at_rest = wrk(base + "/api/users/me", 4, seconds, headers=me)
    after = me_floor(uri, user_id, seconds)
    if before:
        print(line("its store read alone, 4 threads (before)", before))
    print(line("GET /api/users/me at rest, 4 connections", at_rest))
    if after:
        print(line("its store read alone, 4 threads (after)", after))

    wrong = post_script(tmp, json.dumps({"email": email, "password": "wrong password"}))
    flood_result = {}

    def flood():
        flood_result.update(wrk(base + "/api/auth/login", 200, seconds + 4, script=wrong, threads=4))

    t = threading.Thread(target=flood)
    t.start()
    time.sleep(2)
    during = wrk(base + "/api/users/me", 4, seconds, headers=me)
    t.join()
    print(line("GET /api/users/me during the flood", during))
    print(line("POST /api/auth/login (the flood itself)", flood_result))

    print("login timing, one at a time (30 each):")
    for name, who in (("known e-mail, wrong password", email), ("unknown e-mail", "nobody-" + email)):
        times = []
        for _ in range(30):
            start = time.perf_counter()
            requests.post(base + "/api/auth/login", json={"email": who, "password": "wrong password"},
                          timeout=30)
            times.append((time.perf_counter() - start) * 1000)
        print(f"  {name:44} median {statistics.median(times):7.2f} ms  "
              f"min {min(times):7.2f} ms  max {max(times):7.2f} ms")


def slow_clients(base, port, pid, seconds, wait_limits):
    print("slow clients (500 idle, 250 stalled heads, 250 bodies stalled 64 KiB short of"
          " 4 MiB, 300 readers that never read a 4 MiB answer):")
    before = (rss_mb(pid), descriptors(pid))
    held = []
    closed = 0  # connections the server ended while they were being set up
    body = b"x" * (4 * 1024 * 1024 - 65536)

    def hold(s, *parts):
        nonlocal closed
        held.append(s)
        try:
            for part in parts:
                s.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            closed += 1

    try:
        for i in range(500):
            held.append(socket.create_connection(("127.0.0.1", port)))
        for i in range(250):
            hold(socket.create_connection(("127.0.0.1", port)),
                 b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        for i in range(250):
            hold(socket.create_connection(("127.0.0.1", port)),
                 b"POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n", body)
        for i in range(300):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            hold(s, f"GET /{BIG_NAME} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        time.sleep(2)
        holding = (rss_mb(pid), descriptors(pid))
        health = wrk(base + "/api/health", 4, seconds)
        print(f"  before: {before[0]:7.1f} MB resident, {before[1]} descriptors")
        print(f"  held:   {holding[0]:7.1f} MB resident, {holding[1]} descriptors"
              f" ({closed} of 800 ended by the server while being sent)")
        print(line("GET /api/health while they are held", health))
        if wait_limits:
            # The head and body stall limits are 30 s, the write stall limit 60 s, the
            # idle limit 120 s: after 65 s only the idle connections remain.
            time.sleep(65)
            later = (rss_mb(pid), descriptors(pid))
            print(f"  65 s later: {later[0]:7.1f} MB resident, {later[1]} descriptors")
    finally:
        for s in held:
            s.close()
    time.sleep(2)
    after = (rss_mb(pid), descriptors(pid))
    print(f"  all closed: {after[0]:7.1f} MB resident, {after[1]} descriptors")


def xml_burst(base, pid):
    print("XML bursts (16 concurrent 4 MB bodies to POST /api/auth/login):")
    tiny = b"<login>" + b"<a/>" * 1_000_000 + b"</login>"
    texts = b"<login>" + b"".join(b"<f>" + b"t" * 440 + b"</f>" for _ in range(9000)) + b"</login>"
    for name, body in (("a million empty elements", tiny), ("9000 elements of 440 bytes", texts)):
        before = rss_mb(pid)
        statuses = []

        def send():
            r = requests.post(base + "/api/auth/login", data=body, timeout=120,
                              headers={"Content-Type": "application/xml"})
            statuses.append(r.status_code)

        with PeakSampler(pid) as peak:
            threads = [threading.Thread(target=send) for _ in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        time.sleep(2)
        after = rss_mb(pid)
        print(f"  {name:28} ({len(body) / 1e6:.1f} MB, answers {sorted(set(statuses))}): "
              f"before {before:7.1f} MB, peak {peak.peak:7.1f} MB, 2 s after {after:7.1f} MB")


def run(port, pid, tree, quick=False, uri=None):
    """The scenarios against a running server (port, process id, its tree with build/;
    the store's URI for the floor of the profile read)."""
    base = f"http://127.0.0.1:{port}"
    with open(os.path.join(tree, "build", BIG_NAME), "wb") as f:
        f.write(os.urandom(BIG_BYTES))
    tmp = tempfile.mkdtemp(prefix="vokt-hardening-")
    try:
        seconds = 3 if quick else 8
        print()
        login_flood(base, tmp, seconds, uri)
        xml_burst(base, pid)
        slow_clients(base, port, pid, seconds, wait_limits=not quick)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(ROOT, "out/release/vokt"))
    ap.add_argument("--quick", action="store_true", help="shorter runs, no wait for the limits")
    args = ap.parse_args()
    sys.path.insert(0, HERE)
    import run as bench_run  # the store launcher of the main bench

    tmp = tempfile.mkdtemp(prefix="vokt-bench-")
    procs = []
    try:
        store, uri = bench_run.start_store(tmp)
        procs.append(store)
        tree = os.path.join(tmp, "tree")
        for d in ("server", "build", "data"):
            os.makedirs(os.path.join(tree, d), exist_ok=True)
        port = processes.free_port()
        env = dict(os.environ, MONGO_URI=uri, MONGO_DB_NAME="bench", PORT=str(port),
                   JWT_SECRET=uuid.uuid4().hex, JWT_REFRESH_SECRET=uuid.uuid4().hex)
        server = subprocess.Popen([os.path.abspath(args.server)], cwd=os.path.join(tree, "server"),
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(server)
        if not processes.wait_port(port, server):
            sys.exit("bench: the server did not start")
        print(f"bench: {args.server}, {os.cpu_count()} CPUs")
        run(port, server.pid, tree, quick=args.quick, uri=uri)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
