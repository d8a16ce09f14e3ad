"""Team chat: the socket's sign-in, presence, every frame type with its recipients,
the edit and delete rules, and the paged history.

Teams and memberships are seeded in the store; tokens are signed by the test.
"""
import json
import threading
import time
from datetime import timedelta

import pytest
import requests
import websocket
from bson import ObjectId

import tokens
from servers import JWT_REFRESH_SECRET
from rooms_fixtures import NOW, Client, refused, seed_project, seed_team, token_of

UNAUTHORIZED = {"message": "unauthorized", "type": "error"}
RECORD_KEYS = ["id", "team_id", "user_id", "user_name", "content", "created_at"]


def chat(team):
    return f"/ws/team/{team}/chat"


def join(server, team, user, name="Ann"):
    """A signed-in client that has read its own presence frame."""
    c = Client(server, chat(team), user=user, name=name)
    assert c.recv()["type"] == "presence"
    return c


def pair(server, team):
    """Ann's and Bob's clients in the team's room, Ann having read Bob's arrival."""
    a = join(server, team["id"], team["ann"], "Ann")
    b = join(server, team["id"], team["bob"], "Bob")
    a.recv()
    return a, b


@pytest.fixture
def team(server):
    """A team with three members (ann, bob, cid) and its ids."""
    ann, bob, cid = ObjectId(), ObjectId(), ObjectId()
    tid = seed_team(server, {ann: 8, bob: 1, cid: 0})
    return {"id": tid, "ann": ann, "bob": bob, "cid": cid}


def test_sign_in_refusals(server, team):
    outsider = ObjectId()
    tid, ann = team["id"], team["ann"]
    now = NOW.timestamp()
    cases = {
        "no token": dict(),
        "empty token": dict(token=""),
        "not a token": dict(token="abc.def.ghi"),
        "expired": dict(token=tokens.access_token(str(ann), lifetime=-1)),
        "refresh secret": dict(token=tokens.refresh_token(str(ann))),
        "alg none": dict(token=tokens.sign({"user_id": str(ann), "exp": now + 10 ** 9},
                                           header={"alg": "none", "typ": "JWT"})),
        "user id no ObjectID": dict(token=tokens.access_token("not-an-id")),
        "not a member": dict(user=outsider),
        "API key": dict(token="vokt_" + "a" * 40),
        "wrong secret": dict(token=tokens.sign({"user_id": str(ann), "exp": now + 10 ** 9},
                                               secret=JWT_REFRESH_SECRET + "x")),
    }
    for name, kw in cases.items():
        assert refused(server, chat(tid), UNAUTHORIZED, **kw), name
    # A path id that is no ObjectID, and a team that does not exist.
    assert refused(server, "/ws/team/xyz/chat", UNAUTHORIZED, user=ann)
    assert refused(server, chat(ObjectId()), UNAUTHORIZED, user=ann)
    # An HS512 token, a member with flags 0: admitted.
    token = tokens.sign({"user_id": str(ann), "email": "a@x", "exp": now + 10 ** 9}, alg="HS512")
    c = Client(server, chat(tid), token=token)
    assert c.recv()["type"] == "presence"
    c.close()
    c = Client(server, chat(tid), user=team["cid"])
    assert c.recv()["type"] == "presence"
    c.close()


def test_refused_socket_never_joins(server, team):
    a = join(server, team["id"], team["ann"])
    assert refused(server, chat(team["id"]), UNAUTHORIZED, user=ObjectId())
    assert a.nothing()  # no presence came of it
    a.close()


def test_socket_path_without_upgrade_is_426(server, team):
    r = requests.get(server.url(chat(team["id"])), timeout=10)
    assert r.status_code == 426
    assert r.text == "Upgrade Required"


def test_presence_counts_users_not_tabs(server, team):
    tid = team["id"]
    a1 = Client(server, chat(tid), user=team["ann"], name="Ann")
    p = a1.recv()
    assert p == {"type": "presence", "users": [{"name": "Ann", "user_id": str(team["ann"])}]}
    a2 = Client(server, chat(tid), user=team["ann"], name="Ann again")
    assert len(a1.recv()["users"]) == 1
    assert len(a2.recv()["users"]) == 1
    b = Client(server, chat(tid), user=team["bob"])  # no name: "Anonymous"
    for c in (a1, a2, b):
        users = c.recv()["users"]
        assert sorted(u["user_id"] for u in users) == sorted([str(team["ann"]), str(team["bob"])])
        assert {"name": "Anonymous", "user_id": str(team["bob"])} in users
    # Closing one of two tabs still lists the user.
    a2.close()
    for c in (a1, b):
        assert len(c.recv()["users"]) == 2
    b.close()
    assert a1.recv()["users"] == [{"name": "Ann", "user_id": str(team["ann"])}]
    a1.close()


def test_empty_name_and_raw_key_order(server, team):
    c = Client(server, chat(team["id"]), user=team["ann"], name="")
    assert c.recv_text() == (
        '{"type":"presence","users":[{"name":"","user_id":"%s"}]}' % team["ann"])
    c.close()


def test_abnormal_ends_announce_presence_and_log_nothing(server, team):
    tid = team["id"]
    a, b = pair(server, team)
    b.drop()
    assert a.recv()["users"] == [{"name": "Ann", "user_id": str(team["ann"])}]
    a.close(websocket.STATUS_PROTOCOL_ERROR)
    c = join(server, tid, team["cid"])  # the room is one of a single client again
    c.close()
    assert "WS error" not in server.stderr()


def test_room_that_empties_is_made_again(server, team):
    tid = team["id"]
    a = join(server, tid, team["ann"])
    a.close()
    b = Client(server, chat(tid), user=team["bob"], name="Bob")
    assert b.recv()["users"] == [{"name": "Bob", "user_id": str(team["bob"])}]
    b.close()


def test_room_key_is_the_path_id_as_written(server, team):
    """Two letter cases of one team id are two rooms of the same team."""
    tid = str(team["id"])
    lower = join(server, tid, team["ann"])
    upper = Client(server, chat(tid.upper()), user=team["bob"], name="Bob")
    assert upper.recv()["users"] == [{"name": "Bob", "user_id": str(team["bob"])}]
    assert lower.nothing()
    upper.send({"type": "message", "content": "shouted"})
    assert upper.recv()["message"]["team_id"] == tid
    assert lower.nothing()
    assert server.db.chat_messages.find_one({"content": "shouted"})["team_id"] == team["id"]
    lower.close()
    upper.close()


def test_message_reaches_everyone_and_is_stored(server, team):
    tid = team["id"]
    a, b = pair(server, team)
    other_team = seed_team(server, {team["ann"]: 8})
    elsewhere = join(server, other_team, team["ann"])

    a.send({"type": "message", "content": "  hello\n", "extra": [1, 2]})
    frames = [a.recv(), b.recv()]
    assert frames[0] == frames[1]
    msg = frames[0]["message"]
    assert list(frames[0]) == ["message", "type"] and frames[0]["type"] == "message"
    assert list(msg) == RECORD_KEYS
    assert msg["content"] == "hello" and msg["user_name"] == "Ann"
    assert msg["user_id"] == str(team["ann"]) and msg["team_id"] == str(tid)
    stored = server.db.chat_messages.find_one({"_id": ObjectId(msg["id"])})
    assert stored["content"] == "hello" and stored["team_id"] == tid
    assert stored["user_name"] == "Ann" and "reply_to" not in stored and "deleted" not in stored
    assert elsewhere.nothing()

    # reply_to only when it is an ObjectID.
    b.send({"type": "message", "content": "re", "reply_to": msg["id"].upper()})
    reply = a.recv()["message"]
    assert list(reply) == RECORD_KEYS[:5] + ["reply_to", "created_at"]
    assert reply["reply_to"] == msg["id"]
    assert b.recv()["message"] == reply
    b.send({"type": "message", "content": "re2", "reply_to": "nope"})
    assert "reply_to" not in a.recv()["message"]
    b.recv()
    for c in (a, b, elsewhere):
        c.close()


@pytest.mark.parametrize("content,sent", [
    ("x" * 5000, True),
    ("  " + "x" * 5000 + " \t", True),
    ("x" * 5001, False),
    ("é" * 2501, False),  # 5002 bytes
    (" \n\t ", False),
    ("", False),
], ids=["5000 bytes", "5000 bytes within blanks", "5001 bytes", "5002 bytes of accents",
        "blanks only", "empty"])
def test_message_length_rule(server, team, content, sent):
    a = join(server, team["id"], team["ann"])
    before = server.db.chat_messages.count_documents({})
    a.send({"type": "message", "content": content})
    if sent:
        assert a.recv()["message"]["content"] == content.strip()
        assert server.db.chat_messages.count_documents({}) == before + 1
    else:
        assert a.nothing()
        assert server.db.chat_messages.count_documents({}) == before
    a.close()


def test_typing_reaches_only_the_others(server, team):
    a, b = pair(server, team)
    a.send({"type": "typing", "content": "ignored"})
    assert b.recv_text() == '{"name":"Ann","type":"typing","user_id":"%s"}' % team["ann"]
    assert a.nothing()
    a.close()
    b.close()


def test_a_newcomer_gets_what_is_sent_right_after_its_101(server, team):
    """A frame sent to the room as soon as a client has its handshake answer reaches
    that client: it is in the room before the answer is written."""
    a = join(server, team["id"], team["ann"], "Ann")
    typing = '{"name":"Ann","type":"typing","user_id":"%s"}' % team["ann"]
    for _ in range(10):
        b = Client(server, chat(team["id"]), user=team["bob"], name="Bob")
        a.send({"type": "typing"})
        assert b.recv()["type"] == "presence"
        assert b.recv_text(timeout=5) == typing
        b.close()
        assert a.recv()["type"] == "presence"  # Bob came
        assert a.recv()["type"] == "presence"  # and went
    a.close()


def test_unusable_frames_are_ignored_and_the_connection_stays(server, team):
    a = join(server, team["id"], team["ann"])
    for frame in ["not json", "[1]", "null", '{"type": 5}', '{"type":"message","content":7}',
                  '{"type":"Message","content":"x"}', '{"type":"shout","content":"x"}',
                  '{"type":"edit","message_id":"zz","content":"x"}',
                  '{"type":"delete","message_id":""}', '{"type":"delete"}']:
        a.send(frame)
    assert a.nothing()
    # A binary frame is read like a text one; keys match in any letter case.
    a.send_binary(b'{"TYPE":"message","Content":"binary"}')
    assert a.recv()["message"]["content"] == "binary"
    a.close()


def test_edit_and_delete_rules(server, team):
    a, b = pair(server, team)

    def post(c, text):
        c.send({"type": "message", "content": text})
        m = a.recv()["message"]
        assert b.recv()["message"] == m
        return m["id"]

    mine = post(a, "mine")
    theirs = post(b, "theirs")

    # An edit of the sender's own message goes to everyone.
    a.send({"type": "edit", "message_id": mine.upper(), "content": " edited "})
    edit = a.recv()
    assert list(edit) == ["content", "edited_at", "message_id", "type"]
    assert edit["type"] == "edit" and edit["content"] == "edited" and edit["message_id"] == mine
    assert b.recv() == edit
    stored = server.db.chat_messages.find_one({"_id": ObjectId(mine)})
    assert stored["content"] == "edited" and "edited_at" in stored
    # Repeating the text still changes edited_at: sent again.
    a.send({"type": "edit", "message_id": mine, "content": "edited"})
    again = a.recv()
    assert again["content"] == "edited" and again["edited_at"] != edit["edited_at"]
    b.recv()

    # Someone else's message, a blank or over-long edit: nothing.
    a.send({"type": "edit", "message_id": theirs, "content": "hijack"})
    a.send({"type": "delete", "message_id": theirs})
    a.send({"type": "edit", "message_id": mine, "content": "   "})
    a.send({"type": "edit", "message_id": mine, "content": "y" * 5001})
    a.send({"type": "edit", "message_id": str(ObjectId()), "content": "nobody's"})
    assert a.nothing() and b.nothing()
    stored = server.db.chat_messages.find_one({"_id": ObjectId(theirs)})
    assert stored["content"] == "theirs" and "deleted" not in stored

    # Delete: to everyone, the record stays marked with empty content.
    a.send({"type": "delete", "message_id": mine})
    assert a.recv_text() == '{"message_id":"%s","type":"delete"}' % mine
    assert b.recv()["type"] == "delete"
    stored = server.db.chat_messages.find_one({"_id": ObjectId(mine)})
    assert stored["deleted"] is True and stored["content"] == ""
    # Deleted: neither edited nor deleted again.
    a.send({"type": "edit", "message_id": mine, "content": "back"})
    a.send({"type": "delete", "message_id": mine})
    assert a.nothing() and b.nothing()
    assert server.db.chat_messages.find_one({"_id": ObjectId(mine)})["content"] == ""

    # A message of another team is out of reach even for its author.
    other = seed_team(server, {team["ann"]: 8})
    foreign = server.db.chat_messages.insert_one({
        "team_id": other, "user_id": team["ann"], "user_name": "Ann", "content": "there",
        "created_at": NOW}).inserted_id
    a.send({"type": "edit", "message_id": str(foreign), "content": "here"})
    a.send({"type": "delete", "message_id": str(foreign)})
    assert a.nothing()
    assert server.db.chat_messages.find_one({"_id": foreign})["content"] == "there"
    a.close()
    b.close()


def test_frames_of_one_client_arrive_in_order(server, team):
    a, b = pair(server, team)
    for i in range(30):
        a.send({"type": "message", "content": f"m{i}"})
    assert [b.recv()["message"]["content"] for _ in range(30)] == [f"m{i}" for i in range(30)]
    a.close()
    b.close()


# --- history -----------------------------------------------------------------------

def history(server, user, team, query="", status=200):
    r = requests.get(server.url(f"/api/teams/{team}/chat{query}"),
                     headers=tokens.bearer(token_of(user)), timeout=30)
    assert r.status_code == status, r.text
    return r.json()


@pytest.fixture(scope="module")
def long_history(server):
    """A team with 250 messages of one member, ids in creation order; gives the team,
    the member and the ids oldest first."""
    user = ObjectId()
    tid = seed_team(server, {user: 1})
    ids = [ObjectId() for _ in range(250)]
    server.db.chat_messages.insert_many([
        {"_id": i, "team_id": tid, "user_id": user, "user_name": "U", "content": f"m{n}",
         "created_at": NOW + timedelta(seconds=n)} for n, i in enumerate(ids)])
    server.db.chat_messages.update_one({"_id": ids[-1]}, {"$set": {"deleted": True,
                                                                   "content": ""}})
    return tid, user, [str(i) for i in ids]


@pytest.mark.parametrize("limit,size", [
    (None, 50), ("", 50), ("200", 200), ("201", 50), ("0", 50), ("-5", 50), ("abc", 50),
    ("100.7", 100), ("1e2", 1), ("1", 1), ("7", 7),
], ids=["absent", "empty", "200", "201 over the cap", "0", "negative", "not a number", "fraction",
        "exponent", "1", "7"])
def test_history_limit(server, long_history, limit, size):
    tid, user, ids = long_history
    got = history(server, user, tid, "" if limit is None else f"?limit={limit}")
    assert [m["id"] for m in got] == ids[-size:]


def test_history_pages_backwards_oldest_first(server, long_history):
    tid, user, ids = long_history
    page = history(server, user, tid, "?limit=100")
    assert [m["id"] for m in page] == ids[150:]
    assert page[-1]["deleted"] is True and page[-1]["content"] == ""
    assert "deleted" not in page[0]
    assert list(page[0]) == RECORD_KEYS
    older = history(server, user, tid, f"?limit=100&before={page[0]['id']}")
    assert [m["id"] for m in older] == ids[50:150]
    oldest = history(server, user, tid, f"?limit=100&before={older[0]['id'].upper()}")
    assert [m["id"] for m in oldest] == ids[:50]
    assert history(server, user, tid, f"?before={ids[0]}") == []
    # A cursor that is no ObjectID is ignored.
    assert [m["id"] for m in history(server, user, tid, "?before=nope")] == ids[-50:]


def test_history_errors(server, long_history):
    tid, user, _ = long_history
    assert history(server, ObjectId(), ObjectId(), status=403) == {"error": "Access denied"}
    assert history(server, ObjectId(), tid, status=403) == {"error": "Access denied"}
    assert history(server, user, "nope", status=400) == {"error": "Invalid team ID"}
    r = requests.get(server.url(f"/api/teams/{tid}/chat"),
                     headers=tokens.bearer(tokens.access_token("bad")), timeout=10)
    assert r.status_code == 401 and r.json() == {"error": "Invalid user"}
    empty = seed_team(server, {user: 1})
    assert history(server, user, empty) == []
    # A stored message that does not read as one.
    broken = seed_team(server, {user: 1})
    server.db.chat_messages.insert_one({"team_id": broken, "user_id": user, "user_name": "U",
                                        "content": 5, "created_at": NOW})
    assert history(server, user, broken, status=500) == {"error": "Failed to decode messages"}


def test_a_removed_member_is_closed_out_of_the_chat(server, team):
    tid, ann, bob = team["id"], team["ann"], team["bob"]
    a, b = pair(server, team)
    # A second tab of Bob's, under the id's other spelling: another room of the team.
    upper = Client(server, chat(str(tid).upper()), user=bob, name="Bob")
    assert upper.recv()["type"] == "presence"
    r = requests.delete(server.url(f"/api/teams/{tid}/members/{bob}"), headers=tokens.bearer(token_of(ann)),
                        timeout=30)
    assert r.status_code == 200
    b.send({"type": "message", "content": "still here?"})  # too late: neither stored nor sent
    assert b.close_code() == 1008 and upper.close_code() == 1008
    assert a.recv_until("presence")["users"] == [{"name": "Ann", "user_id": str(ann)}]
    a.send({"type": "message", "content": "only Ann"})
    assert a.recv_until("message")["message"]["content"] == "only Ann"
    assert server.db.chat_messages.count_documents({"team_id": tid, "user_id": bob}) == 0
    a.close()


def test_deleting_the_team_closes_its_chat(server, team):
    a, b = pair(server, team)
    r = requests.delete(server.url(f"/api/teams/{team['id']}"), headers=tokens.bearer(token_of(team["ann"])),
                        timeout=30)
    assert r.status_code == 200
    assert a.close_code() == 1008 and b.close_code() == 1008


def test_store_that_hangs_costs_each_step_five_seconds(server, team):
    tid = team["id"]
    a = join(server, tid, team["ann"])
    try:
        server.store.pause()
        try:
            # The insert gives up after its 5 seconds: the sender hears of it, the
            # room gets nothing.
            start = time.monotonic()
            a.send({"type": "message", "content": "unsaved"})
            assert a.recv(timeout=20) == {"message": "Failed to send message", "type": "error"}
            inserted = time.monotonic() - start
            # The membership check of a new socket gives up likewise: no answer is no
            # refusal.
            start = time.monotonic()
            assert refused(server, chat(tid), {"message": "Failed to check access", "type": "error"},
                           user=team["bob"])
            checked = time.monotonic() - start
        finally:
            server.store.resume()
        assert 4 <= inserted < 9 and 4 <= checked < 9, (inserted, checked)
        a.send({"type": "message", "content": "saved"})
        assert a.recv()["message"]["content"] == "saved"
    finally:
        a.close()


def ending_of(c, wait=5):
    """"refused", "closed" (1008, after any frames) or "kept" (still open after wait)."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        c.ws.settimeout(max(0.1, end - time.monotonic()))
        try:
            opcode, frame = c.ws.recv_data_frame(control_frame=True)
        except websocket.WebSocketTimeoutException:
            break
        except (websocket.WebSocketConnectionClosedException, ConnectionResetError):
            return "ended"
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return "closed" if int.from_bytes(frame.data[:2], "big") == 1008 else "other close"
        if opcode == websocket.ABNF.OPCODE_TEXT and json.loads(frame.data).get("type") == "error":
            return "refused"
    c.ws.close()
    return "kept"


@pytest.mark.parametrize("room", ["chat", "whiteboard"])
def test_a_socket_that_joins_while_its_membership_ends_is_closed(server, room):
    """Sockets that sign in while the member is being removed end up refused or closed:
    none stays in the room of a team its user no longer belongs to."""
    for _ in range(12):
        ann, bob = ObjectId(), ObjectId()
        tid = seed_team(server, {ann: 8, bob: 1})
        path = chat(tid) if room == "chat" else f"/ws/whiteboard/{seed_project(server, tid)}"
        start = threading.Barrier(7)
        outcomes = []

        def connect():
            start.wait()
            c = Client(server, path, user=bob, name="Bob")
            outcomes.append(ending_of(c))

        threads = [threading.Thread(target=connect) for _ in range(6)]
        for t in threads:
            t.start()
        start.wait()
        r = requests.delete(server.url(f"/api/teams/{tid}/members/{bob}"),
                            headers=tokens.bearer(token_of(ann)), timeout=30)
        assert r.status_code == 200
        for t in threads:
            t.join()
        assert len(outcomes) == 6
        assert set(outcomes) <= {"refused", "closed"}, outcomes
