"""The board read under load: GET /api/projects/:projectId/board on a board of 10
columns with 50 cards each and on one of 1 column with 500 cards.

Next to each, in the same run and at the same concurrency: the floor, the server's
store queries (the columns, then each column's cards by a query of its own) issued
straight through the C driver by out/release/board_floor; and, for comparison, the
form that reads the cards of all columns at once by their ids ($in), which the
store cannot answer from an index. The server also makes its one membership lookup
per request, which the floor does not.

The store, not the server, limits these reads (it decodes every card it sends), so
the load uses a few connections only: at the simple scenarios' 64 every side would
just queue behind the store.
Both boards are seeded before either is measured, so each query meets the same
collections.

run() is called by bench/run.py with the running store and server.
"""
import os
import re
import subprocess
import uuid
from datetime import datetime, timedelta, timezone

import pymongo
import requests

import measure
from bson import ObjectId

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLOOR = os.path.join(ROOT, "out/release/board_floor")
DB_NAME = "bench"
BOARDS = [("10 columns x 50 cards", 10, 50), ("1 column x 500 cards", 1, 500)]
MAX_CONNECTIONS = 4


def account(base):
    email = f"bench-{uuid.uuid4().hex[:12]}@example.com"
    r = requests.post(base + "/api/auth/register",
                      json={"name": "Bench", "email": email, "password": "bench password"}, timeout=30)
    r.raise_for_status()
    body = r.json()
    return ObjectId(body["user"]["id"]), body["access_token"]


def seed_board(db, owner, columns, cards_per_column):
    """A personal project of the owner with that board; cards look like real ones."""
    now = datetime.now(timezone.utc)
    project = db.projects.insert_one({
        "team_id": ObjectId("0" * 24), "name": "Bench board", "description": "", "visibility": "private",
        "is_public": False, "is_archived": False, "created_by": owner, "created_at": now,
        "updated_at": now}).inserted_id
    db.project_members.insert_one({"project_id": project, "user_id": owner, "role_flags": 8, "added_at": now})
    cards = []
    for c in range(columns):
        column = db.board_columns.insert_one({
            "project_id": project, "title": f"Column {c}", "position": c, "created_at": now,
            "updated_at": now}).inserted_id
        for i in range(cards_per_column):
            cards.append({
                "column_id": column, "project_id": project, "title": f"Task {c}.{i}: check the release notes",
                "description": "Read the draft, fix the links and ask the team for the missing items.",
                "priority": "Medium", "color": "neutral", "due_date": now + timedelta(days=30 + i),
                "assignees": ["ann@example.com", "bob@example.com"],
                "subtasks": [{"id": 1, "text": "draft", "done": True}, {"id": 2, "text": "review", "done": False}],
                "position": i, "created_by": owner, "created_at": now, "updated_at": now})
    db.cards.insert_many(cards)
    return project


def wrk(url, token, args, connections):
    return measure.wrk(url, min(args.threads, connections), connections, args.duration,
                    headers=[f"Authorization: Bearer {token}"], options=["--timeout", "60s"])


def floor(uri, project, mode, args, connections):
    out = subprocess.run([FLOOR, uri, DB_NAME, str(project), mode, str(connections), str(args.duration)],
                         capture_output=True, text=True, check=True).stdout
    v = dict(re.findall(r"(\w+)=([\d.]+)", out))
    return {"rps": float(v["reads"]) / float(v["seconds"]), "p50": float(v["p50"]), "p90": float(v["p90"]),
            "p99": float(v["p99"]), "non2xx": int(v["failed"])}


def line(name, side, r):
    print(f"{name:34} {side:10} {r['rps']:10.0f} {r['p50']:8.3f} {r['p90']:8.3f} {r['p99']:8.3f}"
          + (f"  ({r['non2xx']} failed)" if r["non2xx"] else ""))


def ratio(name, a, b, what):
    print(f"{name:34} {'ratio':10} {a['rps'] / b['rps']:10.2f} {a['p50'] / b['p50']:8.2f} "
          f"{a['p90'] / b['p90']:8.2f} {a['p99'] / b['p99']:8.2f}   ({what})")


def run(args, uri, port):
    if not os.path.exists(FLOOR):
        print(f"bench: {FLOOR} is missing; the board scenarios are skipped")
        return
    base = f"http://127.0.0.1:{port}"
    owner, token = account(base)
    connections = min(args.connections, MAX_CONNECTIONS)
    client = pymongo.MongoClient(uri)
    try:
        db = client[DB_NAME]
        projects = [seed_board(db, owner, columns, per_column) for _, columns, per_column in BOARDS]
        print()
        print(f"board read: {connections} connections, {db.cards.count_documents({})} cards in the store")
        header = f"{'board read':34} {'side':10} {'reads/s':>10} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8}"
        print(header)
        print("-" * len(header))
        for (name, columns, per_column), project in zip(BOARDS, projects):
            url = f"{base}/api/projects/{project}/board"
            r = requests.get(url, headers={"Authorization": f"Bearer {token}"}, timeout=60)
            r.raise_for_status()
            assert sum(len(c["cards"]) for c in r.json()["columns"]) == columns * per_column
            ours = wrk(url, token, args, connections)
            each = floor(uri, project, "per-column", args, connections)
            two = floor(uri, project, "two", args, connections)
            line(name, "vokt", ours)
            line("", "floor", each)
            line("", "by $in", two)
            ratio("", ours, each, "vokt / floor")
            ratio("", two, each, "by $in / floor")
    finally:
        client.close()
