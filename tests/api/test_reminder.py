"""The due-date reminder of a started server: its first pass runs at start-up.

The windows, the de-duplication and the failures are covered by the unit tests,
which run passes at chosen times; here the cards are due relative to the real
clock, so only cards well inside or outside the windows are used."""
import time
import uuid
from datetime import datetime, timedelta, timezone

import requests
from bson import ObjectId

import helpers
from servers import server_env


def seed_card(db, title, due, assignees):
    return db.cards.insert_one({
        "column_id": ObjectId(), "project_id": ObjectId(), "title": title, "description": "",
        "priority": "Medium", "color": "neutral", "due_date": due, "assignees": assignees,
        "subtasks": [], "position": 0, "created_by": ObjectId(),
        "created_at": datetime.now(timezone.utc), "updated_at": datetime.now(timezone.utc)}).inserted_id


def test_first_pass_runs_at_start_up(store, launch):
    db_name = "t_reminder_" + uuid.uuid4().hex[:8]
    db = store.client[db_name]
    email = helpers.unique_email("due")
    user = db.users.insert_one({"name": "Due", "email": email, "password_hash": "",
                                "created_at": datetime.now(timezone.utc),
                                "updated_at": datetime.now(timezone.utc)}).inserted_id
    now = datetime.now(timezone.utc)
    # Due in a day and in three days, give or take a few minutes (the pass runs a
    # little after now); one due in two days is in no window.
    tomorrow = seed_card(db, "Tomorrow", now + timedelta(days=1, minutes=5), [email, "ghost@example.com"])
    later = seed_card(db, "Later", now + timedelta(days=3, minutes=-5), [email])
    seed_card(db, "Not yet", now + timedelta(days=2), [email])

    srv = launch(env=server_env(store.uri, db_name))
    deadline = time.monotonic() + 30
    found = []
    while time.monotonic() < deadline:
        found = list(db.notifications.find({"user_id": user}))
        if len(found) >= 2:
            break
        time.sleep(0.05)
    assert sorted((n["message"], n["card_id"]) for n in found) == [
        ('Task "Later" is due in 3 day(s)', later),
        ('Task "Tomorrow" is due in 1 day(s)', tomorrow),
    ]
    for n in found:
        assert n["type"] == "due_soon" and n["read"] is False
    # The server serves meanwhile, and the pass logs nothing.
    assert requests.get(srv.url("/api/health"), timeout=10).status_code == 200
    assert "due" not in srv.stderr().lower()


def test_first_pass_reminds_what_the_range_of_due_dates_finds(store, launch):
    """Cards as an earlier version (or another writer) stored them, without their day
    keys or with stale ones: the first pass finds exactly the cards that a range query
    of due_date finds, and reminds each of their known assignees once."""
    db_name = "t_reminder_range_" + uuid.uuid4().hex[:8]
    db = store.client[db_name]
    at = datetime.now(timezone.utc)
    emails = [helpers.unique_email(f"due{i}") for i in range(3)]
    users = {e: db.users.insert_one({"name": e, "email": e, "password_hash": "", "created_at": at,
                                     "updated_at": at}).inserted_id for e in emails}
    ann, bob, cid = emails
    archived = db.projects.insert_one({"team_id": ObjectId("0" * 24), "name": "Old", "description": "",
                                       "visibility": "private", "is_public": False, "is_archived": True,
                                       "created_by": ObjectId(), "created_at": at, "updated_at": at}).inserted_id

    def card(title, due, assignees, **extra):
        doc = {"column_id": ObjectId(), "project_id": ObjectId(), "title": title, "description": "",
               "priority": "Medium", "color": "neutral", "assignees": assignees, "subtasks": [],
               "position": 0, "created_by": ObjectId(), "created_at": at, "updated_at": at, **extra}
        if due is not None:
            doc["due_date"] = due
        return db.cards.insert_one(doc).inserted_id

    day = timedelta(days=1)
    # Well inside the windows (the pass runs a little after now) or well outside.
    card("one day", at + day + timedelta(minutes=5), [ann, "ghost@example.com", bob])
    card("one day, a stale key", at + day - timedelta(minutes=4), [bob], due_day=12345)
    card("one day, a key of another kind", at + day, [cid], due_day="tomorrow")
    card("one day, an archived project", at + day + timedelta(minutes=2), [ann], project_id=archived)
    card("three days, moved", at + 3 * day - timedelta(minutes=5), [cid, ann], column_id=ObjectId())
    card("three days, listed twice", at + 3 * day, [bob, bob])
    card("two days", at + 2 * day, [ann])
    card("one day and three hours", at + day + timedelta(hours=3), [ann])
    card("cleared", None, [ann], due_date=None, due_day=12345)
    card("a text date", None, [ann], due_date=(at + day).strftime("%Y-%m-%d"))
    card("no due date", None, [ann])
    gone = card("deleted", at + day, [ann])
    db.cards.delete_one({"_id": gone})

    expected = set()
    for days in (1, 3):
        centre = at + days * day
        for c in db.cards.find({"due_date": {"$gte": centre - timedelta(minutes=30),
                                             "$lte": centre + timedelta(minutes=30)}}):
            for email in dict.fromkeys(c["assignees"]):
                if email in users:
                    expected.add((users[email], c["_id"], f'Task "{c["title"]}" is due in {days} day(s)'))
    assert len(expected) == 8

    launch(env=server_env(store.uri, db_name))
    deadline = time.monotonic() + 30
    found = []
    while time.monotonic() < deadline and len(found) < len(expected):
        found = list(db.notifications.find({}))
        time.sleep(0.05)
    time.sleep(0.5)  # nothing more comes
    found = list(db.notifications.find({}))
    assert sorted((n["user_id"], n["card_id"], n["message"]) for n in found) == sorted(expected)
    # Every card with a due date now carries the day of it, in whole days since 1970.
    for c in db.cards.find({"due_date": {"$type": "date"}}):
        due = c["due_date"].replace(tzinfo=timezone.utc)
        assert c["due_day"] == (due - datetime(1970, 1, 1, tzinfo=timezone.utc)).days, c["title"]
