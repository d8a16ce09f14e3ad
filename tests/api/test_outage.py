"""What the API answers when its store cannot be asked, and what it leaves behind.

A store call that does not succeed (the store stopped, the deadline passed) is a
503 {"error": ...} with "Retry-After: 1", never a success, a refusal or an absence;
and once the store answers again it holds nothing that such an answer denied. The
module's server caps every store deadline at DEADLINE seconds
(VOKT_TEST_DEADLINE_SECONDS), so that the routes of one pause of the store answer in
a few seconds instead of ten each.
"""
import concurrent.futures
import datetime
import os
import tempfile
import threading
import time
import uuid

import pytest
import requests
from bson import ObjectId

import tokens
from servers import Server, server_env
from files_fixtures import multipart
from helpers import PASSWORD, auth, call, register, unique_email
from rooms_fixtures import Client
from teams_fixtures import ZERO, seed_member, seed_project_row

DEADLINE = 2
ACCESS = "Failed to check access"
READY = {"message": "VOKT API is ready", "status": "ready"}
HEALTH = b'{"message":"VOKT API is running","status":"ok"}'
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


@pytest.fixture(scope="module")
def server(store, workdir):
    """This module's own server, with its store deadlines cut to DEADLINE seconds."""
    db_name = f"t_outage_{uuid.uuid4().hex[:8]}"
    root = tempfile.mkdtemp(prefix="outage-", dir=workdir)
    srv = Server(root, server_env(store.uri, db_name, VOKT_TEST_DEADLINE_SECONDS=str(DEADLINE)))
    srv.db = store.client[db_name]
    srv.store = store
    yield srv
    srv.stop()
    problem = srv.stop_problem()
    assert not problem, problem


class Paused:
    """The store stopped for the length of a with block."""

    def __init__(self, server):
        self.store = server.store

    def __enter__(self):
        self.store.pause()
        return self

    def __exit__(self, *exc):
        self.store.resume()


def snapshot(server):
    """Every stored document of the module's database, and every file on its disk."""
    docs = {name: list(server.db[name].find().sort("_id")) for name in server.db.list_collection_names()}
    files = sorted(os.path.join(d, f)[len(server.data):] for d, _, fs in os.walk(server.data) for f in fs)
    return docs, files


def upload_body(headers, name="a.png", data=PNG):
    form_headers, body = multipart([("file", name, data)])
    return {"headers": {**headers, **form_headers}, "data": body}


@pytest.fixture(scope="module")
def world(server):
    """One of each record, made through the API by an owner who holds every role."""
    account = register(server, name="Owner")
    h = auth(account)
    me = account["user"]["id"]
    ok = lambda r, status=201: r.json() if r.status_code == status else pytest.fail(r.text)
    team = ok(call(server, "POST", "/api/teams", h, json={"name": "T"}))["id"]
    other = register(server, name="Other")
    ok(call(server, "POST", f"/api/teams/{team}/members/invite", h, json={"email": other["user"]["email"]}))
    project = ok(call(server, "POST", f"/api/teams/{team}/projects", h, json={"name": "P"}))["id"]
    seed_project_row(server, project, me, 8)
    personal = ok(call(server, "POST", "/api/projects", h, json={"name": "Mine"}))["id"]
    board = ok(call(server, "GET", f"/api/projects/{project}/board", h), 200)
    column = board["columns"][0]["id"]
    card = ok(call(server, "POST", f"/api/projects/{project}/columns/{column}/cards", h,
                   json={"title": "C", "assignees": [other["user"]["email"]]}))["id"]
    doc = ok(call(server, "POST", f"/api/teams/{team}/docs", h, json={"title": "D"}))["id"]
    event = ok(call(server, "POST", f"/api/projects/{project}/events", h,
                    json={"title": "E", "date": "2030-01-01"}))["id"]
    hook = ok(call(server, "POST", f"/api/projects/{project}/webhooks", h,
                   json={"name": "W", "url": "https://example.com/hook"}))["id"]
    file = ok(call(server, "POST", f"/api/projects/{project}/files/upload", **upload_body(h, "f.txt", b"f")))["id"]
    key = ok(call(server, "POST", "/api/users/me/api-keys", h, json={"name": "K", "scopes": ["read:teams"]}))["id"]
    ok(call(server, "PUT", f"/api/projects/{project}/whiteboard", h, json={"data": "drawing"}), 200)
    notif = str(server.db.notifications.insert_one({
        "user_id": ObjectId(me), "type": "assign", "message": "m", "project_id": ObjectId(project),
        "read": False, "created_at": datetime.datetime.now(datetime.timezone.utc)}).inserted_id)
    return dict(account=account, h=h, me=me, team=team, other=other["user"]["id"], project=project,
                personal=personal, column=column, card=card, doc=doc, event=event, hook=hook,
                file=file, key=key, notif=notif)


def routes(w):
    """Every route that asks the store: (method, path, request arguments, the text of
    its 503 when the store does not answer its first call)."""
    h, t, p, me = w["h"], w["team"], w["project"], w["me"]
    refresh = w["account"]["refresh_token"]
    email = w["account"]["user"]["email"]
    return [
        ("POST", "/api/auth/register", {"json": {"name": "N", "email": unique_email(), "password": "pw"}},
         "Failed to create user"),
        ("POST", "/api/auth/login", {"json": {"email": email, "password": PASSWORD}}, "Failed to sign in"),
        ("POST", "/api/auth/refresh", {"json": {"refresh_token": refresh}}, "Failed to refresh token"),
        ("GET", "/api/users/me", {"headers": h}, "Failed to fetch user"),
        ("PUT", "/api/users/me", {"headers": h, "json": {"name": "Renamed"}}, "Failed to update user"),
        ("PUT", "/api/users/me", {"headers": h, "json": {"email": unique_email()}}, "Failed to update user"),
        ("PUT", "/api/users/me/password", {"headers": h, "json": {"current_password": PASSWORD,
                                                                   "new_password": "x"}},
         "Failed to fetch user"),
        ("GET", "/api/users/search?q=Own", {"headers": h}, "Failed to search users"),
        ("POST", "/api/users/me/avatar", upload_body(h), "Failed to update user"),
        ("GET", "/api/users/me/files", {"headers": h}, "Failed to fetch files"),
        ("POST", "/api/users/me/files/folder", {"headers": h, "json": {"name": "F"}}, "Failed to create folder"),
        ("POST", "/api/users/me/files/upload", upload_body(h, "u.txt", b"u"), "Failed to save file"),
        ("GET", "/api/users/me/api-keys", {"headers": h}, "Failed to fetch keys"),
        ("POST", "/api/users/me/api-keys", {"headers": h, "json": {"name": "K2", "scopes": ["read:teams"]}},
         "Failed to store key"),
        ("DELETE", f"/api/users/me/api-keys/{w['key']}", {"headers": h}, "Failed to revoke key"),
        ("GET", "/api/teams", {"headers": h}, "Failed to fetch teams"),
        ("POST", "/api/teams", {"headers": h, "json": {"name": "New"}}, "Failed to create team"),
        ("GET", f"/api/teams/{t}", {"headers": h}, ACCESS),
        ("PUT", f"/api/teams/{t}", {"headers": h, "json": {"name": "x"}}, ACCESS),
        ("DELETE", f"/api/teams/{t}", {"headers": h}, ACCESS),
        ("GET", f"/api/teams/{t}/members", {"headers": h}, ACCESS),
        ("POST", f"/api/teams/{t}/members/invite", {"headers": h, "json": {"email": unique_email()}}, ACCESS),
        ("PUT", f"/api/teams/{t}/members/{w['other']}", {"headers": h, "json": {"role_flags": 4}}, ACCESS),
        ("DELETE", f"/api/teams/{t}/members/{w['other']}", {"headers": h}, ACCESS),
        ("POST", f"/api/teams/{t}/avatar", upload_body(h), ACCESS),
        ("POST", f"/api/teams/{t}/banner", upload_body(h), ACCESS),
        ("GET", f"/api/teams/{t}/avatar", {"headers": h}, ACCESS),
        ("GET", f"/api/teams/{t}/banner", {"headers": h}, ACCESS),
        ("GET", f"/api/teams/{t}/projects", {"headers": h}, ACCESS),
        ("POST", f"/api/teams/{t}/projects", {"headers": h, "json": {"name": "x"}}, ACCESS),
        ("GET", f"/api/teams/{t}/chat", {"headers": h}, ACCESS),
        ("GET", f"/api/teams/{t}/docs", {"headers": h}, ACCESS),
        ("POST", f"/api/teams/{t}/docs", {"headers": h, "json": {"title": "x"}}, ACCESS),
        ("GET", f"/api/teams/{t}/events", {"headers": h}, ACCESS),
        ("POST", f"/api/teams/{t}/events", {"headers": h, "json": {"title": "x", "date": "2030-01-02"}}, ACCESS),
        ("GET", f"/api/teams/{t}/files", {"headers": h}, ACCESS),
        ("POST", f"/api/teams/{t}/files/folder", {"headers": h, "json": {"name": "x"}}, ACCESS),
        ("POST", f"/api/teams/{t}/files/upload", upload_body(h, "t.txt", b"t"), ACCESS),
        ("GET", "/api/projects", {"headers": h}, "Failed to fetch teams"),
        ("POST", "/api/projects", {"headers": h, "json": {"name": "x"}}, "Failed to create project"),
        ("GET", f"/api/projects/{p}", {"headers": h}, ACCESS),
        ("PUT", f"/api/projects/{p}", {"headers": h, "json": {"name": "x"}}, ACCESS),
        ("PUT", f"/api/projects/{p}/archive", {"headers": h}, ACCESS),
        ("DELETE", f"/api/projects/{p}", {"headers": h}, ACCESS),
        ("GET", f"/api/projects/{p}/members", {"headers": h}, ACCESS),
        ("POST", f"/api/projects/{p}/members", {"headers": h, "json": {"user_id": w["other"]}}, ACCESS),
        ("PUT", f"/api/projects/{p}/members/{me}", {"headers": h, "json": {"role_flags": 1}}, ACCESS),
        ("DELETE", f"/api/projects/{p}/members/{me}", {"headers": h}, ACCESS),
        ("GET", f"/api/projects/{p}/board", {"headers": h}, ACCESS),
        ("POST", f"/api/projects/{p}/columns", {"headers": h, "json": {"title": "x"}}, ACCESS),
        ("PUT", f"/api/projects/{p}/columns/{w['column']}", {"headers": h, "json": {"title": "x"}}, ACCESS),
        ("PUT", f"/api/projects/{p}/columns/{w['column']}/position", {"headers": h, "json": {"position": 9}},
         ACCESS),
        ("DELETE", f"/api/projects/{p}/columns/{w['column']}", {"headers": h}, ACCESS),
        ("POST", f"/api/projects/{p}/columns/{w['column']}/cards", {"headers": h, "json": {"title": "x"}}, ACCESS),
        ("GET", f"/api/projects/{p}/events", {"headers": h}, ACCESS),
        ("POST", f"/api/projects/{p}/events", {"headers": h, "json": {"title": "x", "date": "2030-01-03"}},
         ACCESS),
        ("GET", f"/api/projects/{p}/files", {"headers": h}, ACCESS),
        ("POST", f"/api/projects/{p}/files/folder", {"headers": h, "json": {"name": "x"}}, ACCESS),
        ("POST", f"/api/projects/{p}/files/upload", upload_body(h, "p.txt", b"p"), ACCESS),
        ("GET", f"/api/projects/{p}/webhooks", {"headers": h}, ACCESS),
        ("POST", f"/api/projects/{p}/webhooks", {"headers": h, "json": {"name": "x", "url": "https://x"}},
         ACCESS),
        ("GET", f"/api/projects/{p}/whiteboard", {"headers": h}, ACCESS),
        ("PUT", f"/api/projects/{p}/whiteboard", {"headers": h, "json": {"data": "other"}}, ACCESS),
        ("PUT", f"/api/cards/{w['card']}", {"headers": h, "json": {"title": "x"}}, "Failed to update card"),
        ("PUT", f"/api/cards/{w['card']}/move", {"headers": h, "json": {"column_id": w["column"]}},
         "Failed to move card"),
        ("DELETE", f"/api/cards/{w['card']}", {"headers": h}, "Failed to delete card"),
        ("GET", f"/api/docs/{w['doc']}", {"headers": h}, "Failed to fetch doc"),
        ("PUT", f"/api/docs/{w['doc']}", {"headers": h, "json": {"title": "x"}}, "Failed to update doc"),
        ("DELETE", f"/api/docs/{w['doc']}", {"headers": h}, "Failed to delete doc"),
        ("PUT", f"/api/events/{w['event']}", {"headers": h, "json": {"title": "x"}}, "Failed to update event"),
        ("DELETE", f"/api/events/{w['event']}", {"headers": h}, "Failed to delete event"),
        ("PUT", f"/api/webhooks/{w['hook']}", {"headers": h, "json": {"name": "x"}}, "Failed to update webhook"),
        ("PUT", f"/api/webhooks/{w['hook']}/toggle", {"headers": h}, "Failed to update webhook"),
        ("DELETE", f"/api/webhooks/{w['hook']}", {"headers": h}, "Failed to delete webhook"),
        ("GET", "/api/notifications", {"headers": h}, "Failed to fetch notifications"),
        ("PUT", "/api/notifications/read-all", {"headers": h}, "Failed to mark notifications as read"),
        ("PUT", f"/api/notifications/{w['notif']}/read", {"headers": h}, "Failed to mark notification as read"),
        ("DELETE", f"/api/notifications/{w['notif']}", {"headers": h}, "Failed to delete notification"),
        ("GET", f"/api/files/{w['file']}/download", {"headers": h}, "Failed to fetch file"),
        ("DELETE", f"/api/files/{w['file']}", {"headers": h}, "Failed to delete file"),
    ]


def timed(method, server, path, kwargs):
    start = time.monotonic()
    r = requests.request(method, server.url(path), timeout=60, **kwargs)
    return r, time.monotonic() - start


def test_every_route_fails_as_a_failure_and_leaves_nothing_behind(server, world):
    table = routes(world)
    before = snapshot(server)
    # Sixteen at a time: fewer than the server's workers, so no request waits for
    # one and each answers within its own deadline.
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        # Store connections that were just used: the driver sends a command on them
        # without checking them first, as it does on busy ones.
        list(pool.map(lambda _: call(server, "GET", "/api/teams", world["h"]), range(64)))
        with Paused(server):
            answers = list(pool.map(lambda row: timed(row[0], server, row[1], row[2]), table))
    failures = []
    for (method, path, _, text), (r, elapsed) in zip(table, answers):
        got = (r.status_code, r.json() if r.headers.get("Content-Type") == "application/json" else r.text,
               r.headers.get("Retry-After"))
        if got != (503, {"error": text}, "1") or elapsed > DEADLINE + 2:
            failures.append(f"{method} {path}: {got} after {elapsed:.1f} s")
    assert not failures, "\n".join(failures)
    # A command that reached the stopped store would be carried out now.
    time.sleep(1.5)
    assert snapshot(server) == before


def test_sockets_tell_an_outage_from_a_refusal(server, world):
    user = world["me"]
    with Paused(server):
        for path, key in [(f"/ws/team/{world['team']}/chat", "message"),
                          (f"/ws/whiteboard/{world['project']}", "payload")]:
            c = Client(server, path, user=user)
            assert c.recv(timeout=DEADLINE + 5) == {key: ACCESS, "type": "error"}
            assert c.ended_without_close_frame()


def test_a_chat_message_the_store_did_not_take_reaches_no_one(server, world):
    team, me = world["team"], world["me"]
    a = Client(server, f"/ws/team/{team}/chat", user=me)
    b = Client(server, f"/ws/team/{team}/chat", user=world["other"])
    a.recv_until("presence")
    b.recv_until("presence")
    a.recv_until("presence")
    with Paused(server):
        a.send({"type": "message", "content": "unsaved"})
        assert a.recv(timeout=DEADLINE + 5) == {"message": "Failed to send message", "type": "error"}
    assert b.nothing()
    a.send({"type": "message", "content": "saved"})
    assert a.recv()["message"]["content"] == b.recv()["message"]["content"] == "saved"
    time.sleep(1.5)
    assert [m["content"] for m in server.db.chat_messages.find({"team_id": ObjectId(team)})] == ["saved"]
    a.close()
    b.close()


def test_readiness_follows_the_store_and_health_does_not(server):
    r = requests.get(server.url("/api/health/ready"), timeout=10)
    assert (r.status_code, r.json()) == (200, READY)
    with Paused(server):
        start = time.monotonic()
        r = requests.get(server.url("/api/health/ready"), timeout=10)
        elapsed = time.monotonic() - start
        health = requests.get(server.url("/api/health"), timeout=5)
    assert (r.status_code, r.json(), r.headers["Retry-After"]) == (
        503, {"error": "Store is not answering"}, "1")
    assert 1.5 <= elapsed <= 4, elapsed
    assert (health.status_code, health.content) == (200, HEALTH)
    r = requests.get(server.url("/api/health/ready"), timeout=10)
    assert (r.status_code, r.json()) == (200, READY)


def test_creations_under_a_pause_are_stored_exactly_when_answered(server, world):
    """Cards made without pause by several clients while the store stops and goes
    on: each 201 is a stored card, each 503 stores none, also when its insert had
    reached the store before the deadline."""
    h, p, column = world["h"], world["project"], world["column"]
    path = f"/api/projects/{p}/columns/{column}/cards"
    created, refused, stop = [], [], threading.Event()
    lock = threading.Lock()

    def client(n):
        i = 0
        while not stop.is_set():
            title = f"load {n}-{i}"
            i += 1
            r = requests.post(server.url(path), json={"title": title}, headers=h, timeout=60)
            with lock:
                if r.status_code == 201:
                    created.append(r.json()["id"])
                else:
                    assert (r.status_code, r.headers.get("Retry-After")) == (503, "1"), r.text
                    refused.append(title)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    with Paused(server):
        time.sleep(DEADLINE + 1)
    time.sleep(1.5)
    stop.set()
    for t in threads:
        t.join()
    assert created and refused

    def stored():
        return {str(c["_id"]) for c in server.db.cards.find({"title": {"$regex": "^load "}})}

    deadline = time.monotonic() + 20
    while stored() != set(created) and time.monotonic() < deadline:
        time.sleep(0.25)
    assert stored() == set(created)
    time.sleep(2)  # and no late insert comes back
    assert stored() == set(created)
    assert not server.db.cards.find_one({"title": {"$in": refused}})


# --- records that are not there ---------------------------------------------------------------

def other_projects_column(server, w):
    other = call(server, "POST", "/api/projects", w["h"], json={"name": "Other"}).json()["id"]
    column = call(server, "GET", f"/api/projects/{other}/board", w["h"]).json()["columns"][0]["id"]
    path = f"/api/projects/{w['project']}/columns/{column}"
    return "PUT", path, {"headers": w["h"], "json": {"title": "Hijack"}}, (
        lambda: server.db.board_columns.find_one({"_id": ObjectId(column)})["title"] == "To Do")


def team_without_record(kind):
    def setup(server, w):
        team = str(ObjectId())
        seed_member(server, team, w["me"], 4)
        gone = lambda: server.db.teams.find_one({"_id": ObjectId(team)}) is None
        if kind == "update":
            return "PUT", f"/api/teams/{team}", {"headers": w["h"], "json": {"name": "x"}}, gone
        return "POST", f"/api/teams/{team}/banner", upload_body(w["h"]), (
            lambda: gone() and not os.path.exists(os.path.join(server.data, "teams", team)))
    return setup


def project_without_record(server, w):
    project = str(ObjectId())
    seed_project_row(server, project, w["me"], 8)
    return "PUT", f"/api/projects/{project}", {"headers": w["h"], "json": {"name": "x"}}, (
        lambda: server.db.projects.find_one({"_id": ObjectId(project)}) is None)


def user_without_record(kind):
    def setup(server, w):
        uid = str(ObjectId())
        h = tokens.bearer_for(uid)
        if kind == "update":
            return "PUT", "/api/users/me", {"headers": h, "json": {"name": "Ghost"}}, (
                lambda: server.db.users.count_documents({"name": "Ghost"}) == 0)
        return "POST", "/api/users/me/avatar", upload_body(h), (
            lambda: not os.path.exists(os.path.join(server.data, "users", uid)))
    return setup


@pytest.mark.parametrize("setup,text", [
    pytest.param(other_projects_column, "Column not found", id="rename-another-projects-column"),
    pytest.param(team_without_record("update"), "Team not found", id="update-team-gone"),
    pytest.param(team_without_record("image"), "Team not found", id="team-image-team-gone"),
    pytest.param(project_without_record, "Project not found", id="update-project-gone"),
    pytest.param(user_without_record("update"), "User not found", id="update-me-user-gone"),
    pytest.param(user_without_record("avatar"), "User not found", id="avatar-user-gone"),
])
def test_a_record_that_is_not_there_is_not_found(server, world, setup, text):
    """Routes that answer a record as stored, once answered with a record of zero
    values (or with a failure) when there was none, and that wrote nothing."""
    method, path, kwargs, unchanged = setup(server, world)
    r = requests.request(method, server.url(path), timeout=30, **kwargs)
    assert (r.status_code, r.json()) == (404, {"error": text})
    assert unchanged()


def test_a_board_read_that_runs_out_of_time_is_no_board(server, world):
    """A board whose cards take longer to read than the deadline: the answer is a
    503, never the board without its cards (or with some of them). The module's last
    test."""
    h = world["h"]
    project = call(server, "POST", "/api/projects", h, json={"name": "Large"}).json()["id"]
    board = call(server, "GET", f"/api/projects/{project}/board", h).json()
    column = ObjectId(board["columns"][0]["id"])
    now = datetime.datetime.now(datetime.timezone.utc)
    # Reading this many takes the store several times the deadline here.
    count = 40000
    server.db.cards.insert_many(
        [{"column_id": column, "project_id": ObjectId(project), "title": f"c{i}", "description": "",
          "priority": "Medium", "color": "neutral", "assignees": [], "subtasks": [], "position": i,
          "created_by": ObjectId(world["me"]), "created_at": now, "updated_at": now}
         for i in range(count)], ordered=False)
    r = call(server, "GET", f"/api/projects/{project}/board", h)
    if r.status_code == 200:  # a store fast enough to read them all in time
        assert sum(len(c["cards"]) for c in r.json()["columns"]) == count
    else:
        assert (r.status_code, r.json(), r.headers["Retry-After"]) == (
            503, {"error": "Failed to fetch cards"}, "1")
    # The cards stay: the module's last test, since they would slow every later read
    # of cards (deleting them takes longer than making them).
