"""Rooms across processes: one chat room of 3,000 sockets on one process, then the
same room spread over three processes that share a broker (Debian's redis-server).
For each: the time from a send until the last receiver has a chat message (stored,
then to all) and a typing frame (to all but the sender), p50 and p99; the resident
memory of an idle socket (the servers' together, and the broker's); and the
broker's CPU time during the sends. Two clients measure it, one after the other:

- the Go fan-out client of the reference peers (built by scripts/bench.sh into
  .tools/peers; skipped without it): 3,000 receivers and a sender of 10 users in one
  room, 200 frames of each kind at 20 a second after 20 warm-up ones (the schedule
  does not wait for the receivers), each timed until the last receiver's socket had
  it by the kernel's receive time. It takes one address, so the sockets reach the
  servers through nginx with the production configuration (deploy/nginx.conf), as
  they do in make cluster: the three processes behind it, and for the comparison the
  one process behind it too, so that both sides pay the same hop; the one process
  is also measured straight, for what the hop costs. Idle memory is that of the
  room's sockets, read between the joins and the first send; the servers', nginx's
  and the broker's CPU per frame are read over each kind's sends. On a machine of 15
  CPUs or more the sides are pinned apart (layout()).
- the Python receivers of bench/rooms_bench.py, each socket on the next process in
  turn, straight to it; the sender waits until every receiver has a frame before it
  sends the next one, and the idle memory is that of sockets each alone in its
  (whiteboard) room. Its receivers count every frame in Python and are slower than
  the server, so its latencies are mostly theirs.

The sockets belong to 10 accounts (tabs), so that the chat's presence list (one
entry per user, sent to everyone on every join) stays short: the joins are not
what is measured.

run(tmp, uri) is called by bench/run.py with its temporary folder and the store's
URI; it starts its own servers and broker (and, for the Go client, its own store).
CLUSTER_CLIENTS=go or python runs one of the two; CLUSTER_SOCKETS and
CLUSTER_FRAMES (the Go client's frames of each kind) make a smaller run;
CLUSTER_NGINX_WORKERS (default 4) sets nginx's workers.
"""
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import time
from datetime import datetime, timezone

import pymongo
from bson import ObjectId

import measure
import peers_bench
import processes
import rooms_bench as rb

SOCKETS = int(os.environ.get("CLUSTER_SOCKETS", "3000"))
ACCOUNTS = 10
PROCESSES = 3
NOW = datetime.now(timezone.utc)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The goal across processes: a last-receiver p99 at most this many times one
# process's, and at most GOAL_MS.
GOAL_RATIO = 2.0
GOAL_MS = 25.0
SECRET = secrets.token_hex(32)
# nginx's workers in the Go client's sets: each relays every frame to the sockets it
# holds, so that with fewer the hop itself is what the figures show.
NGINX_WORKERS = int(os.environ.get("CLUSTER_NGINX_WORKERS", "4"))
# The Go client's sends: measured frames of each kind, warm-up frames before them, rate.
GO_FRAMES, GO_WARMUP, GO_RATE = int(os.environ.get("CLUSTER_FRAMES", "200")), 20, 20.0


def start_server(tmp, name, uri, db, redis_url=None, cpus=None):
    tree = os.path.join(tmp, name)
    for d in ("server", "build", "data"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    with open(os.path.join(tree, "build", "index.html"), "w") as f:
        f.write("<!doctype html><p>bench</p>\n")
    port = processes.free_port()
    env = dict(os.environ, MONGO_URI=uri, MONGO_DB_NAME=db, PORT=str(port), JWT_SECRET=SECRET,
               JWT_REFRESH_SECRET=SECRET + "r", TRUSTED_PROXIES="127.0.0.1")
    env.pop("REDIS_URL", None)
    if redis_url:
        env["REDIS_URL"] = redis_url
    proc = subprocess.Popen(processes.pinned(cpus, [os.path.join(ROOT, "out/release/vokt")]),
                            cwd=os.path.join(tree, "server"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not processes.wait_port(port, proc):
        raise RuntimeError(f"bench: the server {name} did not start")
    return proc, port


def start_broker(tmp, cpus=None):
    port = processes.free_port()
    folder = os.path.join(tmp, "broker")
    os.makedirs(folder, exist_ok=True)
    proc = subprocess.Popen(processes.pinned(cpus, [
        "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
        "--appendonly", "no", "--dir", folder,
        "--client-output-buffer-limit", "pubsub 256mb 64mb 60"]),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not processes.wait_port(port, proc):
        raise RuntimeError("bench: redis-server did not start")
    return proc, f"redis://127.0.0.1:{port}/0"


def seed(uri, db_name, accounts):
    """The team of the accounts, and one personal project per socket for the idle
    sockets (each alone in its room)."""
    db = pymongo.MongoClient(uri)[db_name]
    team = ObjectId()
    db.teams.insert_one({"_id": team, "name": "bench", "workspace_id": "bench",
                         "created_by": accounts[0][0], "created_at": NOW, "updated_at": NOW})
    db.team_members.insert_many([{"team_id": team, "user_id": uid, "role_flags": 2,
                                  "invited_by": accounts[0][0], "joined_at": NOW}
                                 for uid, _ in accounts])
    own = []
    for i in range(SOCKETS):
        uid, token = accounts[i % len(accounts)]
        own.append((ObjectId(), uid, token))
    db.projects.insert_many([{"_id": p, "team_id": ObjectId("0" * 24), "name": "own",
                              "created_by": uid, "created_at": NOW, "updated_at": NOW}
                             for p, uid, _ in own])
    db.project_members.insert_many([{"project_id": p, "user_id": uid, "role_flags": 8,
                                     "added_at": NOW} for p, uid, _ in own])
    return team, own


def measure_set(label, ports, pids, broker_pid, uri, db_name):
    accounts = rb.register_accounts(ports[0], ACCOUNTS)
    team, own = seed(uri, db_name, accounts)
    clients = rb.Clients(ports[0])
    result = {}
    try:
        time.sleep(0.5)
        rss = lambda ps: sum(measure.rss_kib(p) for p in ps)  # noqa: E731
        before, broker_before = rss(pids), measure.rss_kib(broker_pid) if broker_pid else 0
        paths = [(ports[i % len(ports)], f"/ws/whiteboard/{p}?token={tok}&name=u{i}")
                 for i, (p, _, tok) in enumerate(own)]
        rb.join_room(clients, paths, lambda k: 2)
        time.sleep(1.0)
        result["idle"] = (rss(pids) - before) / SOCKETS
        result["broker_idle"] = ((measure.rss_kib(broker_pid) - broker_before) / SOCKETS
                                 if broker_pid else None)
        clients.close()
        time.sleep(0.5)

        paths = [(ports[i % len(ports)],
                  f"/ws/team/{team}/chat?token={accounts[i % ACCOUNTS][1]}&name=u{i % ACCOUNTS}")
                 for i in range(SOCKETS)]
        # The first client of each process alone: joins that wait together for a
        # process to follow the room are announced with one list, not one each.
        result["joins"] = rb.join_room(clients, paths, lambda k: k, alone=len(ports))
        for kind, text_of, pattern, receivers in (
                ("message", lambda seq: '{"type":"message","content":"b%d"}' % seq,
                 rb'"content":"b(\d+)"', SOCKETS),
                ("typing", lambda seq: '{"type":"typing"}', rb'"type":"typing"', SOCKETS - 1)):
            cpu = measure.cpu_seconds(broker_pid) if broker_pid else 0.0
            start = time.monotonic()
            first, last = rb.fan_out(clients, receivers, text_of, pattern)
            took = time.monotonic() - start
            result[kind] = (statistics.median(last), rb.percentile(last, 99),
                            statistics.median(first))
            if broker_pid:
                used = measure.cpu_seconds(broker_pid) - cpu
                result[kind + "_broker"] = (used / rb.MESSAGES * 1000, used / took * 100)
        clients.close()
    finally:
        clients.stop()
    print(f"  {label}:")
    print(f"    idle socket, alone in its room: {result['idle']:6.1f} KiB resident each"
          + (f" in the servers, {result['broker_idle']:.1f} KiB in the broker"
             if result["broker_idle"] is not None else ""))
    print(f"    {SOCKETS} joins of one chat room in {result['joins']:.1f} s")
    for kind, to in (("message", f"all {SOCKETS}"), ("typing", f"the other {SOCKETS - 1}")):
        p50, p99, first = result[kind]
        line = (f"    {kind:7} to {to:15} last receiver p50 {p50:6.2f} ms  p99 {p99:6.2f} ms"
                f"   (first receiver p50 {first:5.2f} ms)")
        if kind + "_broker" in result:
            ms, pct = result[kind + "_broker"]
            line += f"; broker CPU {ms:.2f} ms a frame, {pct:.0f}% of a core"
        print(line)
    return result


# --- the Go fan-out client, through nginx ----------------------------------------------

def layout():
    """The CPUs of each side: the servers share 0-5 (one process on all six, or three
    on two each), nginx 6-9, the broker 10, the store 11, the fan-out client 12-14.
    None (nothing pinned) on a machine of fewer than 15 CPUs."""
    if (os.cpu_count() or 1) < 15:
        return None
    return {"one": ["0-5"], "three": ["0-1", "2-3", "4-5"], "nginx": "6-9", "broker": "10",
            "store": "11", "client": "12-14"}


def start_nginx(tmp, name, ports, cpus=None):
    """nginx on a free port in front of the servers on ports, with the production
    configuration (deploy/nginx.conf) inside the frame make cluster gives it."""
    folder = os.path.join(tmp, name)
    os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
    port = processes.free_port()
    with open(os.path.join(ROOT, "deploy", "nginx.conf")) as f:
        site = f.read()
    site = site.replace("__LISTEN__", f"127.0.0.1:{port}").replace(
        "__SERVERS__", "\n    ".join(f"server 127.0.0.1:{p} max_fails=1 fail_timeout=5s;"
                                      for p in ports))
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes {NGINX_WORKERS};
worker_rlimit_nofile 65536;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/logs/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
{site}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen(processes.pinned(cpus, [nginx, "-e", f"{folder}/logs/error.log",
                                                    "-p", folder, "-c", conf]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not processes.wait_port(port, proc):
        raise RuntimeError(f"bench: nginx did not start (see {folder}/logs/error.log)")
    return proc, port


def sockets_on(port):
    """The established TCP connections whose local port is port."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def family(pid):
    """pid and its children (nginx's master and its workers)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [pid] + [int(c) for c in f.read().split()]
    except OSError:
        return [pid]


def go_fanout(url, label, uri, db, servers, broker_pid, out, cpus, nginx_pid=None):
    """Runs the Go fan-out client once: SOCKETS receivers of ACCOUNTS users and one
    sender in one chat room reached through url, 200 frames of each kind at 20 a
    second. servers: (pid, port) of each server process. Gives the client's rows by
    variant, with the servers' and broker's memory and CPU read beside."""
    command = [os.path.join(peers_bench.TOOLS, "fanout"), "-url", url, "-secret", SECRET,
               "-seed-uri", uri, "-seed-db", db, "-label", label, "-n", str(SOCKETS),
               "-users", str(ACCOUNTS), "-variants", "message,typing", "-m", str(GO_FRAMES),
               "-warmup", str(GO_WARMUP), "-rate", str(GO_RATE), "-idle", "4s",
               "-join-timeout", "6m", "-json", out]
    pids = [pid for pid, _ in servers]
    rss = lambda: sum(measure.rss_kib(p) for p in pids)  # noqa: E731
    relays = family(nginx_pid) if nginx_pid else []
    cpu = lambda: (sum(measure.cpu_seconds(p) for p in pids),  # noqa: E731
                   measure.cpu_seconds(broker_pid) if broker_pid else 0.0, time.monotonic(),
                   [measure.cpu_seconds(p) for p in relays])
    time.sleep(0.5)
    rss0, broker0 = rss(), measure.rss_kib(broker_pid) if broker_pid else 0
    before = sum(1 for _ in open(out)) if os.path.exists(out) else 0
    proc = subprocess.Popen(processes.pinned(cpus, command), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    extra, marks, log = {}, [], []
    for line in proc.stderr:
        log.append(line.rstrip())
        if "sockets joined in" in line:
            time.sleep(3)  # the client waits 4 s before its first send
            extra["idle_kib"] = (rss() - rss0) / (SOCKETS + 1)
            extra["broker_idle_kib"] = ((measure.rss_kib(broker_pid) - broker0) / (SOCKETS + 1)
                                        if broker_pid else None)
            extra["spread"] = [sockets_on(port) for _, port in servers]
            marks.append(cpu())
        elif re.search(r"N=\d+ (message|typing): last", line):
            marks.append(cpu())
    if proc.wait() != 0 or len(marks) != 3:
        raise RuntimeError(f"bench: the fan-out client failed ({label}):\n  " + "\n  ".join(log[-10:]))
    with open(out) as f:
        rows = {r["variant"]: r for r in map(json.loads, f.readlines()[before:])}
    frames = GO_FRAMES + GO_WARMUP
    for variant, (a, b) in zip(("message", "typing"), zip(marks, marks[1:])):
        row = rows[variant]
        row["servers_cpu_ms"] = (b[0] - a[0]) / frames * 1000
        row["broker_cpu_ms"] = (b[1] - a[1]) / frames * 1000 if broker_pid else None
        row["broker_core_pct"] = (b[1] - a[1]) / (b[2] - a[2]) * 100 if broker_pid else None
        used = [y - x for x, y in zip(a[3], b[3])]
        row["nginx_cpu_ms"] = sum(used) / frames * 1000 if used else None
        row["nginx_busiest_pct"] = max(used) / (b[2] - a[2]) * 100 if used else None
        row.update(extra)
    return rows


def print_go(label, rows, fresh=True):
    """Prints one set's rows; the memory of an idle socket only when the servers
    were new (a server measured before keeps the memory it gave the sockets then)."""
    first = rows["message"]
    spread = "/".join(str(n) for n in first["spread"])
    idle = (f"idle socket {first['idle_kib']:.1f} KiB in the servers"
            + (f" + {first['broker_idle_kib']:.1f} KiB in the broker"
               if first["broker_idle_kib"] is not None else "")
            if fresh else "idle socket: as above (the same server)")
    print(f"  {label}: joins {first['join_s']:.1f} s; sockets on the servers {spread}; {idle}")
    for variant in ("message", "typing"):
        r = rows[variant]
        line = (f"    {variant:7} last p50 {peers_bench.fmt(r['last_p50_ms']):>6} ms  "
                f"p99 {peers_bench.fmt(r['last_p99_ms']):>6} ms  max {peers_bench.fmt(r['last_max_ms']):>6} ms"
                f"  (first p50 {peers_bench.fmt(r['first_p50_ms'])} ms, {r['clock']} clock)  "
                f"{r['received']}/{r['expected']} frames")
        if r.get("dropped_sockets"):
            line += f", {r['dropped_sockets']} sockets dropped"
        line += f"; servers' CPU {r['servers_cpu_ms']:.2f} ms a frame"
        if r["nginx_cpu_ms"] is not None:
            line += (f", nginx {r['nginx_cpu_ms']:.2f} ms (busiest worker "
                     f"{r['nginx_busiest_pct']:.0f}% of a core)")
        if r["broker_cpu_ms"] is not None:
            line += f", broker {r['broker_cpu_ms']:.3f} ms a frame ({r['broker_core_pct']:.1f}% of a core)"
        print(line)
        if r.get("error_detail"):
            print(f"      {r['error_detail']}")


def run_go(tmp):
    """One room of SOCKETS sockets through nginx: on one process, then spread by
    nginx over PROCESSES processes on one broker. The one process is also measured
    without nginx, for the cost of the hop itself."""
    if not os.access(os.path.join(peers_bench.TOOLS, "fanout"), os.X_OK):
        print("\ncluster, Go fan-out client: no fan-out client built (scripts/bench.sh builds it "
              "from the reference peers' folder); skipped")
        return
    cpus = layout() or {}
    folder = os.path.join(tmp, "cluster-go")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "fanout.jsonl")
    print(f"\ncluster, Go fan-out client (kernel receive times, receivers in Go): one chat room of "
          f"{SOCKETS} sockets ({ACCOUNTS} users) and a sender, {GO_FRAMES} frames of each kind at "
          f"{GO_RATE:g}/s after {GO_WARMUP} warm-up ones; last-receiver latency in ms"
          + ("; servers on CPUs 0-5 (one process on all, three on two each), nginx "
             f"({NGINX_WORKERS} workers) 6-9, broker 10, store 11, client 12-14"
             if cpus else "; nothing pinned"))
    procs = []
    results = {}
    try:
        store, uri = processes.start_store(folder, who="cluster", cpus=cpus.get("store"))
        procs.append(store)
        single, port = start_server(folder, "single", uri, "bench_cluster_go_one",
                                    cpus=(cpus.get("one") or [None])[0])
        procs.append(single)
        results["direct"] = go_fanout(f"ws://127.0.0.1:{port}", "direct", uri,
                                      "bench_cluster_go_one", [(single.pid, port)], None, out,
                                      cpus.get("client"))
        print_go("one process, straight to it", results["direct"])
        nginx, nport = start_nginx(folder, "nginx-one", [port], cpus.get("nginx"))
        procs.append(nginx)
        results["one"] = go_fanout(f"ws://127.0.0.1:{nport}", "one", uri, "bench_cluster_go_one",
                                   [(single.pid, port)], None, out, cpus.get("client"), nginx.pid)
        print_go("one process through nginx", results["one"], fresh=False)
        for p in (nginx, single):
            processes.stop(p, 30)
            procs.remove(p)

        broker, url = start_broker(folder, cpus.get("broker"))
        procs.append(broker)
        servers = [start_server(folder, f"shared{i}", uri, "bench_cluster_go_shared", url,
                                cpus=(cpus.get("three") or [None] * PROCESSES)[i])
                   for i in range(PROCESSES)]
        procs.extend(p for p, _ in servers)
        nginx, nport = start_nginx(folder, "nginx-three", [p for _, p in servers], cpus.get("nginx"))
        procs.append(nginx)
        results["three"] = go_fanout(f"ws://127.0.0.1:{nport}", "three", uri,
                                     "bench_cluster_go_shared", [(p.pid, port) for p, port in servers],
                                     broker.pid, out, cpus.get("client"), nginx.pid)
        print_go(f"{PROCESSES} processes through nginx, one broker", results["three"])
        for variant in ("message", "typing"):
            many = results["three"][variant]["last_p99_ms"]
            ratio = peers_bench.ratio(many, results["one"][variant]["last_p99_ms"])
            met = ratio <= GOAL_RATIO and peers_bench.number(many) and many <= GOAL_MS
            print(f"  {variant}: p99 across processes / one process (both through nginx) = "
                  f"{ratio:.2f}; across processes {peers_bench.fmt(many)} ms "
                  f"(goal at most {GOAL_RATIO:g}x and {GOAL_MS:g} ms: {'met' if met else 'NOT met'})")
    finally:
        for p in reversed(procs):
            processes.stop(p, 30)


def run(tmp, uri):
    """The Go client's figures, then the Python receivers' (CLUSTER_CLIENTS=go or
    python runs one of them)."""
    rb.raise_descriptor_limit()
    wanted = {x.strip() for x in os.environ.get("CLUSTER_CLIENTS", "go,python").split(",")}
    if "go" in wanted:
        run_go(tmp)
    if "python" in wanted:
        run_python(tmp, uri)


def run_python(tmp, uri):
    print(f"\ncluster, Python receivers: one chat room of {SOCKETS} sockets ({ACCOUNTS} accounts), "
          f"{rb.MESSAGES} sends of each kind; one process, then {PROCESSES} processes on one broker")
    procs = []
    try:
        single, port = start_server(tmp, "single", uri, "bench_cluster_one")
        procs.append(single)
        one = measure_set("one process", [port], [single.pid], None, uri, "bench_cluster_one")
        single.terminate()
        single.wait(30)

        broker, url = start_broker(tmp)
        procs.append(broker)
        servers = [start_server(tmp, f"shared{i}", uri, "bench_cluster_shared", url)
                   for i in range(PROCESSES)]
        procs.extend(p for p, _ in servers)
        many = measure_set(f"{PROCESSES} processes, one broker", [p for _, p in servers],
                           [p.pid for p, _ in servers], broker.pid, uri, "bench_cluster_shared")
        for kind in ("message", "typing"):
            ratio = many[kind][1] / one[kind][1]
            met = ratio <= GOAL_RATIO and many[kind][1] <= GOAL_MS
            print(f"  {kind}: p99 across processes / one process = {ratio:.2f} "
                  f"(goal at most {GOAL_RATIO:g} and {GOAL_MS:g} ms: {'met' if met else 'NOT met'})")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
