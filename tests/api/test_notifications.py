"""The notification inbox: list, mark read, mark all read, delete.

Notifications are put into the store directly, in their stored layout.
"""
from datetime import datetime, timedelta, timezone

import pytest
from bson import ObjectId

import tokens

ZERO = "0" * 24
BASE = datetime(2024, 5, 1, 12, 0, 0, tzinfo=timezone.utc)


auth = tokens.bearer_for


def put(server, user, minutes=0, read=False, card=True, project=None, type_="assign",
        message="You have been assigned to the task \"T\""):
    doc = {
        "user_id": user,
        "type": type_,
        "message": message,
        "project_id": project if project is not None else ObjectId(),
        "read": read,
        "created_at": BASE + timedelta(minutes=minutes),
    }
    if card:
        doc["card_id"] = ObjectId()
    return server.db.notifications.insert_one(doc).inserted_id


def listing(server, http, user, query=""):
    r = http.get(server.url("/api/notifications" + query), headers=auth(user))
    assert r.status_code == 200, r.text
    return r.json()


def test_no_notifications_is_an_empty_list(server, http):
    assert listing(server, http, ObjectId()) == []
    assert listing(server, http, ObjectId(), "?read=false") == []


def test_list_is_the_callers_newest_first_in_record_layout(server, http):
    me, other = ObjectId(), ObjectId()
    project = ObjectId()
    old = put(server, me, minutes=1, project=project)
    new = put(server, me, minutes=30, read=True)
    mid = put(server, me, minutes=10)
    put(server, other, minutes=20)

    got = listing(server, http, me)
    assert [n["id"] for n in got] == [str(new), str(mid), str(old)]
    last = got[2]
    stored = server.db.notifications.find_one({"_id": old})
    assert list(last) == ["id", "user_id", "type", "message", "project_id", "card_id", "read",
                          "created_at"]
    assert last == {
        "id": str(old), "user_id": str(me), "type": "assign",
        "message": "You have been assigned to the task \"T\"", "project_id": str(project),
        "card_id": str(stored["card_id"]), "read": False, "created_at": "2024-05-01T12:01:00Z",
    }
    assert got[0]["read"] is True


@pytest.mark.parametrize("query,unread_only", [
    ("?read=false", True),
    ("?read=true", False),
    ("?read=0", False),
    ("?read=FALSE", False),
    ("?read=", False),
    ("", False),
], ids=["false", "true", "0", "FALSE", "empty", "absent"])
def test_read_filter_only_for_exactly_false(server, http, query, unread_only):
    me = ObjectId()
    unread = put(server, me, minutes=1)
    read = put(server, me, minutes=2, read=True)
    ids = [n["id"] for n in listing(server, http, me, query)]
    assert ids == ([str(unread)] if unread_only else [str(read), str(unread)])


def test_team_invite_without_card_writes_zero_ids(server, http):
    me = ObjectId()
    nid = put(server, me, card=False, project=ObjectId(ZERO), type_="team_invite",
              message="You have been invited to team \"Core\"")
    assert "card_id" not in server.db.notifications.find_one({"_id": nid})
    [n] = listing(server, http, me)
    assert n["project_id"] == ZERO and n["card_id"] == ZERO
    assert n["type"] == "team_invite" and n["message"] == "You have been invited to team \"Core\""


def test_mark_one_read(server, http):
    me, other = ObjectId(), ObjectId()
    mine = put(server, me)
    theirs = put(server, other)
    for nid in (mine, theirs, ObjectId()):
        r = http.put(server.url(f"/api/notifications/{nid}/read"), headers=auth(me))
        assert r.status_code == 200 and r.json() == {"message": "Marked as read"}
    assert server.db.notifications.find_one({"_id": mine})["read"] is True
    assert server.db.notifications.find_one({"_id": theirs})["read"] is False


def test_mark_all_read_touches_only_the_callers(server, http):
    me, other = ObjectId(), ObjectId()
    mine = [put(server, me, minutes=i) for i in range(3)]
    theirs = put(server, other)
    r = http.put(server.url("/api/notifications/read-all"), headers=auth(me))
    assert r.status_code == 200 and r.json() == {"message": "All notifications marked as read"}
    assert all(server.db.notifications.find_one({"_id": n})["read"] is True for n in mine)
    assert server.db.notifications.find_one({"_id": theirs})["read"] is False
    assert listing(server, http, me, "?read=false") == []
    # Nothing left to mark: the same answer.
    r = http.put(server.url("/api/notifications/read-all"), headers=auth(me))
    assert r.status_code == 200 and r.json() == {"message": "All notifications marked as read"}


def test_delete(server, http):
    me, other = ObjectId(), ObjectId()
    mine = put(server, me)
    theirs = put(server, other)
    for nid in (theirs, mine, mine):
        r = http.delete(server.url(f"/api/notifications/{nid}"), headers=auth(me))
        assert r.status_code == 200 and r.json() == {"message": "Notification deleted"}
    assert server.db.notifications.find_one({"_id": mine}) is None
    assert server.db.notifications.find_one({"_id": theirs}) is not None
    assert listing(server, http, me) == []


@pytest.mark.parametrize("bad", ["nothex", "0123456789abcdef0123456", "0123456789abcdef012345678",
                                 "0123456789abcdef0123456z"],
                         ids=["not hex", "23 digits", "25 digits", "non-hex last digit"])
def test_bad_notification_id(server, http, bad):
    me = ObjectId()
    for method, path in (("put", f"/api/notifications/{bad}/read"),
                         ("delete", f"/api/notifications/{bad}")):
        r = getattr(http, method)(server.url(path), headers=auth(me))
        assert r.status_code == 400, (method, path)
        assert r.json() == {"error": "Invalid notification ID"}


def test_upper_case_id_names_the_same_notification(server, http):
    me = ObjectId()
    nid = put(server, me)
    r = http.put(server.url(f"/api/notifications/{str(nid).upper()}/read"), headers=auth(me))
    assert r.status_code == 200
    assert server.db.notifications.find_one({"_id": nid})["read"] is True


def test_caller_id_must_be_an_object_id(server, http):
    headers = tokens.bearer(tokens.access_token("someone"))
    calls = [("get", "/api/notifications"), ("put", "/api/notifications/read-all"),
             ("put", "/api/notifications/nothex/read"), ("delete", "/api/notifications/nothex")]
    for method, path in calls:
        r = getattr(http, method)(server.url(path), headers=headers)
        assert r.status_code == 401, path
        assert r.json() == {"error": "Invalid user"}


def test_root_path_with_trailing_slash_and_no_token(server, http):
    me = ObjectId()
    put(server, me)
    r = http.get(server.url("/api/notifications/"), headers=auth(me))
    assert r.status_code == 200 and len(r.json()) == 1
    r = http.get(server.url("/api/notifications"))
    assert r.status_code == 401 and r.json() == {"error": "Missing authorization header"}


def test_a_read_that_fails_part_way_lists_nothing(server, http):
    # The older record has a value of the wrong type: reading stops there, and the
    # newer one already read is not answered either.
    me = ObjectId()
    put(server, me, minutes=5)
    server.db.notifications.insert_one({"user_id": me, "type": "assign", "message": "m",
                                        "read": "not a boolean", "created_at": BASE})
    assert listing(server, http, me) == []
