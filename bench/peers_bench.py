"""VOKT beside the Go reference server, in one run on one machine, as ratios.

The peers (a Go server answering some of VOKT's own routes and the chat socket,
and a fan-out client for the chat socket) live outside this repository: in the
folder VOKT_PEERS names, else ../shared/peers beside the repository's root.
scripts/bench.sh builds them with the Go toolchain into .tools/peers (git-ignored)
when that folder is there; without it this scenario is skipped.

Two measurements, each taken of VOKT and of the Go server one after the other,
against one store of their own, with the same secrets and the same records:

- fan-out: the peers' client joins N receivers and one sender to one team chat
  room, then sends 200 frames at 20 a second; for each it takes the time until the
  LAST receiver has it, by the kernel's receive timestamps. "message" frames are
  stored, then sent to all; "typing" frames are sent to all but the sender. Also
  the time the N joins took and the server's CPU per frame.
- the CPU one GET /api/users/me costs: wrk with a few connections for a while,
  the server's user and system time from /proc divided by the answers.

When the machine has at least 8 CPUs the sides are pinned apart: the server on
CPUs 0-3, the fan-out client and wrk on 4-5, the store on 6-7. The Go server's
queue per socket is set to VOKT's bound in frames (CHAT_QUEUE), so that neither
drops a receiver for a backlog the other would keep.

run(tree_root) is called by bench/run.py; FANOUT_N (default "1000,3000") and
PEERS_ME_SECONDS (default 10) change the sizes. PEERS_BEFORE=BINARY measures another build of VOKT first, beside both. PEERS_PERF=DIR records each server
with perf (when it is installed) while it answers GET /api/users/me and while it fans
out, keeps the recordings in DIR and prints their top entries by own time.
"""
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import time

import measure
import processes

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, ".tools", "peers")
SOCKET_QUEUE_FRAMES = 1024  # web/socket.h kSocketQueueFrames


def peers_dir():
    """The peers' folder, or None when there is none."""
    path = os.environ.get("VOKT_PEERS") or os.path.join(ROOT, "..", "shared", "peers")
    return os.path.abspath(path) if os.path.isdir(os.path.join(path, "go")) else None


def available():
    return peers_dir() is not None and all(
        os.access(os.path.join(TOOLS, name), os.X_OK) for name in ("peer", "fanout"))


def pinned():
    return (os.cpu_count() or 1) >= 8


class Side:
    """One server (VOKT or the Go peer) in its own tree, on the given store."""

    def __init__(self, name, command, env, cwd):
        self.name = name
        self.proc = subprocess.Popen(processes.pinned("0-3", command), cwd=cwd, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = int(env["PORT"])
        if not processes.wait_port(self.port, self.proc):
            self.stop()
            raise RuntimeError(f"peers: {name} did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fanout(side, env, uri, ns, out):
    """Runs the fan-out client against a side; gives its rows (dicts)."""
    command = [os.path.join(TOOLS, "fanout"), "-url", f"ws://127.0.0.1:{side.port}",
               "-secret", env["JWT_SECRET"], "-seed-uri", uri, "-seed-db", env["MONGO_DB_NAME"],
               "-pid", str(side.proc.pid), "-label", side.name, "-n", ns,
               "-variants", "message,typing", "-join-timeout", "30m", "-json", out]
    before = sum(1 for _ in open(out)) if os.path.exists(out) else 0
    subprocess.run(processes.pinned("4,5", command), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(out) as f:
        return [json.loads(line) for line in f.readlines()[before:]]


def me_cpu(side, token, seconds):
    """The CPU per GET /api/users/me (microseconds) and the wrk report."""
    url = f"http://127.0.0.1:{side.port}/api/users/me"
    header = [f"Authorization: Bearer {token}"]
    measure.wrk(url, 2, 4, 2, headers=header)  # warm: connections, pools, caches
    start = measure.cpu_seconds(side.proc.pid)
    report = measure.wrk(url, 2, 4, seconds, headers=header, prefix=processes.pinned("4,5", []))
    used = measure.cpu_seconds(side.proc.pid) - start
    requests = report["rps"] * seconds
    return used / max(1.0, requests) * 1e6, report


class Profile:
    """perf recording one process while the block runs, when PEERS_PERF names a folder."""

    def __init__(self, pid, name):
        folder = os.environ.get("PEERS_PERF")
        self.path = os.path.join(folder, name + ".perf") if folder and shutil.which("perf") else None
        self.pid, self.proc = pid, None

    def __enter__(self):
        if self.path:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            self.proc = subprocess.Popen(
                ["perf", "record", "-q", "-F", "499", "-p", str(self.pid), "-o", self.path],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            self.proc.send_signal(2)
            self.proc.wait(60)

    def top(self, count=12):
        """The entries with the most own time: lines "percent  symbol"."""
        if not self.path or not os.path.exists(self.path):
            return []
        out = subprocess.run(["perf", "report", "-i", self.path, "--stdio", "--no-children",
                              "--sort", "sym", "--percent-limit", "0.5"],
                             capture_output=True, text=True).stdout
        rows = [short(line.strip()) for line in out.splitlines()
                if line.strip() and not line.startswith("#")]
        return rows[:count]


def short(symbol, width=110):
    """A C++ symbol without its template arguments, cut to width."""
    out, depth = [], 0
    for c in symbol:
        if c == "<":
            depth += 1
            if depth == 1:
                out.append("<>")
        elif c == ">" and depth:
            depth -= 1
        elif not depth:
            out.append(c)
    text = "".join(out)
    return text if len(text) <= width else text[:width - 3] + "..."


def register(port):
    import requests
    r = requests.post(f"http://127.0.0.1:{port}/api/auth/register", timeout=60, json={
        "name": "Bench", "email": f"peers-{secrets.token_hex(6)}@example.com",
        "password": "bench password"})
    r.raise_for_status()
    return r.json()["access_token"]


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def ratio(a, b):
    if not (number(a) and number(b)):
        return float("nan")
    return a / b if b and b == b and b != float("inf") else float("nan")


def fmt(v):
    if v == "inf":  # a frame that some receiver never got
        return "lost"
    if not number(v):
        return "-" if v is None else str(v)
    if v != v:
        return "-"
    if v == float("inf"):
        return "lost"
    return f"{v:.2f}" if v < 100 else f"{v:.0f}"


def run(server_binary):
    peers = peers_dir()
    if not available():
        print("\npeers: no reference peers"
              + (f" built from {peers} (scripts/bench.sh builds them)" if peers else
                 " (set VOKT_PEERS to their folder)") + "; skipped")
        return
    ns = os.environ.get("FANOUT_N", "1000,3000")
    seconds = int(os.environ.get("PEERS_ME_SECONDS", "10"))
    tmp = tempfile.mkdtemp(prefix="vokt-peers-")
    sides, store = [], None
    try:
        store, uri = processes.start_store(tmp, who="peers", cpus="6,7")
        tree = os.path.join(tmp, "tree")
        for d in ("server", "build", "data"):
            os.makedirs(os.path.join(tree, d), exist_ok=True)
        with open(os.path.join(tree, "build", "index.html"), "w") as f:
            f.write("<!doctype html><p>bench</p>\n")
        base_env = dict(os.environ, MONGO_URI=uri, MONGO_DB_NAME="peers",
                        JWT_SECRET=secrets.token_hex(32), JWT_REFRESH_SECRET=secrets.token_hex(32),
                        CHAT_QUEUE=str(SOCKET_QUEUE_FRAMES))
        commands = {"vokt": ([server_binary], os.path.join(tree, "server")),
                    "go": ([os.path.join(TOOLS, "peer")], tmp)}
        names = ["vokt", "go"]
        if os.environ.get("PEERS_BEFORE"):  # another build of VOKT, measured first
            commands["before"] = ([os.path.abspath(os.environ["PEERS_BEFORE"])],
                                  os.path.join(tree, "server"))
            names.insert(0, "before")
        print(f"\npeers: VOKT beside the Go reference server ({peers}), one after the other on "
              + ("CPUs 0-3 (clients on 4-5, the store on 6-7)" if pinned() else "all CPUs")
              + f"; fan-out N = {ns}, 200 frames at 20/s; Go's queue {SOCKET_QUEUE_FRAMES} frames")
        rows, cpu, token, profiles = {}, {}, None, []
        out = os.path.join(tmp, "fanout.jsonl")
        for name in names:
            env = dict(base_env, PORT=str(processes.free_port()))
            command, cwd = commands[name]
            side = Side(name, command, env, cwd)
            sides.append(side)
            try:
                if token is None:
                    token = register(side.port)  # one account, read by every side
                with Profile(side.proc.pid, f"{name}-users-me") as p:
                    cpu[name] = me_cpu(side, token, seconds)
                profiles.append(p)
                with Profile(side.proc.pid, f"{name}-fanout") as p:
                    for r in fanout(side, env, uri, ns, out):
                        rows[(name, r["n"], r["variant"])] = r
                profiles.append(p)
            finally:
                side.stop()
                sides.remove(side)
        if os.environ.get("PEERS_PERF"):
            shutil.copy(out, os.path.join(os.environ["PEERS_PERF"], "fanout.jsonl"))

        print(f"  {'GET /api/users/me, 4 connections':40} {'CPU us/request':>15} {'req/s':>9} "
              f"{'p50 ms':>8} {'p99 ms':>8}")
        for name in names:
            us, r = cpu[name]
            print(f"  {name:40} {us:15.1f} {r['rps']:9.0f} {r['p50']:8.2f} {r['p99']:8.2f}")
        for name in names[:-1]:
            print(f"  {f'ratio ({name} / go)':40} {ratio(cpu[name][0], cpu['go'][0]):15.2f}")

        print(f"  {'fan-out':18} {'side':6} {'join s':>7} {'first p50':>10} {'last p50':>9} "
              f"{'last p99':>9} {'CPU ms/frame':>13} {'recv/expected':>16}")
        for n in sorted({k[1] for k in rows}):
            for variant in ("message", "typing"):
                got = {name: rows.get((name, n, variant)) for name in names}
                for name, r in got.items():
                    if r is None:
                        continue
                    print(f"  {f'N={n} {variant}':18} {name:6} {fmt(r['join_s']):>7} "
                          f"{fmt(r['first_p50_ms']):>10} {fmt(r['last_p50_ms']):>9} "
                          f"{fmt(r['last_p99_ms']):>9} {fmt(r['server_cpu_ms_per_frame']):>13} "
                          f"{str(r['received']) + '/' + str(r['expected']):>16}"
                          + (f"  ({r['dropped_sockets']} sockets dropped)"
                             if r.get("dropped_sockets") else ""))
                g = got["go"]
                for name in names[:-1]:
                    v = got[name]
                    if v is None or g is None:
                        continue
                    print(f"  {'':18} {'ratio':6} {fmt(ratio(v['join_s'], g['join_s'])):>7} "
                          f"{fmt(ratio(v['first_p50_ms'], g['first_p50_ms'])):>10} "
                          f"{fmt(ratio(v['last_p50_ms'], g['last_p50_ms'])):>9} "
                          f"{fmt(ratio(v['last_p99_ms'], g['last_p99_ms'])):>9} "
                          f"{fmt(ratio(v['server_cpu_ms_per_frame'], g['server_cpu_ms_per_frame'])):>13}"
                          f"   ({name} / go)")
        for p in profiles:
            top = p.top()
            if top:
                print(f"  perf, own time, {os.path.basename(p.path)}:")
                for line in top:
                    print(f"    {line}")
    finally:
        for side in sides:
            side.stop()
        if store is not None:
            store.terminate()
            store.wait(20)
        shutil.rmtree(tmp, ignore_errors=True)
