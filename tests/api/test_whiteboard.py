"""The whiteboard: its saved drawing through the API and its live room: sign-in,
join/users/leave, the relay, the log line of abnormal ends, a reader that stops
reading, and the message size limit.

Teams, projects and memberships are seeded in the store; tokens are signed by the
test.
"""
import json
import re
import socket
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
import websocket
from bson import ObjectId

import tokens
from rooms_fixtures import Client, refused, seed_project, seed_team, token_of, wait_for

UNAUTHORIZED = {"payload": "unauthorized", "type": "error"}
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def board(project):
    return f"/ws/whiteboard/{project}"


@pytest.fixture
def project(server):
    """A team project: owner and viewer by team role, a guest by a project row only."""
    owner, viewer, guest = ObjectId(), ObjectId(), ObjectId()
    team = seed_team(server, {owner: 8, viewer: 1})
    pid = seed_project(server, team, rows={guest: 2})
    return {"id": pid, "owner": owner, "viewer": viewer, "guest": guest}


def api(server, method, user, project, body=None, raw=None, status=200):
    """A whiteboard route's answer; user is an id or a token text."""
    headers = tokens.bearer(user if isinstance(user, str) else token_of(user))
    url = server.url(f"/api/projects/{project}/whiteboard")
    if raw is not None:
        r = requests.request(method, url, data=raw, timeout=30,
                             headers={**headers, "Content-Type": "application/json"})
    else:
        r = requests.request(method, url, json=body, headers=headers, timeout=30)
    assert r.status_code == status, r.text
    return r.json()


def enter(server, project, user, name):
    """A client that has read its "join" and "users" frames."""
    c = Client(server, board(project), user=user, name=name)
    assert c.recv()["type"] == "join"
    assert c.recv()["type"] == "users"
    return c


def pair(server, project, names=("Ann", "Bob")):
    """The owner's and the viewer's clients on the project's board, the owner's having
    read the viewer's join."""
    a = enter(server, project["id"], project["owner"], names[0])
    b = enter(server, project["id"], project["viewer"], names[1])
    a.recv()
    return a, b


# --- saved drawing ---------------------------------------------------------------------

def test_never_saved_answers_the_empty_drawing(server, project):
    r = requests.get(server.url(f"/api/projects/{project['id']}/whiteboard"),
                     headers=tokens.bearer(token_of(project["viewer"])), timeout=10)
    assert r.status_code == 200
    assert r.text == '{"data":"","id":null,"project_id":"%s","updated_at":null}' % project["id"]


def test_first_save_creates_later_saves_update(server, project):
    pid = project["id"]
    first = api(server, "PUT", project["owner"], pid, {"data": '{"shapes":[1]}'})
    assert list(first) == ["id", "project_id", "updated_at"]
    assert first["project_id"] == str(pid) and RFC3339.match(first["updated_at"])
    stored = server.db.whiteboards.find_one({"project_id": pid})
    assert str(stored["_id"]) == first["id"]
    assert stored["created_by"] == project["owner"] and stored["data"] == '{"shapes":[1]}'

    second = api(server, "PUT", project["guest"], pid, {"data": "v2", "other": 5})
    assert second["id"] == first["id"]
    got = api(server, "GET", project["viewer"], pid)
    assert list(got) == ["id", "project_id", "data", "created_by", "created_at", "updated_at"]
    assert got["data"] == "v2" and got["id"] == first["id"]
    assert got["created_by"] == str(project["owner"])
    # A body without data saves the empty text.
    api(server, "PUT", project["owner"], pid, {})
    assert api(server, "GET", project["owner"], pid)["data"] == ""
    assert server.db.whiteboards.count_documents({"project_id": pid}) == 1


def test_concurrent_first_saves_make_one_record(server, project):
    pid = project["id"]
    barrier = threading.Barrier(8)

    def save(i):
        barrier.wait()
        return api(server, "PUT", project["owner"], pid, {"data": f"v{i}"})

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(save, range(8)))
    assert server.db.whiteboards.count_documents({"project_id": pid}) == 1
    stored = server.db.whiteboards.find_one({"project_id": pid})
    assert {a["id"] for a in answers} == {str(stored["_id"])}
    assert stored["data"] in {f"v{i}" for i in range(8)}


def test_access_and_body_rules(server, project):
    pid = project["id"]
    outsider = ObjectId()
    # A viewer reads but may not save.
    assert api(server, "PUT", project["viewer"], pid, {"data": "x"}, status=403) == {
        "error": "Insufficient permissions"}
    assert api(server, "GET", outsider, pid, status=403) == {"error": "Access denied"}
    assert api(server, "PUT", outsider, pid, {"data": "x"}, status=403) == {
        "error": "Insufficient permissions"}
    # The body is read before the role.
    assert api(server, "PUT", outsider, pid, raw="{not json", status=400) == {
        "error": "Invalid request body"}
    assert api(server, "PUT", project["owner"], pid, {"data": 5}, status=400) == {
        "error": "Invalid request body"}
    assert api(server, "GET", project["owner"], "nope", status=400) == {
        "error": "Invalid project ID"}
    assert api(server, "PUT", project["owner"], "nope", {"data": "x"}, status=400) == {
        "error": "Invalid project ID"}
    assert api(server, "GET", tokens.access_token("bad"), pid, status=401) == {
        "error": "Invalid user"}
    # Someone else's personal project is out of reach.
    personal = seed_project(server, rows={project["owner"]: 8})
    assert api(server, "GET", outsider, personal, status=403) == {"error": "Access denied"}
    assert api(server, "PUT", project["owner"], personal, {"data": "mine"})["project_id"] == \
        str(personal)
    assert server.db.whiteboards.count_documents({"project_id": pid}) == 0


# --- live room ---------------------------------------------------------------------------

def test_sign_in_refusals(server, project):
    pid = project["id"]
    personal = seed_project(server, rows={project["owner"]: 8})
    cases = [
        (board(pid), {}),
        (board(pid), {"token": ""}),
        (board(pid), {"token": tokens.refresh_token(str(project["owner"]))}),
        (board(pid), {"token": tokens.access_token(str(project["owner"]), lifetime=-1)}),
        (board(pid), {"token": tokens.access_token("not-an-id")}),
        (board(pid), {"user": ObjectId()}),
        (board("nope"), {"user": project["owner"]}),
        (board(ObjectId()), {"user": project["owner"]}),
        (board(personal), {"user": project["viewer"]}),
    ]
    for path, kw in cases:
        assert refused(server, path, UNAUTHORIZED, **kw), (path, kw)
    # Any role admits, a project row on its own too.
    for user in (project["viewer"], project["guest"]):
        enter(server, pid, user, "x").close()


def test_join_users_leave_order(server, project):
    pid = project["id"]
    owner, viewer = str(project["owner"]), str(project["viewer"])
    a = Client(server, board(pid), user=project["owner"], name="Ann")
    me = [{"name": "Ann", "user_id": owner}]
    assert a.recv_text() == json.dumps(
        {"name": "Ann", "type": "join", "user_id": owner, "users": me}, separators=(",", ":"))
    assert a.recv() == {"type": "users", "users": me}

    b = Client(server, board(pid), user=project["viewer"])  # no name: "Anonymous"
    join = b.recv()
    assert join["type"] == "join" and join["user_id"] == viewer and join["name"] == "Anonymous"
    assert len(join["users"]) == 2
    users = b.recv()
    assert users["type"] == "users" and sorted(map(json.dumps, users["users"])) == \
        sorted(map(json.dumps, join["users"]))
    assert a.recv() == join  # the others get the join only
    assert a.nothing()

    # Two tabs of one user are two entries.
    a2 = enter(server, pid, project["owner"], "Ann")
    assert len(a.recv()["users"]) == 3
    assert b.recv()["type"] == "join"

    a2.close()
    for c in (a, b):
        leave = c.recv()
        assert list(leave) == ["name", "type", "user_id", "users"]
        assert leave["type"] == "leave" and leave["user_id"] == owner
        assert len(leave["users"]) == 2
    b.close()
    assert a.recv() == {"name": "Anonymous", "type": "leave", "user_id": viewer, "users": me}
    a.close()


def test_a_newcomer_gets_what_is_sent_right_after_its_101(server, project):
    """A frame sent to the room as soon as a client has its handshake answer reaches
    that client: it is in the room before the answer is written."""
    pid, owner = project["id"], str(project["owner"])
    a = enter(server, pid, project["owner"], "Ann")
    for n in range(10):
        b = Client(server, board(pid), user=project["viewer"], name="Bob")
        a.send({"n": n})
        assert [b.recv()["type"], b.recv()["type"]] == ["join", "users"]
        assert b.recv(timeout=5) == {"n": n, "name": "Ann", "user_id": owner}
        b.close()
        assert a.recv()["type"] == "join"
        assert a.recv()["type"] == "leave"
    a.close()


def test_room_that_empties_is_made_again(server, project):
    pid = project["id"]
    enter(server, pid, project["owner"], "first").close()
    c = Client(server, board(pid), user=project["viewer"], name="second")
    assert c.recv()["users"] == [{"name": "second", "user_id": str(project["viewer"])}]
    c.close()


def test_relay_replaces_the_sender_and_ignores_non_objects(server, project):
    a, b = pair(server, project)
    a.send('{"type":"stroke","user_id":"forged","name":"Eve","pts":[{"y":2,"x":1.50}],'
           '"n":12345678901234567890,"z":true}')
    assert b.recv_text() == (
        '{"n":12345678901234567000,"name":"Ann","pts":[{"x":1.5,"y":2}],"type":"stroke",'
        '"user_id":"%s","z":true}' % project["owner"])
    assert a.nothing()  # not back to the sender
    # Integers past 64 bits and minus zero are relayed as doubles, not dropped.
    a.send('{"big":123456789012345678901234567890,"neg":-0}')
    assert b.recv_text() == (
        '{"big":1.2345678901234568e+29,"name":"Ann","neg":-0,"user_id":"%s"}' % project["owner"])
    # The type is not looked at; anything but an object is ignored.
    for message in ["null", "[1,2]", '"text"', "42", "{broken", ""]:
        a.send(message)
    a.send_binary(b'{"k":"binary"}')
    assert b.recv() == {"k": "binary", "name": "Ann", "user_id": str(project["owner"])}
    assert b.nothing()
    b.send({"type": "cursor"})
    assert a.recv() == {"name": "Bob", "type": "cursor", "user_id": str(project["viewer"])}
    a.close()
    b.close()


def log_lines(server, project):
    return [line for line in server.stderr().splitlines() if f"WS error board={project}" in line]


def test_log_line_only_for_abnormal_ends(server, project):
    pid = project["id"]
    ann = str(project["owner"])
    for status in (websocket.STATUS_NORMAL, websocket.STATUS_GOING_AWAY):
        enter(server, pid, project["owner"], "x").close(status)
    c = enter(server, pid, project["owner"], "x")
    c.ws.send(b"", websocket.ABNF.OPCODE_CLOSE)  # a close frame without a code: 1005
    opcode, _ = c.ws.recv_data_frame(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE
    c.ws.shutdown()
    enter(server, pid, project["owner"], "x").close(websocket.STATUS_PROTOCOL_ERROR)
    enter(server, pid, project["owner"], "x").drop()
    assert wait_for(lambda: len(log_lines(server, pid)) >= 2)
    enter(server, pid, project["owner"], "x").close()  # the lines above are all there are
    lines = sorted(log_lines(server, pid), key=lambda line: "1006" in line)
    assert len(lines) == 2, lines
    prefix = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WS error board=%s user=%s: " % (pid, ann)
    assert re.match(prefix + r"websocket: close 1002 \(protocol error\)$", lines[0]), lines
    assert re.match(prefix + r"websocket: close 1006 \(abnormal closure\): unexpected EOF$",
                    lines[1]), lines


def test_reader_that_stops_reading_is_dropped(server, project):
    pid = project["id"]
    sender, reader = pair(server, project, ("sender", "reader"))
    stalled = Client(server, board(pid), user=project["guest"], name="stalled")
    stalled.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    for c in (sender, reader):
        assert c.recv()["type"] == "join"
    # 24 MiB of drawing for the stalled client, which reads none of it. The reader
    # gets every message in order, and somewhere among them the stalled client's
    # leave; so does the sender.
    blob = "x" * (512 * 1024)
    leaves = {"sender": [], "reader": []}
    for i in range(48):
        sender.send({"i": i, "blob": blob})
        while True:
            frame = reader.recv(timeout=20)
            if "i" in frame:
                assert frame["i"] == i
                break
            leaves["reader"].append(frame)
    leaves["sender"].append(sender.recv_until("leave", timeout=20))
    if not leaves["reader"]:
        leaves["reader"].append(reader.recv_until("leave", timeout=20))
    for got in leaves.values():
        assert len(got) == 1 and got[0]["type"] == "leave", got
        assert got[0]["user_id"] == str(project["guest"]) and len(got[0]["users"]) == 2
    assert wait_for(lambda: any("the peer does not read" in line
                                for line in log_lines(server, pid))), log_lines(server, pid)
    # It gets the end of its connection after what was written before.
    try:
        while True:
            stalled.ws.settimeout(10)
            stalled.ws.recv_data_frame(control_frame=True)
    except (websocket.WebSocketException, ConnectionResetError):
        pass
    sender.send({"after": True})
    assert reader.recv()["after"] is True
    sender.close()
    reader.close()


@pytest.mark.parametrize("action,closed", [
    ("remove the viewer from the team", {"viewer"}),
    ("remove the guest's row", {"guest"}),
    ("delete the team", {"owner", "viewer"}),
    ("delete the project", {"owner", "viewer", "guest"}),
], ids=["viewer removed from the team", "guest's row removed", "team deleted", "project deleted"])
def test_sockets_that_lose_their_access_are_closed(server, action, closed):
    ids = {"owner": ObjectId(), "viewer": ObjectId(), "guest": ObjectId()}
    team = seed_team(server, {ids["owner"]: 8, ids["viewer"]: 1})
    pid = seed_project(server, team, rows={ids["guest"]: 2})
    clients = {}
    for who in ("owner", "viewer", "guest"):
        clients[who] = enter(server, pid, ids[who], who)
        for earlier in list(clients)[:-1]:
            assert clients[earlier].recv()["type"] == "join"
    path = {"remove the viewer from the team": f"/api/teams/{team}/members/{ids['viewer']}",
            "remove the guest's row": f"/api/projects/{pid}/members/{ids['guest']}",
            "delete the team": f"/api/teams/{team}",
            "delete the project": f"/api/projects/{pid}"}[action]
    r = requests.delete(server.url(path), headers=tokens.bearer(token_of(ids["owner"])), timeout=30)
    assert r.status_code == 200, r.text
    for who in sorted(closed):
        assert clients[who].close_code() == 1008, who
    kept = sorted(set(ids) - closed)
    for who in kept:
        leaves = [clients[who].recv_until("leave") for _ in closed]
        assert sorted(f["name"] for f in leaves) == sorted(closed)
        assert sorted(u["name"] for u in leaves[-1]["users"]) == kept
    for who in kept:
        clients[who].close()


def test_message_over_the_limit_closes_with_1009(server, project):
    pid = project["id"]
    a, b = pair(server, project, ("a", "b"))
    a.send(json.dumps({"big": "y" * (4 * 1024 * 1024)}))
    opcode, frame = a.ws.recv_data_frame(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE
    assert int.from_bytes(frame.data[:2], "big") == 1009
    a.ws.shutdown()  # the client's end of the close handshake
    assert b.recv()["type"] == "leave"
    assert wait_for(lambda: any("read limit exceeded" in line for line in log_lines(server, pid)))
    b.close()
