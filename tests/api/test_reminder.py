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
