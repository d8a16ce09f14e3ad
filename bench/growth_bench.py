"""The hot reads as the store grows: each read a person's screen makes most, for one
caller whose own data stays the same while the records of others (other users,
teams, projects, their cards, messages, events, files) grow in the same collections
from 0 to 10,000 to 100,000 a collection.

A read whose store query is served by an index stays flat as the others grow; one
that hands the store a whole collection grows with it. Each read is measured with
wrk at 1 and at 16 connections, on each backend of the embedded store (a store and
a server of its own for each), and the table gives the median latency in ms.

Last, a write: POST of a card into a column of the caller's (emptied before each
measurement), which reads the caller's role, the column and its card count.

The caller's data: 20 teams of 5 members, a team project with a board of 10 columns
of 50 cards and 5 project members, one more project in each other team, 20
notifications, 50 chat messages, 10 docs, 10 events this month and 10 files in the
first team.

The caller's second team has 10 folders and 10 events this month too, but one in ten
of the others' files and events lands in it: in a folder of its file area, and in
other months of its calendar. Its two reads show how a listing grows with its own
area or calendar, which the store narrows to that team's records only.

Run by bench/run.py (scenario "growth"), or alone:
  .venv/bin/python bench/growth_bench.py [--backends postgresql,sqlite]
      [--sizes 0,10000,100000] [--duration 5] [--store-bin ...] [--server-bin ...]
      [--stock]
--stock runs the PostgreSQL store as FerretDB alone makes it, without the companion
indexes of tools/store/indexes.go (its trigger is dropped before the server starts),
and --server-bin can name the build of an earlier version: the figures before.
--also-server-bin starts a second server, of another build, on the same store and
measures each read on both in turn, twice (A, B, A, B), so that a busy machine weighs
on both alike; it also says when the two answer a read differently. The data is made
through the first server (--server-bin), so that one should be the newer build.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import random
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from datetime import datetime, timedelta, timezone

import pymongo
import requests
from bson import Int64, ObjectId

import measure
import processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DB_NAME = "growth"
TEAMS, MEMBERS, COLUMNS, CARDS = 20, 5, 10, 50
ZERO = ObjectId("0" * 24)


class Stack:
    """A store on one backend and a server on it, in a temporary folder of their own."""

    def __init__(self, backend, store_bin, server_bin, stock=False, also_bin=None):
        self.tmp = tempfile.mkdtemp(prefix=f"vokt-growth-{backend}-")
        self.store, self.uri = processes.start_store(
            self.tmp, who=f"growth ({backend})", backend=backend, binary=store_bin,
            log=os.path.join(self.tmp, "store.log"))
        if stock and backend == "postgresql":
            subprocess.run(["psql", "-h", os.path.join(self.tmp, "store", "socket"), "-U", "postgres", "-d",
                            "ferretdb", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c",
                            "DROP EVENT TRIGGER store_index_created; DROP EVENT TRIGGER store_index_dropped"],
                           check=True, timeout=60)
        tree = os.path.join(self.tmp, "tree")
        for d in ("server", "build", "data"):
            os.makedirs(os.path.join(tree, d))
        with open(os.path.join(tree, "build", "index.html"), "w") as f:
            f.write("<!doctype html><p>bench</p>\n")
        self.secret = secrets.token_hex(32)
        refresh = secrets.token_hex(32)
        self.servers, self.bases = [], []
        for binary in [server_bin] + ([also_bin] if also_bin else []):
            port = processes.free_port()
            env = dict(os.environ, MONGO_URI=self.uri, MONGO_DB_NAME=DB_NAME, PORT=str(port),
                       JWT_SECRET=self.secret, JWT_REFRESH_SECRET=refresh)
            server = subprocess.Popen([binary], cwd=os.path.join(tree, "server"), env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.servers.append(server)
            if not processes.wait_port(port, server, 60):
                sys.exit(f"growth: the server {binary} did not start")
            self.bases.append(f"http://127.0.0.1:{port}")
        self.server, self.base = self.servers[0], self.bases[0]
        self.client = pymongo.MongoClient(self.uri)
        self.db = self.client[DB_NAME]

    def stop(self):
        self.client.close()
        for p in self.servers + [self.store]:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


def api(base, method, path, token=None, **kw):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    r = requests.request(method, base + path, headers=headers, timeout=120, **kw)
    r.raise_for_status()
    return r.json()


def access_token(secret, user_id, email):
    """An access token of the server's form, signed here: a run on a slow store
    outlasts a token's 15 minutes, and signing in again needs the store."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    now = int(time.time())
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64(json.dumps({"user_id": user_id, "email": email, "exp": now + 900, "iat": now},
                          separators=(",", ":")).encode())
    sig = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(sig)}"


def seed_caller(stack):
    """The caller's own data; gives (a function giving a fresh access token, the reads
    as (name, path[, body, reset]))."""
    base, db = stack.base, stack.db
    now = datetime.now(timezone.utc).replace(microsecond=0)

    def account(name):
        email = f"{name}-{uuid.uuid4().hex[:10]}@growth.example"
        return api(base, "POST", "/api/auth/register",
                   json={"name": name, "email": email, "password": "growth pw"})

    me = account("caller")
    token, my_id = me["access_token"], ObjectId(me["user"]["id"])
    others = [account(f"member{i}") for i in range(MEMBERS - 1)]
    teams = []
    for t in range(TEAMS):
        team = api(base, "POST", "/api/teams", token, json={"name": f"Team {t}", "workspace_id": "growth"})
        teams.append(team["id"])
        for o in others:
            api(base, "POST", f"/api/teams/{team['id']}/members/invite", token,
                json={"email": o["user"]["email"], "role_flags": 2})
        api(base, "POST", f"/api/teams/{team['id']}/projects", token, json={"name": f"Project {t}"})
    first, second = teams[0], teams[1]
    project = api(base, "GET", f"/api/teams/{first}/projects", token)[0]["id"]
    pid = ObjectId(project)

    # The board, replaced by 10 columns of 50 cards shaped like real ones.
    db.board_columns.delete_many({"project_id": pid})
    cards = []
    for c in range(COLUMNS):
        column = db.board_columns.insert_one({
            "project_id": pid, "title": f"Column {c}", "position": c, "created_at": now,
            "updated_at": now}).inserted_id
        cards += [card_doc(column, pid, my_id, i, now) for i in range(CARDS)]
    db.cards.insert_many(cards)
    for o in others:
        api(base, "POST", f"/api/projects/{project}/members", token, json={"user_id": o["user"]["id"], "role_flags": 2})
    db.notifications.insert_many([notification_doc(my_id, pid, now - timedelta(minutes=i)) for i in range(20)])
    db.chat_messages.insert_many([message_doc(ObjectId(first), my_id, i) for i in range(50)])
    for i in range(10):
        api(base, "POST", f"/api/teams/{first}/docs", token, json={"title": f"Doc {i}", "content": "notes " * 50})
        api(base, "POST", f"/api/teams/{first}/events", token,
            json={"title": f"Event {i}", "date": now.strftime("%Y-%m-") + f"{i + 10:02d}", "time": "10:00"})
        for team in (first, second):
            api(base, "POST", f"/api/teams/{team}/files/folder", token, json={"name": f"Folder {i}"})
        api(base, "POST", f"/api/teams/{second}/events", token,
            json={"title": f"Event {i}", "date": now.strftime("%Y-%m-") + f"{i + 10:02d}", "time": "10:00"})
    folder = api(base, "GET", f"/api/teams/{second}/files", token)[0]["id"]
    stack.own = {"team": ObjectId(second), "folder": ObjectId(folder)}
    month = now.strftime("%Y-%m")
    # Cards are posted into a column of a project of their own, emptied before each
    # measurement, so that the board read above stays the same.
    spare = api(base, "POST", "/api/projects", token, json={"name": "Posting"})["id"]
    spare_column = api(base, "GET", f"/api/projects/{spare}/board", token)["columns"][0]["id"]
    posted = json.dumps({"title": "Posted card", "priority": "High", "assignees": []})
    reads = [
        ("board 10x50", f"/api/projects/{project}/board"),
        ("team list (20)", "/api/teams"),
        ("team members (5)", f"/api/teams/{first}/members"),
        ("projects (20)", "/api/projects"),
        ("project members (5)", f"/api/projects/{project}/members"),
        ("inbox (20)", "/api/notifications"),
        ("chat history (50)", f"/api/teams/{first}/chat"),
        ("docs (10)", f"/api/teams/{first}/docs"),
        ("events of a month (10)", f"/api/teams/{first}/events?month={month}"),
        ("team files (10)", f"/api/teams/{first}/files"),
        ("files, growing area (10)", f"/api/teams/{second}/files"),
        ("events, growing calendar", f"/api/teams/{second}/events?month={month}"),
        ("the caller's user", "/api/users/me"),
        ("POST a card", f"/api/projects/{spare}/columns/{spare_column}/cards", posted,
         lambda: db.cards.delete_many({"column_id": ObjectId(spare_column)})),
    ]
    return (lambda: access_token(stack.secret, me["user"]["id"], me["user"]["email"])), reads


def card_doc(column, project, creator, i, now):
    return {
        "column_id": column, "project_id": project, "title": f"Task {i}: check the release notes",
        "description": "Read the draft, fix the links and ask the team for the missing items.",
        "priority": "Medium", "color": "neutral", "due_date": now + timedelta(days=30 + i),
        "assignees": ["ann@example.com", "bob@example.com"],
        "subtasks": [{"id": 1, "text": "draft", "done": True}, {"id": 2, "text": "review", "done": False}],
        "position": i, "created_by": creator, "created_at": now, "updated_at": now}


def notification_doc(user, project, at):
    return {"user_id": user, "type": "assign", "message": 'You have been assigned to the task "Task"',
            "project_id": project, "card_id": ObjectId(), "read": False, "created_at": at}


def message_doc(team, user, i):
    return {"team_id": team, "user_id": user, "user_name": "Someone", "content": f"message {i} " * 8,
            "created_at": datetime.now(timezone.utc)}


def others(kind, n, now, own):
    """n records of others for one collection, in groups that look like real data:
    each other team has 5 members and a project, each other project 10 columns of
    50 cards, each other user 20 notifications, and so on; one in ten files and events
    goes into the caller's second team (own), outside what its reads list."""
    ids = [ObjectId() for _ in range(max(1, n // 10))]
    pick = lambda i: ids[i % len(ids)]  # noqa: E731
    if kind in ("events", "files"):
        for i, doc in enumerate(others_of(kind, n, now, pick)):
            if i % 10 == 9 and kind == "files":
                for key in ("project_id", "user_id"):
                    doc.pop(key, None)
                doc.update(team_id=own["team"], parent_id=own["folder"])
            elif i % 10 == 9:
                doc.update(scope="org", scope_id=own["team"], date=f"{1990 + i % 20}-01-{i % 28 + 1:02d}")
            yield doc
        return
    yield from others_of(kind, n, now, pick)


def others_of(kind, n, now, pick):
    if kind == "users":
        return ({"name": f"Other {i}", "email": f"other-{uuid.uuid4().hex}@growth.example",
                 "password_hash": "$2a$10$" + "x" * 53, "created_at": now, "updated_at": now} for i in range(n))
    if kind == "teams":
        return ({"name": f"Other team {i}", "workspace_id": "w", "created_by": ObjectId(), "created_at": now,
                 "updated_at": now} for i in range(n))
    if kind == "team_members":
        return ({"team_id": pick(i // 5), "user_id": ObjectId(), "role_flags": 2, "invited_by": ObjectId(),
                 "joined_at": now} for i in range(n))
    if kind == "projects":
        return ({"team_id": ObjectId(), "name": f"Other project {i}", "description": "", "visibility": "",
                 "is_public": False, "is_archived": False, "created_by": ObjectId(), "created_at": now,
                 "updated_at": now} for i in range(n))
    if kind == "project_members":
        return ({"project_id": pick(i // 5), "user_id": ObjectId(), "role_flags": 2, "added_at": now}
                for i in range(n))
    if kind == "board_columns":
        return ({"project_id": pick(i // 10), "title": f"Column {i % 10}", "position": i % 10, "created_at": now,
                 "updated_at": now} for i in range(n))
    if kind == "cards":
        return (card_doc(pick(i // 50), ObjectId(), ObjectId(), i % 50, now) for i in range(n))
    if kind == "notifications":
        return (notification_doc(pick(i // 20), ObjectId(), now) for i in range(n))
    if kind == "chat_messages":
        return (message_doc(pick(i // 50), ObjectId(), i) for i in range(n))
    if kind == "docs":
        return ({"team_id": pick(i // 10), "title": f"Doc {i}", "content": "notes " * 50, "created_by": ObjectId(),
                 "created_at": now, "updated_at": now} for i in range(n))
    if kind == "events":
        return ({"title": f"Event {i}", "date": now.strftime("%Y-%m-") + f"{i % 28 + 1:02d}", "time": "10:00",
                 "color": "", "description": "", "scope": "org" if i % 2 else "project",
                 "scope_id": pick(i // 10), "created_by": ObjectId(), "created_at": now, "updated_at": now}
                for i in range(n))
    if kind == "files":
        return ({"team_id" if i % 3 == 0 else "project_id" if i % 3 == 1 else "user_id": pick(i // 10),
                 "name": f"file-{i}.pdf", "type": "file", "size_bytes": Int64(1000 + i),
                 "storage_url": f"/uploads/x/file-{i}.pdf", "created_by": ObjectId(), "created_at": now,
                 "updated_at": now} for i in range(n))
    raise ValueError(kind)


KINDS = ["users", "teams", "team_members", "projects", "project_members", "board_columns", "cards",
         "notifications", "chat_messages", "docs", "events", "files"]


def grow(db, have, want, own):
    """Adds others to every collection until each holds want of them."""
    now = datetime.now(timezone.utc).replace(microsecond=0)
    t0 = time.monotonic()
    for kind in KINDS:
        batch = []
        for doc in others(kind, want - have, now, own):
            batch.append(doc)
            if len(batch) == 5000:
                db[kind].insert_many(batch, ordered=False)
                batch = []
        if batch:
            db[kind].insert_many(batch, ordered=False)
    return time.monotonic() - t0


def measure_read(base, read, token, connections, duration, tmp):
    """wrk's report of the read (a GET, or a POST of a JSON body) with that many
    connections."""
    path, body, reset = (list(read[1:]) + [None, None])[:3]
    if reset:
        reset()
    headers = [f"Authorization: Bearer {token}"]
    options = ["--timeout", "30s"]
    if body is not None:
        script = os.path.join(tmp, "post.lua")
        with open(script, "w") as f:
            f.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(body)}\n'
                    'wrk.headers["Content-Type"] = "application/json"\n')
        options += ["-s", script]
    # A read slower than a second gets enough time for a few answers per connection.
    start = time.monotonic()
    try:
        requests.request("POST" if body is not None else "GET", base + path, data=body, timeout=60,
                         headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    except requests.RequestException:
        pass
    once = time.monotonic() - start
    seconds = max(duration, int(once * 4) + 1)
    return measure.wrk(base + path, min(4, connections), connections, seconds, headers=headers,
                       options=options)


def cell(r):
    if r["p50"] != r["p50"] or r["rps"] == 0:  # no answer in time
        return "none".rjust(9)
    text = f"{r['p50']:.1f}" if r["p50"] < 1000 else f"{r['p50'] / 1000:.1f}s"
    return (text + ("!" if r["non2xx"] else "")).rjust(9)


def run_backend(backend, sizes, duration, store_bin, server_bin, only, stock=False, also_bin=None):
    stack = Stack(backend, store_bin, server_bin, stock, also_bin)
    # With a second server: each read on each, in turn, twice.
    labels = [""] if not also_bin else [" [first]", " [second]"]
    rounds = 1 if not also_bin else 2
    try:
        fresh_token, reads = seed_caller(stack)
        if only:
            reads = [r for r in reads if any(o in r[0] for o in only)]
        results = {}
        have = 0
        for size in sizes:
            if size > have:
                took = grow(stack.db, have, size, stack.own)
                print(f"growth: {backend}: {size} others a collection (added in {took:.0f} s)", flush=True)
                have = size
            for read in reads:
                name = read[0]
                token = fresh_token()
                if len(read) == 2:
                    answers = []
                    for base in stack.bases:
                        got = requests.get(base + read[1], headers={"Authorization": f"Bearer {token}"},
                                           timeout=60)
                        if got.status_code != 200:
                            print(f"growth: {name} answered {got.status_code}: {got.text[:200]}")
                        answers.append(got.content)
                    if len(set(answers)) > 1:
                        print(f"growth: {name}: the servers answer differently")
                for _ in range(rounds):
                    for base, label in zip(stack.bases, labels):
                        one = measure_read(base, read, token, 1, duration, stack.tmp)
                        many = measure_read(base, read, token, 16, duration, stack.tmp)
                        results[(name + label, size)] = (one, many)
                        load = os.getloadavg()[0]
                        print(f"growth: {backend:10} {name + label:33} {size:>7} others  p50 (ms) {cell(one)} at 1, "
                              f"{cell(many)} at 16  (load {load:.1f})", flush=True)
        return [(name + label, *rest) for name, *rest in reads for label in labels], results
    finally:
        stack.stop()


def table(backend, sizes, reads, results):
    print()
    print(f"p50 ms on {backend}, at 1 / 16 connections, by the others in each collection "
          f"('!' marks answers other than 200)")
    head = f"{'read':36}" + "".join(f"{f'{size} others':>22}" for size in sizes)
    print(head)
    print(f"{'':36}" + "".join(f"{'1 conn':>11}{'16 conn':>11}" for _ in sizes))
    for name, *_ in reads:
        line = f"{name:36}"
        for size in sizes:
            one, many = results[(name, size)]
            line += cell(one).rjust(11) + cell(many).rjust(11)
        print(line)


def run(args):
    """Called by bench/run.py: the table on each backend."""
    backends = [b for b in args.growth_backends.split(",") if b]
    sizes = [int(s) for s in args.growth_sizes.split(",") if s]
    store_bin = os.path.join(ROOT, ".tools/bin/vokt-store")
    server_bin = os.path.abspath(getattr(args, "server", os.path.join(ROOT, "out/release/vokt")))
    for backend in backends:
        reads, results = run_backend(backend, sizes, args.growth_duration, store_bin, server_bin, [])
        table(backend, sizes, reads, results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backends", default="postgresql,sqlite")
    ap.add_argument("--sizes", default="0,10000,100000")
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--store-bin", default=os.path.join(ROOT, ".tools/bin/vokt-store"))
    ap.add_argument("--server-bin", default=os.path.join(ROOT, "out/release/vokt"))
    ap.add_argument("--only", default="", help="comma-separated parts of read names")
    ap.add_argument("--stock", action="store_true", help="PostgreSQL without the companion indexes")
    ap.add_argument("--also-server-bin", default="", help="a second server's build, measured in turn")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    only = [o for o in args.only.split(",") if o]
    for backend in args.backends.split(","):
        reads, results = run_backend(backend, sizes, args.duration, args.store_bin, args.server_bin, only,
                                     args.stock, args.also_server_bin or None)
        table(backend + (" (stock)" if args.stock and backend == "postgresql" else ""), sizes, reads, results)


if __name__ == "__main__":
    random.seed(1)
    main()
