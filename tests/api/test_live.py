"""The event socket /ws/events: sign-in, subscriptions admitted where the board read
admits, the board's events as the HTTP answers show their records, nothing for a
refused write, the end of a subscription whose access ends, order and seq under
concurrent moves, notifications as they are made, and a reader that stops reading.

Accounts, projects and memberships are put into the store directly; tokens are
signed by the test.
"""
import json
import socket
import threading

import pytest
import requests
import websocket
from bson import ObjectId

import tokens
from boards_fixtures import ADMIN, EDITOR, OWNER, VIEWER, User, add_member, personal_project, team_project
from rooms_fixtures import Client, refused

UNAUTHORIZED = {"message": "unauthorized", "type": "error"}


class Events(Client):
    """One event socket of a user, closed at the end of its test."""
    opened = []

    def __init__(self, server, user):
        super().__init__(server, "/ws/events", token=tokens.access_token(str(user.id), user.email))
        Events.opened.append(self)

    def subscribe(self, project):
        """Subscribes and gives the seq of the answer."""
        self.send({"type": "subscribe", "project_id": str(project)})
        frame = self.recv()
        assert frame["type"] == "subscribed" and frame["project_id"] == str(project), frame
        return frame["seq"]

    def next_of(self, type_prefix, timeout=10):
        """The next frame whose type starts with the prefix, skipping none: any other
        frame first is a failure."""
        frame = self.recv(timeout)
        assert frame["type"].startswith(type_prefix), frame
        return frame


@pytest.fixture(autouse=True)
def close_sockets():
    yield
    for s in Events.opened:
        try:
            s.close()
        except (websocket.WebSocketException, OSError):
            pass
    Events.opened.clear()


def api(server, method, path, user, body=None):
    return requests.request(method, server.url(path), json=body, headers=user.headers, timeout=30)


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r


@pytest.fixture
def owner(server):
    return User(server, "Owner")


@pytest.fixture
def personal(server, owner):
    """A personal project with an editor and a viewer row, and one column."""
    editor, viewer = User(server, "Editor"), User(server, "Viewer")
    pid = personal_project(server, owner, [(editor, EDITOR), (viewer, VIEWER)])
    column = ok(api(server, "POST", f"/api/projects/{pid}/columns", owner, {"title": "Todo"}), 201).json()
    return {"id": pid, "owner": owner, "editor": editor, "viewer": viewer, "column": column}


def team_of(server, project):
    return server.db.projects.find_one({"_id": ObjectId(project)})["team_id"]


# --- sign-in and messages ----------------------------------------------------------------

@pytest.mark.parametrize("token", [
    pytest.param(None, id="no-token"),
    pytest.param("", id="empty-token"),
    pytest.param("not.a.token", id="malformed"),
    pytest.param(tokens.refresh_token(str(ObjectId())), id="refresh-token"),
    pytest.param(tokens.access_token(str(ObjectId()), lifetime=-60), id="expired"),
    pytest.param(tokens.access_token("not-an-object-id"), id="user-id-no-object-id"),
])
def test_sign_in_refusals(server, token):
    kw = {} if token is None else {"token": token}
    assert refused(server, "/ws/events", UNAUTHORIZED, **kw)


@pytest.mark.parametrize("message,error", [
    pytest.param("not json", "Invalid message", id="not-json"),
    pytest.param("[1,2]", "Invalid message", id="array"),
    pytest.param('{"type": 5}', "Invalid message", id="type-not-text"),
    pytest.param('{"type": "shout", "project_id": "%s"}' % ("a" * 24), "Unknown message type", id="unknown-type"),
    pytest.param('{"type": "subscribe"}', "Invalid project ID", id="no-project"),
    pytest.param('{"type": "subscribe", "project_id": "xyz"}', "Invalid project ID", id="bad-project"),
    pytest.param('{"type": "unsubscribe", "project_id": ""}', "Invalid project ID", id="unsubscribe-bad-project"),
])
def test_unusable_messages_are_answered_and_the_socket_stays(server, personal, message, error):
    ev = Events(server, personal["viewer"])
    ev.send(message)
    assert ev.recv() == {"message": error, "type": "error"}
    # Still usable.
    assert ev.subscribe(personal["id"]) == 0


def test_subscriptions_are_admitted_exactly_where_the_board_read_is(server):
    owner, editor, viewer, zero, outsider, guest, stranger = (User(server, n) for n in
                                                            ("o", "e", "v", "z", "x", "g", "s"))
    # A personal project with rows, a team project with team roles (one of them 0)
    # and a guest by project row, a project that does not exist.
    personal = personal_project(server, owner, [(viewer, VIEWER)])
    team = team_project(server, [(owner, OWNER), (editor, EDITOR), (zero, 0)])
    add_member(server, team, guest, VIEWER)
    missing = ObjectId()
    cases = [
        (owner, personal, True), (viewer, personal, True), (outsider, personal, False),
        (owner, team, True), (editor, team, True), (zero, team, True), (guest, team, True),
        (stranger, team, False), (owner, missing, False),
    ]
    got = []
    for user, project, _ in cases:
        board = api(server, "GET", f"/api/projects/{project}/board", user)
        ev = Events(server, user)
        ev.send({"type": "subscribe", "project_id": str(project)})
        frame = ev.recv()
        got.append((board.status_code, frame))
        ev.close()
    for (user, project, admitted), (status, frame) in zip(cases, got):
        assert status == (200 if admitted else 403)
        if admitted:
            assert frame == {"project_id": str(project), "seq": 0, "type": "subscribed"}
        else:
            assert frame == {"message": "Access denied", "project_id": str(project), "type": "error"}


# --- the board's events ------------------------------------------------------------------

def test_every_board_event_carries_the_record_of_the_http_answer(server, personal):
    pid, editor = personal["id"], personal["editor"]
    viewer = Events(server, personal["viewer"])
    own = Events(server, editor)  # the actor's own second tab
    base = viewer.subscribe(pid)
    assert own.subscribe(pid) == base

    steps = []

    def step(type_, r, status=200, data=None):
        ok(r, status)
        steps.append((type_, r.json() if data is None else data))
        return r.json()

    col = step("column.created", api(server, "POST", f"/api/projects/{pid}/columns", editor, {"title": "Doing"}), 201)
    step("column.updated", api(server, "PUT", f"/api/projects/{pid}/columns/{col['id']}", editor, {"title": "Now"}))
    step("column.reordered", api(server, "PUT", f"/api/projects/{pid}/columns/{col['id']}/position", editor,
                                 {"position": 7}))
    card = step("card.created", api(server, "POST", f"/api/projects/{pid}/columns/{col['id']}/cards", editor,
                                    {"title": "Write", "assignees": ["a@x.io"], "due_date": "2030-01-02"}), 201)
    step("card.updated", api(server, "PUT", f"/api/cards/{card['id']}", editor,
                             {"description": "longer", "subtasks": [{"id": "1", "text": "t", "done": True}]}))
    todo = personal["column"]["id"]
    step("card.moved", api(server, "PUT", f"/api/cards/{card['id']}/move", editor,
                           {"column_id": todo, "position": 3}))
    step("card.deleted", api(server, "DELETE", f"/api/cards/{card['id']}", editor), data={"id": card["id"]})
    step("column.deleted", api(server, "DELETE", f"/api/projects/{pid}/columns/{col['id']}", personal["owner"]),
         data={"id": col["id"]})

    for socket_ in (viewer, own):
        for n, (type_, data) in enumerate(steps, start=base + 1):
            frame = socket_.recv()
            actor = personal["owner"] if type_ == "column.deleted" else editor
            assert frame == {"actor_id": str(actor.id), "data": data, "project_id": str(pid),
                             "seq": n, "type": type_}
    # The reorder's record is the answer's {"id","position"}; the move's, the card
    # as stored.
    assert steps[2][1] == {"id": col["id"], "position": 7}
    assert steps[5][1]["column_id"] == todo and steps[5][1]["position"] == 3


def test_refused_and_failed_writes_send_nothing(server, personal):
    pid, editor, viewer = personal["id"], personal["editor"], personal["viewer"]
    col = personal["column"]["id"]
    card = ok(api(server, "POST", f"/api/projects/{pid}/columns/{col}/cards", editor, {"title": "c"}), 201).json()
    other = personal_project(server, editor)
    foreign = ok(api(server, "POST", f"/api/projects/{other}/columns", editor, {"title": "x"}), 201).json()
    ev = Events(server, personal["owner"])
    base = ev.subscribe(pid)

    attempts = [
        ("viewer creates a column", "POST", f"/api/projects/{pid}/columns", viewer, {"title": "t"}, 403),
        ("viewer moves a card", "PUT", f"/api/cards/{card['id']}/move", viewer, {"column_id": col}, 403),
        ("editor deletes a column", "DELETE", f"/api/projects/{pid}/columns/{col}", editor, None, 403),
        ("blank column title", "POST", f"/api/projects/{pid}/columns", editor, {"title": ""}, 400),
        ("card into another project's column", "POST", f"/api/projects/{pid}/columns/{foreign['id']}/cards",
         editor, {"title": "t"}, 400),
        ("move to another project's column", "PUT", f"/api/cards/{card['id']}/move", editor,
         {"column_id": foreign["id"]}, 400),
        ("rename another project's column", "PUT", f"/api/projects/{pid}/columns/{foreign['id']}", editor,
         {"title": "t"}, 404),
        ("edit a card that is not there", "PUT", f"/api/cards/{ObjectId()}", editor, {"title": "t"}, 404),
        ("delete a card that is not there", "DELETE", f"/api/cards/{ObjectId()}", editor, None, 404),
        # Answered 200 by its rule, but nothing changed.
        ("reorder a column that is not there", "PUT", f"/api/projects/{pid}/columns/{ObjectId()}/position",
         editor, {"position": 2}, 200),
        ("delete a column that is not there", "DELETE", f"/api/projects/{pid}/columns/{ObjectId()}",
         personal["owner"], None, 200),
    ]
    for name, method, path, user, body, status in attempts:
        assert api(server, method, path, user, body).status_code == status, name
    # The next event is the next write's, numbered right after the subscription.
    moved = ok(api(server, "PUT", f"/api/cards/{card['id']}/move", editor, {"column_id": col, "position": 9})).json()
    frame = ev.recv()
    assert (frame["type"], frame["seq"], frame["data"]) == ("card.moved", base + 1, moved)


def test_unsubscribe_ends_the_events_of_that_project_only(server, personal, owner):
    pid = personal["id"]
    second = personal_project(server, owner)
    ev = Events(server, owner)
    ev.subscribe(pid)
    ev.subscribe(second)
    # Subscribing again answers the same, without a second subscription.
    assert ev.subscribe(second) == 0
    ev.send({"type": "unsubscribe", "project_id": str(pid)})
    assert ev.recv() == {"project_id": str(pid), "reason": "requested", "type": "unsubscribed"}
    ok(api(server, "POST", f"/api/projects/{pid}/columns", owner, {"title": "unseen"}), 201)
    seen = ok(api(server, "POST", f"/api/projects/{second}/columns", owner, {"title": "seen"}), 201).json()
    frame = ev.recv()
    assert (frame["type"], frame["data"], frame["seq"]) == ("column.created", seen, 1)


# --- the end of access ---------------------------------------------------------------------

def test_removal_from_the_team_ends_the_subscription(server):
    owner, member, guest = User(server, "Owner"), User(server, "Member"), User(server, "Guest")
    pid = team_project(server, [(owner, OWNER), (member, EDITOR), (guest, EDITOR)])
    add_member(server, pid, guest, VIEWER)  # a project row keeps him in
    team = team_of(server, pid)
    col = ok(api(server, "POST", f"/api/projects/{pid}/columns", owner, {"title": "c"}), 201).json()
    sockets = {u: Events(server, u) for u in (owner, member, guest)}
    for s in sockets.values():
        s.subscribe(pid)

    for u in (member, guest):
        ok(api(server, "DELETE", f"/api/teams/{team}/members/{u.id}", owner))
    # By the time the removal is answered the subscription has ended.
    assert sockets[member].recv() == {"project_id": str(pid), "reason": "access_revoked", "type": "unsubscribed"}
    renamed = ok(api(server, "PUT", f"/api/projects/{pid}/columns/{col['id']}", owner, {"title": "d"})).json()
    for u in (owner, guest):
        frame = sockets[u].recv()
        assert (frame["type"], frame["data"]) == ("column.updated", renamed)
    assert sockets[member].nothing()
    # His next subscription is refused, as his board read is.
    sockets[member].send({"type": "subscribe", "project_id": str(pid)})
    assert sockets[member].recv()["message"] == "Access denied"
    assert api(server, "GET", f"/api/projects/{pid}/board", member).status_code == 403


@pytest.mark.parametrize("how", ["team deleted", "project row removed", "project deleted"])
def test_other_ends_of_access(server, how):
    owner, member, keeper = User(server, "Owner"), User(server, "Member"), User(server, "Keeper")
    if how == "team deleted":
        pid = team_project(server, [(owner, OWNER), (member, EDITOR), (keeper, EDITOR)])
        add_member(server, pid, keeper, EDITOR)  # a project row keeps him in
    else:
        pid = personal_project(server, owner, [(member, EDITOR), (keeper, EDITOR)])
    sockets = {u: Events(server, u) for u in (owner, member, keeper)}
    for s in sockets.values():
        s.subscribe(pid)

    if how == "team deleted":
        ok(api(server, "DELETE", f"/api/teams/{team_of(server, pid)}", owner))
        ended, reason = (owner, member), "access_revoked"
    elif how == "project row removed":
        ok(api(server, "DELETE", f"/api/projects/{pid}/members/{member.id}", owner))
        ended, reason = (member,), "access_revoked"
    else:
        ok(api(server, "DELETE", f"/api/projects/{pid}", owner))
        ended, reason = (owner, member, keeper), "project_deleted"
    for u in ended:
        assert sockets[u].recv() == {"project_id": str(pid), "reason": reason, "type": "unsubscribed"}
    kept = [u for u in sockets if u not in ended]
    for u in kept:
        assert sockets[u].nothing()
        # Still subscribed, as its board read still answers.
        assert api(server, "GET", f"/api/projects/{pid}/board", u).status_code == 200
    if kept:
        made = ok(api(server, "POST", f"/api/projects/{pid}/columns", kept[0], {"title": "x"}), 201).json()
        for u in kept:
            assert sockets[u].recv()["data"] == made
    for u in ended:
        assert sockets[u].nothing()


def test_a_role_lowered_to_zero_reads_on_like_the_board_read(server):
    owner, member = User(server, "Owner"), User(server, "Member")
    pid = team_project(server, [(owner, OWNER), (member, EDITOR)])
    ev = Events(server, member)
    ev.subscribe(pid)
    ok(api(server, "PUT", f"/api/teams/{team_of(server, pid)}/members/{member.id}", owner, {"role_flags": 0}))
    assert api(server, "GET", f"/api/projects/{pid}/board", member).status_code == 200
    made = ok(api(server, "POST", f"/api/projects/{pid}/columns", owner, {"title": "x"}), 201).json()
    assert ev.recv()["data"] == made


# --- order ----------------------------------------------------------------------------------

def test_concurrent_moves_arrive_in_one_order_numbered_one_by_one(server, personal):
    pid, owner = personal["id"], personal["owner"]
    columns = [personal["column"]["id"]] + [
        ok(api(server, "POST", f"/api/projects/{pid}/columns", owner, {"title": t}), 201).json()["id"]
        for t in ("b", "c")]
    cards = [ok(api(server, "POST", f"/api/projects/{pid}/columns/{columns[0]}/cards", owner,
                    {"title": f"card {i}"}), 201).json()["id"] for i in range(3)]
    watchers = [Events(server, personal["viewer"]), Events(server, owner)]
    bases = [w.subscribe(pid) for w in watchers]
    movers = [personal["editor"], owner, User(server, "Third"), User(server, "Fourth")]
    for m in movers[2:]:
        add_member(server, pid, m, EDITOR)

    answers, failures = [], []

    def moves(user, k):
        session = requests.Session()
        for i in range(15):
            r = session.put(server.url(f"/api/cards/{cards[(i + k) % 3]}/move"), headers=user.headers,
                            json={"column_id": columns[(i * 7 + k) % 3], "position": i * 10 + k}, timeout=30)
            (answers if r.status_code == 200 else failures).append(r)

    threads = [threading.Thread(target=moves, args=(u, k)) for k, u in enumerate(movers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and len(answers) == 60

    seen = []
    for w, base in zip(watchers, bases):
        frames = [w.recv() for _ in answers]
        assert [f["seq"] for f in frames] == list(range(base + 1, base + 61))
        assert all(f["type"] == "card.moved" for f in frames)
        seen.append([(f["actor_id"], f["data"]) for f in frames])
    assert seen[0] == seen[1]
    # Every answer is an event, and the last event of each card is the card as the
    # board shows it now.
    assert sorted(json.dumps(d, sort_keys=True) for _, d in seen[0]) == sorted(
        json.dumps(r.json(), sort_keys=True) for r in answers)
    last = {d["id"]: d for _, d in seen[0]}
    board = ok(api(server, "GET", f"/api/projects/{pid}/board", owner)).json()
    stored = {c["id"]: c for col in board["columns"] for c in col["cards"]}
    assert last == stored


# --- notifications -------------------------------------------------------------------------

def test_notifications_arrive_as_they_are_made(server, personal):
    pid, editor = personal["id"], personal["editor"]
    assignee, later = User(server, "Assignee"), User(server, "Later")
    inboxes = {u: Events(server, u) for u in (assignee, later, editor)}
    col = personal["column"]["id"]

    card = ok(api(server, "POST", f"/api/projects/{pid}/columns/{col}/cards", editor,
                  {"title": "Plan", "assignees": [assignee.email, editor.email]}), 201).json()
    ok(api(server, "PUT", f"/api/cards/{card['id']}", editor,
           {"title": "Plan B", "assignees": [assignee.email, later.email]}))
    # Invited to a team by its owner.
    team = ok(api(server, "POST", "/api/teams", editor, {"name": "Crew"}), 201).json()
    ok(api(server, "POST", f"/api/teams/{team['id']}/members/invite", editor, {"email": later.email}), 201)

    def inbox(u):
        return ok(api(server, "GET", "/api/notifications", u)).json()

    got = inboxes[assignee].next_of("notification.created")
    assert got == {"data": inbox(assignee)[0], "type": "notification.created"}
    assert got["data"]["type"] == "assign" and got["data"]["card_id"] == card["id"]
    listed = list(reversed(inbox(later)))
    assert [inboxes[later].next_of("notification.")["data"] for _ in listed] == listed
    assert [n["type"] for n in listed] == ["assign", "team_invite"]
    assert listed[0]["message"] == 'You have been assigned to the task "Plan B"'
    # The assignee already on the card, and the caller, are not told.
    assert inboxes[assignee].nothing() and inboxes[editor].nothing()


# --- a reader that does not read -----------------------------------------------------------

def test_subscriber_that_stops_reading_is_dropped_and_the_others_go_on(server, personal):
    pid, owner = personal["id"], personal["owner"]
    card = ok(api(server, "POST", f"/api/projects/{pid}/columns/{personal['column']['id']}/cards", owner,
                  {"title": "big"}), 201).json()
    reader = Events(server, personal["viewer"])
    stalled = Events(server, personal["editor"])
    stalled.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    base = reader.subscribe(pid)
    stalled.subscribe(pid)
    # 16 MiB of events for the stalled socket, which reads none of them.
    text = "x" * (1024 * 1024)
    for i in range(16):
        ok(api(server, "PUT", f"/api/cards/{card['id']}", owner, {"description": f"{i}{text}"}))
        frame = reader.recv(timeout=20)
        assert frame["seq"] == base + 1 + i and frame["data"]["description"].startswith(f"{i}x")
    # Its connection ends after what was written before, short of the last events.
    got = 0
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionResetError)):
        while True:
            stalled.ws.settimeout(10)
            stalled.ws.recv_data_frame(control_frame=True)
            got += 1
    assert got < 16
    made = ok(api(server, "POST", f"/api/projects/{pid}/columns", owner, {"title": "after"}), 201).json()
    assert reader.recv()["data"] == made
