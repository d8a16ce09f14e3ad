"""Rooms across processes: one chat room of 3,000 sockets on one process, then the
same room spread over three processes that share a broker (Debian's redis-server),
each socket on the next process in turn. For each: the time from a send until the
last receiver has a chat message (stored, then to all 3,000) and a typing frame (to
the other 2,999), p50 and p99; the resident memory of an idle socket, alone in its
room (the servers' together, and the broker's); and the broker's CPU time during the
sends.

The sockets belong to 10 accounts, 300 sockets each (tabs), so that the chat's
presence list (one entry per user, sent to everyone on every join) stays short: the
joins are not what is measured. The client processes and their clock are those of
bench/rooms_bench.py; each sender waits until every receiver has a frame before it
sends the next one.

run(tmp, uri) is called by bench/run.py with its temporary folder and the store's
URI; it starts its own servers and broker.
"""
import os
import secrets
import socket
import statistics
import subprocess
import time
from datetime import datetime, timezone

import pymongo
from bson import ObjectId

import measure
import rooms_bench as rb

SOCKETS = 3000
ACCOUNTS = 10
PROCESSES = 3
NOW = datetime.now(timezone.utc)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The goal across processes: a last-receiver p99 at most this many times one
# process's, and at most GOAL_MS.
GOAL_RATIO = 2.0
GOAL_MS = 25.0
SECRET = secrets.token_hex(32)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_server(tmp, name, uri, db, redis_url=None):
    tree = os.path.join(tmp, name)
    for d in ("server", "build", "data"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    with open(os.path.join(tree, "build", "index.html"), "w") as f:
        f.write("<!doctype html><p>bench</p>\n")
    port = free_port()
    env = dict(os.environ, MONGO_URI=uri, MONGO_DB_NAME=db, PORT=str(port), JWT_SECRET=SECRET,
               JWT_REFRESH_SECRET=SECRET + "r")
    env.pop("REDIS_URL", None)
    if redis_url:
        env["REDIS_URL"] = redis_url
    proc = subprocess.Popen([os.path.join(ROOT, "out/release/vokt")],
                            cwd=os.path.join(tree, "server"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        raise RuntimeError(f"bench: the server {name} did not start")
    return proc, port


def start_broker(tmp):
    port = free_port()
    folder = os.path.join(tmp, "broker")
    os.makedirs(folder, exist_ok=True)
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                             "--save", "", "--appendonly", "no", "--dir", folder,
                             "--client-output-buffer-limit", "pubsub 256mb 64mb 60"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        raise RuntimeError("bench: redis-server did not start")
    return proc, f"redis://127.0.0.1:{port}/0"


def cpu_seconds(pid):
    """The user and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
            cpu = cpu_seconds(broker_pid) if broker_pid else 0.0
            start = time.monotonic()
            first, last = rb.fan_out(clients, receivers, text_of, pattern)
            took = time.monotonic() - start
            result[kind] = (statistics.median(last), rb.percentile(last, 99),
                            statistics.median(first))
            if broker_pid:
                used = cpu_seconds(broker_pid) - cpu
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


def run(tmp, uri):
    rb.raise_descriptor_limit()
    print(f"\ncluster: one chat room of {SOCKETS} sockets ({ACCOUNTS} accounts), "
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
