"""Several server processes on one store and one broker (a real redis-server): the
live rooms across processes (chat both ways, typing, edits and deletes, the
whiteboard's relay), the event sockets' board events, notifications and ends of
access, presence lists equal to those of one process, the clients of a
process that dies, a broker that goes away and comes back, and one reminder pass
among processes that start together.

Each test starts its own processes, addressed directly; teams and projects are
seeded in the store, tokens signed by the test."""
import os
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta, timezone

import pytest
import requests
from bson import ObjectId

import tokens
from boards_fixtures import EDITOR, OWNER, VIEWER, User, team_project
from rooms_fixtures import Client, seed_project, seed_team, wait_for
from servers import Broker, Server, free_port, server_env, wait_port

# A process that dies is gone from every list within this (its lease and the reap).
GONE_WITHIN = 15


class Cluster:
    """Processes on one database and, unless broker is None, one broker."""

    def __init__(self, store, workdir, broker, count, db_name=None, wait=True, shared_data=False):
        self.store = store
        self.workdir = workdir
        self.broker = broker
        self.db_name = db_name or "t_cluster_" + uuid.uuid4().hex[:8]
        self.db = store.client[self.db_name]
        # One storage folder for all, as the processes of one installation have.
        self.data = tempfile.mkdtemp(prefix="cluster-data-", dir=workdir) if shared_data else None
        self.servers = [self.start(wait=wait) for _ in range(count)]

    def start(self, wait=True, redis_url=None):
        root = tempfile.mkdtemp(prefix="cluster-", dir=self.workdir)
        if self.data:
            os.symlink(self.data, os.path.join(root, "data"))
        url = redis_url or (self.broker.url if self.broker else None)
        srv = Server(root, server_env(self.store.uri, self.db_name, REDIS_URL=url), wait=wait)
        srv.db = self.db
        return srv

    def __getitem__(self, i):
        return self.servers[i]

    def stop(self):
        problems = []
        for s in self.servers:
            s.stop()
            problems.append(s.stop_problem())
        return [p for p in problems if p]


@pytest.fixture
def broker(workdir):
    b = Broker(workdir)
    yield b
    b.stop()


@pytest.fixture
def cluster(store, workdir, broker):
    """Starts Cluster(count) on the test's broker; checks every stop afterwards."""
    made = []

    def make(count, **kw):
        c = Cluster(store, workdir, kw.pop("broker", broker), count, **kw)
        made.append(c)
        return c

    yield make
    problems = [p for c in made for p in c.stop()]
    assert not problems, problems[0]


def chat_path(team):
    return f"/ws/team/{team}/chat"


def board_path(project):
    return f"/ws/whiteboard/{project}"


def users(frame):
    """A frame's list of users, in an order of its own: one process's order is not
    defined."""
    return sorted((u["user_id"], u["name"]) for u in frame["users"])


def ids(*pairs):
    return sorted((str(u), n) for u, n in pairs)


# --- presence, as one process sends it ----------------------------------------------

def chat_presence_scenario(servers, team, people):
    """Ann, Bob, Cid and Ann's second tab join, each on servers[i]; then Bob and Ann's
    first tab leave. Every client gets exactly the presence frames one process sends:
    one per join to everyone in the room, the newcomer too, one per leave to those
    who remain, with the room's distinct users."""
    ann, bob, cid = people
    a = Client(servers[0], chat_path(team), user=ann, name="Ann")
    assert users(a.recv()) == ids((ann, "Ann"))
    b = Client(servers[1], chat_path(team), user=bob, name="Bob")
    for c in (a, b):
        assert users(c.recv()) == ids((ann, "Ann"), (bob, "Bob"))
    c3 = Client(servers[2], chat_path(team), user=cid, name="Cid")
    for c in (a, b, c3):
        assert users(c.recv()) == ids((ann, "Ann"), (bob, "Bob"), (cid, "Cid"))
    # A second tab of Ann's: one entry still, and its name is not the first one's.
    a2 = Client(servers[1], chat_path(team), user=ann, name="Ann")
    for c in (a, b, c3, a2):
        frame = c.recv()
        assert frame["type"] == "presence" and users(frame) == ids((ann, "Ann"), (bob, "Bob"),
                                                                   (cid, "Cid"))
    b.close()
    for c in (a, c3, a2):
        assert users(c.recv()) == ids((ann, "Ann"), (cid, "Cid"))
    a.close()
    for c in (c3, a2):
        assert users(c.recv()) == ids((ann, "Ann"), (cid, "Cid"))
    assert c3.nothing(0.5) and a2.nothing(0.1)
    c3.close()
    a2.close()


def board_presence_scenario(servers, project, people):
    """The same on a whiteboard: "join" to everyone and then "users" to the newcomer,
    "leave" to the rest, one entry per connection."""
    ann, bob, cid = people

    def joined(c, who, listed):
        frame = c.recv()
        assert (frame["type"], frame["user_id"], frame["name"]) == ("join", str(who[0]), who[1])
        assert users(frame) == ids(*listed)

    a = Client(servers[0], board_path(project), user=ann, name="Ann")
    joined(a, (ann, "Ann"), [(ann, "Ann")])
    assert a.recv() == {"type": "users", "users": [{"name": "Ann", "user_id": str(ann)}]}
    b = Client(servers[1], board_path(project), user=bob, name="Bob")
    listed = [(ann, "Ann"), (bob, "Bob")]
    for c in (a, b):
        joined(c, (bob, "Bob"), listed)
    frame = b.recv()
    assert frame["type"] == "users" and users(frame) == ids(*listed)
    c3 = Client(servers[2], board_path(project), user=cid, name="Cid")
    listed.append((cid, "Cid"))
    for c in (a, b, c3):
        joined(c, (cid, "Cid"), listed)
    assert users(c3.recv()) == ids(*listed)
    a2 = Client(servers[1], board_path(project), user=ann, name="Ann")
    listed.append((ann, "Ann"))
    for c in (a, b, c3, a2):
        joined(c, (ann, "Ann"), listed)
    assert users(a2.recv()) == ids(*listed)
    b.close()
    listed.remove((bob, "Bob"))
    for c in (a, c3, a2):
        frame = c.recv()
        assert (frame["type"], frame["user_id"]) == ("leave", str(bob)) and users(frame) == ids(
            *listed)
    assert a.nothing(0.5) and c3.nothing(0.1) and a2.nothing(0.1)
    for c in (a, c3, a2):
        c.close()


@pytest.mark.parametrize("kind", ["chat", "whiteboard"])
def test_presence_across_processes_is_that_of_one_process(server, cluster, kind):
    """The scenario holds against one process without a broker, and against three
    processes that share one, each client on another process than the last."""
    three = cluster(3)
    for servers in ([server] * 3, three.servers):
        people = [ObjectId() for _ in range(3)]
        team = seed_team(servers[0], {p: 2 for p in people})
        if kind == "chat":
            chat_presence_scenario(servers, team, people)
        else:
            board_presence_scenario(servers, seed_project(servers[0], team), people)


# --- frames across processes ---------------------------------------------------------

def join_chat(servers, team, members):
    """One client per (server, user, name), each having read every presence frame up
    to the last join."""
    clients = []
    for srv, user, name in members:
        clients.append(Client(srv, chat_path(team), user=user, name=name))
        for c in clients:
            assert c.recv_until("presence")["type"] == "presence"
    return clients


def test_chat_across_processes(cluster):
    c3 = cluster(3)
    ann, bob, cid = ObjectId(), ObjectId(), ObjectId()
    team = seed_team(c3[0], {ann: 2, bob: 2, cid: 1})
    a, b, c = join_chat(c3.servers, team, [(c3[0], ann, "Ann"), (c3[1], bob, "Bob"),
                                           (c3[2], cid, "Cid")])

    # Both ways: the stored record reaches every client, the sender included.
    a.send({"type": "message", "content": "  hello from A  "})
    got = [x.recv() for x in (a, b, c)]
    assert got[0] == got[1] == got[2] and got[0]["type"] == "message"
    first = got[0]["message"]
    assert (first["content"], first["user_name"], first["user_id"]) == ("hello from A", "Ann",
                                                                         str(ann))
    b.send({"type": "message", "content": "hello from B", "reply_to": first["id"]})
    got = [x.recv() for x in (a, b, c)]
    assert got[0] == got[1] == got[2] and got[0]["message"]["reply_to"] == first["id"]

    # Typing reaches the others only.
    b.send({"type": "typing"})
    for x in (a, c):
        assert x.recv() == {"name": "Bob", "type": "typing", "user_id": str(bob)}
    assert b.nothing()

    # Edits and deletes of one's own message reach everyone; of another's, nobody.
    c.send({"type": "edit", "message_id": first["id"], "content": "not mine"})
    a.send({"type": "edit", "message_id": first["id"], "content": "edited"})
    got = [x.recv() for x in (a, b, c)]
    assert got[0] == got[1] == got[2]
    assert (got[0]["type"], got[0]["message_id"], got[0]["content"]) == ("edit", first["id"],
                                                                         "edited")
    a.send({"type": "delete", "message_id": first["id"]})
    for x in (a, b, c):
        assert x.recv() == {"message_id": first["id"], "type": "delete"}
    assert a.nothing(0.3) and b.nothing(0.1) and c.nothing(0.1)

    # One sender's frames arrive everywhere in the order sent, typing among them.
    for i in range(30):
        a.send({"type": "message", "content": f"m{i}"} if i % 3 else {"type": "typing"})
    for x in (b, c):
        seen = [f["message"]["content"] if f["type"] == "message" else "typing"
                for f in (x.recv() for _ in range(30))]
        assert seen == [f"m{i}" if i % 3 else "typing" for i in range(30)]
    assert [a.recv()["message"]["content"] for _ in range(20)] == [
        f"m{i}" for i in range(30) if i % 3]
    for x in (a, b, c):
        x.close()


def test_whiteboard_relay_across_processes(cluster):
    c2 = cluster(2)
    ann, bob = ObjectId(), ObjectId()
    project = seed_project(c2[0], seed_team(c2[0], {ann: 2, bob: 1}))
    long_name = "N" * 1000
    a = Client(c2[0], board_path(project), user=ann, name=long_name)
    a.recv(), a.recv()
    b = Client(c2[1], board_path(project), user=bob, name="Bob")
    for x in (a, b):
        assert x.recv()["type"] == "join"
    assert b.recv()["type"] == "users"

    # The relay reaches the other process with the sender's own id and name.
    a.send({"type": "stroke", "points": [[1, 2], [3.5, 4]], "user_id": "forged"})
    assert b.recv() == {"name": long_name, "points": [[1, 2], [3.5, 4]], "type": "stroke",
                        "user_id": str(ann)}
    b.send({"type": "clear"})
    assert a.recv() == {"name": "Bob", "type": "clear", "user_id": str(bob)}
    assert a.nothing(0.3) and b.nothing(0.1)

    # A message within the socket limit whose relay, with the sender's name, would
    # pass it is sent to nobody, and never published.
    pad = 4 * 1024 * 1024 - 200
    a.send('{"type":"stroke","d":"' + "x" * pad + '"}')
    assert b.nothing(2) and a.nothing(0.1)
    assert wait_for(lambda: "over the socket limit" in c2[0].stderr())
    # The room goes on.
    a.send({"type": "after"})
    assert b.recv()["type"] == "after"
    a.close()
    frame = b.recv()
    assert (frame["type"], frame["user_id"], users(frame)) == ("leave", str(ann),
                                                               ids((bob, "Bob")))
    b.close()


# --- faults ----------------------------------------------------------------------------

def test_the_clients_of_a_process_that_dies_leave_every_list(cluster):
    c3 = cluster(3)
    ann, bob, cid = ObjectId(), ObjectId(), ObjectId()
    team = seed_team(c3[0], {ann: 2, bob: 2, cid: 2})
    project = seed_project(c3[0], team)
    a, b, _ = join_chat(c3.servers, team, [(c3[0], ann, "Ann"), (c3[1], bob, "Bob"),
                                           (c3[2], cid, "Cid")])
    wa = Client(c3[0], board_path(project), user=ann, name="Ann")
    wa.recv(), wa.recv()
    wc = Client(c3[2], board_path(project), user=cid, name="Cid")
    wa.recv()
    wc.recv(), wc.recv()

    c3[2].kill()
    killed = time.monotonic()
    for x in (a, b):
        assert users(x.recv(GONE_WITHIN + 5)) == ids((ann, "Ann"), (bob, "Bob"))
    frame = wa.recv(GONE_WITHIN + 5)
    assert (frame["type"], frame["user_id"], users(frame)) == ("leave", str(cid),
                                                               ids((ann, "Ann")))
    assert time.monotonic() - killed < GONE_WITHIN
    # The others' rooms go on.
    b.send({"type": "message", "content": "still here"})
    assert a.recv()["message"]["content"] == "still here"
    for x in (a, b, wa):
        x.close()


def test_rooms_go_on_without_the_broker_and_resume_with_it(cluster, broker):
    c2 = cluster(2)
    ann, bob, dan = ObjectId(), ObjectId(), ObjectId()
    team = seed_team(c2[0], {ann: 2, bob: 2, dan: 2})
    a, b, d = join_chat(c2.servers, team, [(c2[0], ann, "Ann"), (c2[1], bob, "Bob"),
                                           (c2[0], dan, "Dan")])

    broker.kill()
    # Each process's lists shrink to its own clients, with one log line each.
    for x in (a, d):
        assert users(x.recv_until("presence", 15)) == ids((ann, "Ann"), (dan, "Dan"))
    assert users(b.recv_until("presence", 15)) == ids((bob, "Bob"))
    for s in c2.servers:
        assert s.stderr().count("cannot be reached") == 1
        assert requests.get(s.url("/api/health"), timeout=10).status_code == 200
        r = requests.get(s.url(f"/api/teams/{team}/chat"), headers=tokens.bearer(
            tokens.access_token(str(ann))), timeout=10)
        assert r.status_code == 200
    # Within a process the room goes on.
    a.send({"type": "message", "content": "while away"})
    assert d.recv()["message"]["content"] == "while away"
    assert a.recv()["message"]["content"] == "while away"

    assert broker.start()
    for x in (a, b, d):
        assert wait_for(lambda: users(x.recv_until("presence", 15)) == ids(
            (ann, "Ann"), (bob, "Bob"), (dan, "Dan")), 20)
    for s in c2.servers:
        assert wait_for(lambda: s.stderr().count("live rooms are shared again") == 1)
        assert s.stderr().count("cannot be reached") == 1
    # The room is shared again; what was sent meanwhile is not replayed.
    a.send({"type": "message", "content": "back"})
    assert b.recv()["message"]["content"] == "back"
    for x in (a, b, d):
        x.close()


def test_a_process_whose_broker_is_not_there_serves_alone(cluster, store):
    nowhere = f"redis://127.0.0.1:{free_port()}/0"
    c1 = cluster(0)
    srv = c1.start(redis_url=nowhere)
    c1.servers.append(srv)
    assert requests.get(srv.url("/api/health"), timeout=10).status_code == 200
    ann, bob = ObjectId(), ObjectId()
    team = seed_team(srv, {ann: 2, bob: 2})
    a, b = join_chat([srv], team, [(srv, ann, "Ann"), (srv, bob, "Bob")])
    b.send({"type": "message", "content": "alone"})
    assert a.recv()["message"]["content"] == "alone"
    time.sleep(1)  # a few attempts to reach the broker
    assert srv.stderr().count("cannot be reached") == 1
    a.close()
    b.close()


# --- the event sockets ------------------------------------------------------------------

def events_of(srv, user):
    return Client(srv, "/ws/events", token=tokens.access_token(str(user.id), user.email))


def subscribed(sock, project):
    sock.send({"type": "subscribe", "project_id": str(project)})
    frame = sock.recv()
    assert frame["type"] == "subscribed", frame
    return frame["seq"]


def test_board_events_notifications_and_ends_of_access_across_processes(cluster, broker):
    """Board changes made through either process reach the subscribers on both, in
    one order and numbered alike; a notification made on one process reaches its
    user's socket on the other; a member removed through one process loses his
    subscription and his chat socket on the other. Without the broker a process's
    own subscribers still get its changes."""
    two = cluster(2)
    a, b = two[0], two[1]
    owner, member, assignee = User(a, "Owner"), User(a, "Member"), User(a, "Assignee")
    pid = team_project(a, [(owner, OWNER), (member, EDITOR), (assignee, VIEWER)])
    team = a.db.projects.find_one({"_id": pid})["team_id"]
    subs = [events_of(a, owner), events_of(b, owner), events_of(b, member)]
    first = [subscribed(s, pid) for s in subs]
    inbox = events_of(b, assignee)
    chat = Client(b, chat_path(team), user=member.id, name="Member")
    assert chat.recv()["type"] == "presence"

    def call(srv, method, path, body=None, status=200):
        r = requests.request(method, srv.url(path), json=body, headers=owner.headers, timeout=30)
        assert r.status_code == status, r.text
        return r.json()

    col = call(b, "POST", f"/api/projects/{pid}/columns", {"title": "Todo"}, 201)
    card = call(a, "POST", f"/api/projects/{pid}/columns/{col['id']}/cards",
                {"title": "Plan", "assignees": [assignee.email]}, 201)
    renamed = call(b, "PUT", f"/api/projects/{pid}/columns/{col['id']}", {"title": "Doing"})
    made = {"column.created": col, "card.created": card, "column.updated": renamed}
    got = [[s.recv() for _ in made] for s in subs]
    for frames, base in zip(got, first):
        assert {f["type"]: f["data"] for f in frames} == made
        assert [f["seq"] for f in frames] == [base + 1, base + 2, base + 3]
        assert all(f["actor_id"] == str(owner.id) for f in frames)
    assert len({tuple(f["type"] for f in frames) for frames in got}) == 1
    note = inbox.recv()
    assert note["type"] == "notification.created" and note["data"]["card_id"] == card["id"]

    call(a, "DELETE", f"/api/teams/{team}/members/{member.id}")
    assert subs[2].recv() == {"project_id": str(pid), "reason": "access_revoked",
                              "type": "unsubscribed"}
    assert chat.close_code() == 1008
    assert subs[0].nothing(0.3) and subs[1].nothing(0.1)

    broker.kill()
    assert wait_for(lambda: all(s.stderr().count("cannot be reached") == 1 for s in two.servers), 15)
    again = call(a, "PUT", f"/api/projects/{pid}/columns/{col['id']}", {"title": "Done"})
    frame = subs[0].recv()
    assert (frame["type"], frame["data"], frame["seq"]) == ("column.updated", again, first[0] + 4)
    assert subs[1].nothing(0.5)
    for s in subs + [inbox]:
        s.close()


# --- one storage folder -------------------------------------------------------------

def test_image_replacements_across_processes_leave_one_image(cluster):
    """Avatars of two types uploaded at the same moment through two processes that
    share data/: each time exactly one stays, as within one process."""
    two = cluster(2, shared_data=True)
    user = two.db.users.insert_one({"name": "Pat", "email": f"pat-{uuid.uuid4().hex[:6]}@x.io",
                                    "password_hash": "", "created_at": datetime.now(timezone.utc),
                                    "updated_at": datetime.now(timezone.utc)}).inserted_id
    headers = tokens.bearer(tokens.access_token(str(user)))
    folder = os.path.join(two.data, "users", str(user))
    uploads = [(two[0], "a.png", b"\x89PNG\r\n\x1a\npng"), (two[1], "b.jpg", b"\xff\xd8\xffjpg")]
    for _ in range(25):
        together = threading.Barrier(2)

        def upload(srv, name, data):
            together.wait()
            return requests.post(srv.url("/api/users/me/avatar"), headers=headers, timeout=30,
                                 files={"file": (name, data)}).status_code

        with ThreadPoolExecutor(2) as pool:
            assert list(pool.map(lambda u: upload(*u), uploads)) == [200, 200]
        assert len([n for n in os.listdir(folder) if n.startswith("avatar.")]) == 1
    assert requests.get(two[1].url(f"/api/avatar/{user}"), timeout=10).status_code == 200


# --- the reminder ----------------------------------------------------------------------

def test_processes_that_start_together_make_one_reminder_pass(store, workdir, broker, cluster):
    db_name = "t_cluster_reminder_" + uuid.uuid4().hex[:8]
    db = store.client[db_name]
    now = datetime.now(timezone.utc)
    people = []
    for i in range(4):
        email = f"due-{i}-{uuid.uuid4().hex[:6]}@example.com"
        people.append((db.users.insert_one({"name": email, "email": email, "password_hash": "",
                                            "created_at": now, "updated_at": now}).inserted_id,
                       email))
    cards = []
    for i in range(40):
        cards.append(db.cards.insert_one({
            "column_id": ObjectId(), "project_id": ObjectId(), "title": f"Card {i}",
            "description": "", "priority": "Medium", "color": "neutral",
            "due_date": now + timedelta(days=1, minutes=5), "assignees": [e for _, e in people],
            "subtasks": [], "position": i, "created_by": ObjectId(), "created_at": now,
            "updated_at": now}).inserted_id)

    # Both at the same moment, each running its first pass as soon as it is up.
    pair = cluster(2, db_name=db_name, wait=False)
    for s in pair.servers:
        assert wait_port(s.port, 60, s.proc), s.stderr()
    expected = len(cards) * len(people)
    assert wait_for(lambda: db.notifications.count_documents({}) >= expected, 60)
    time.sleep(1)  # a second pass would be under way by now
    per = {}
    for n in db.notifications.find({}):
        per[(n["user_id"], n["card_id"])] = per.get((n["user_id"], n["card_id"]), 0) + 1
    assert len(per) == expected and set(per.values()) == {1}
    leases = list(db.reminder_passes.find({}))
    assert len(leases) == 1 and leases[0]["holder"] in "".join(s.stderr() for s in pair.servers)
