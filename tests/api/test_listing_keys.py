"""The keys the top level of a file area and a calendar's month are found by (top_of,
date_month): every write of the server stores them, records without them get theirs
when a server starts, and the listings answer what the straightforward reading of
the store gives, before and after, ties and undecodable records included."""
import re
import time
import types
import uuid
from datetime import datetime, timezone
from urllib.parse import quote

import requests
from bson import Int64, ObjectId

import content_fixtures as cf
from content_fixtures import EDITOR, PAST, auth
from servers import server_env


def entry(db, name, kind="file", **scope):
    doc = {"name": name, "type": kind, "size_bytes": Int64(1), "created_by": ObjectId(),
           "created_at": PAST, "updated_at": PAST, **scope}
    return db.files.insert_one(doc).inserted_id


def event(db, scope, scope_id, date, title="Seeded", **extra):
    doc = {"title": title, "date": date, "time": "", "color": "", "description": "",
           "scope": scope, "scope_id": scope_id, "created_by": ObjectId(), "created_at": PAST,
           "updated_at": PAST, **extra}
    return db.events.insert_one(doc).inserted_id


def decodes(doc, text_keys):
    ids = ("team_id", "user_id", "project_id", "parent_id", "scope_id", "created_by")
    return (all(isinstance(doc.get(k, ""), str) for k in text_keys)
            and all(isinstance(doc.get(k, ObjectId()), ObjectId) for k in ids)
            and isinstance(doc.get("size_bytes", 0), int))


def straight(db, collection, filter, sort, text_keys):
    """The ids a listing answers by the plain reading: the store's own filter and
    order, up to the first record that does not decode."""
    out = []
    for doc in db[collection].find(filter, sort=sort):
        if not decodes(doc, text_keys):
            break
        out.append(str(doc["_id"]))
    return out


def sort_keys(db, answered):
    """What a listing sorts by, record by record: (type, name) of a file entry, the date
    of an event."""
    out = []
    for i in answered:
        doc = db.files.find_one({"_id": ObjectId(i)})
        out.append((doc["type"], doc["name"]) if doc else db.events.find_one({"_id": ObjectId(i)})["date"])
    return out


def level(srv, path, user):
    r = requests.get(srv.url(path), headers=auth(user), timeout=30)
    assert r.status_code == 200, r.text
    assert "top_of" not in r.text and "date_month" not in r.text
    return [e["id"] for e in r.json()]


FILE_SORT = [("type", -1), ("name", 1)]
FILE_TEXTS = ("name", "type", "storage_url")
EVENT_TEXTS = ("title", "date", "time", "color", "description", "scope")
MONTHS = ["2025-03", "2025.03", "2025", "2025-03-1", "2025-0", "2025-03é", "1999-01", "2025-04"]


def seeded(db):
    """Areas and calendars as earlier versions and other writers left them."""
    host = types.SimpleNamespace(db=db)
    team, users = cf.team(host, ed=EDITOR)
    me = users["ed"]
    project, _ = cf.project(host, team, ed=EDITOR)
    cf.add_project_member(host, project, me, EDITOR)
    folder = entry(db, "A folder", "folder", team_id=team)
    for name in ("b.txt", "a.txt", "a.txt", "c.txt", "Z.txt"):
        entry(db, name, team_id=team)
    entry(db, "stale key", team_id=team, top_of=ObjectId())
    entry(db, "key of another kind", team_id=team, top_of="top")
    entry(db, "in a folder, with the area's key", team_id=team, parent_id=folder, top_of=team)
    entry(db, "a null parent", team_id=team, parent_id=None)
    entry(db, "two scopes", team_id=team, user_id=me)
    # An area id in a list does not decode: in areas of their own.
    entry(db, "in a list of teams", team_id=[ObjectId(), ObjectId()])
    entry(db, "t undecodable", team_id=team, size_bytes="one")
    entry(db, "x after the undecodable", team_id=team)
    entry(db, "another team's", team_id=ObjectId())
    for name in ("mine", "mine too"):
        entry(db, name, user_id=me)
        entry(db, name, "folder", project_id=project)
    entry(db, "a project's in a folder", project_id=project, parent_id=ObjectId())
    for scope, scope_id in (("org", team), ("project", project)):
        for date in ("2025-03-15", "2025-03-01", "2025-03-01", "2025-03", "2025-03-15T10:00",
                     "2025.03-02", "2025x03-03", "2025-0", "2025-04-01", "2025-03é-1", "1999-01-01"):
            event(db, scope, scope_id, date)
        event(db, scope, scope_id, 20250310, title="a number")
        event(db, scope, scope_id, "1999-01-02", title="a stale key", date_month="2025-03")
        event(db, scope, scope_id, "2025-03-20", title="a key of another kind", date_month=7)
        event(db, scope, scope_id, "2025-03-25", title=5)
        event(db, scope, scope_id, "2025-03-26", title="after the undecodable")
    event(db, "org", project, "2025-03-01", title="a project's id as a team")
    # A list of dates does not decode: in a calendar of its own.
    event(db, "org", ObjectId(), ["1999-01-05", "2025-03-09"], title="a list of dates")
    return {"team": team, "project": project, "me": me, "folder": folder}


def expected(db, ids):
    team, project, me = ids["team"], ids["project"], ids["me"]
    top = {"parent_id": {"$exists": False}}
    reads = {
        f"/api/teams/{team}/files": straight(db, "files", {"team_id": team, **top}, FILE_SORT, FILE_TEXTS),
        f"/api/projects/{project}/files": straight(db, "files", {"project_id": project, **top}, FILE_SORT,
                                                   FILE_TEXTS),
        "/api/users/me/files": straight(db, "files", {"user_id": me, **top}, FILE_SORT, FILE_TEXTS),
        f"/api/teams/{team}/files?parent_id={ids['folder']}": straight(
            db, "files", {"team_id": team, "parent_id": ids["folder"]}, FILE_SORT, FILE_TEXTS),
    }
    for kind, scope, scope_id in (("teams", "org", team), ("projects", "project", project)):
        for month in MONTHS:
            pattern = "^" + re.escape(month)
            reads[f"/api/{kind}/{scope_id}/events?month={quote(month, safe='')}"] = straight(
                db, "events", {"scope_id": scope_id, "scope": scope, "date": {"$regex": pattern}},
                [("date", 1)], EVENT_TEXTS)
    return reads


def test_listings_answer_the_plain_reading_before_and_after_older_records_get_their_keys(store, launch):
    db_name = "t_listing_keys_" + uuid.uuid4().hex[:8]
    db = store.client[db_name]
    ids = seeded(db)
    want = expected(db, ids)
    # Up to the undecodable record of each.
    assert len(want[f"/api/teams/{ids['team']}/files"]) == 8
    assert len(want[f"/api/teams/{ids['team']}/events?month=2025-03"]) == 6
    assert len(want["/api/users/me/files"]) == 3
    assert want[f"/api/teams/{ids['team']}/events?month=2025.03"]  # taken literally

    srv = launch(env=server_env(store.uri, db_name))
    # At once (the keys may still be being filled in), and once they are, when the
    # listings use them.
    first = {path: level(srv, path, ids["me"]) for path in want}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (
            db.files.count_documents({"name": "a.txt", "top_of": ids["team"]}) < 2
            or db.events.count_documents({"title": "a stale key", "date_month": "1999-01"}) < 2):
        time.sleep(0.1)
    time.sleep(1)
    # The fill's writes, like any write, may move a record among those it ties with
    # in the store's order: the reads at once are the plain reading up to that order.
    for path, ids_wanted in want.items():
        assert sort_keys(db, first[path]) == sort_keys(db, ids_wanted), path
        assert sorted(first[path]) == sorted(ids_wanted), path
    # Once the keys are in, exactly the plain reading of the store as it is now.
    for path, ids_wanted in expected(db, ids).items():
        assert level(srv, path, ids["me"]) == ids_wanted, path

    # What each record now carries.
    team, me = ids["team"], ids["me"]
    for doc in db.files.find():
        scope = [doc[k] for k in ("team_id", "user_id", "project_id") if k in doc]
        flat = [x for v in scope for x in (v if isinstance(v, list) else [v])]
        if "parent_id" in doc:
            assert doc.get("top_of", "absent") == (team if doc["name"].startswith("in a folder") else "absent")
        else:
            assert doc["top_of"] == (flat[0] if len(flat) == 1 else flat), doc["name"]
    assert db.files.find_one({"name": "two scopes"})["top_of"] == [team, me]
    for doc in db.events.find():
        date = doc["date"]
        if isinstance(date, list):
            assert doc["date_month"] == ["1999-01", "2025-03"]
        elif isinstance(date, str) and len(date.encode()) >= 7 and date.encode()[:7].isascii():
            assert doc["date_month"] == date[:7], date
        elif doc["title"] not in ("a stale key", "a key of another kind"):
            assert "date_month" not in doc, date


def test_every_write_stores_the_listing_keys(server, http):
    team, users = cf.team(server, ed=EDITOR)
    ed = users["ed"]
    project, _ = cf.project(server, team)
    cf.add_project_member(server, project, ed, EDITOR)

    def post(path, **kw):
        r = http.post(server.url(path), headers=auth(ed), timeout=30, **kw)
        assert r.status_code == 201, r.text
        assert "top_of" not in r.text and "date_month" not in r.text
        return ObjectId(r.json()["id"])

    made = {}
    for area, path in ((team, f"/api/teams/{team}/files"), (project, f"/api/projects/{project}/files"),
                       (ed, "/api/users/me/files")):
        folder = post(path + "/folder", json={"name": "Top"})
        inner = post(path + "/folder", json={"name": "Inner", "parent_id": str(folder)})
        top_file = post(path + "/upload", files={"file": ("a.txt", b"a")})
        inner_file = post(path + f"/upload?parent_id={folder}", files={"file": ("b.txt", b"b")})
        made[area] = (folder, inner, top_file, inner_file)
        assert [server.db.files.find_one({"_id": i}).get("top_of", "absent") for i in made[area]] == [
            area, "absent", area, "absent"]
        assert level(server, path, ed) == [str(folder), str(top_file)]

    calendar = f"/api/teams/{team}/events"
    ev = post(calendar, json={"title": "T", "date": "2025-03-14"})
    short = post(calendar, json={"title": "T", "date": "soon"})
    wide = post(calendar, json={"title": "T", "date": "2025-é3-14"})
    stored = lambda i: server.db.events.find_one({"_id": i}).get("date_month", "absent")  # noqa: E731
    assert [stored(ev), stored(short), stored(wide)] == ["2025-03", "absent", "absent"]

    def put(i, body):
        r = http.put(server.url(f"/api/events/{i}"), json=body, headers=auth(ed), timeout=30)
        assert r.status_code == 200, r.text
        assert "date_month" not in r.text

    put(ev, {"title": "Renamed"})
    assert stored(ev) == "2025-03"
    put(ev, {"date": "2026-01-02"})
    assert stored(ev) == "2026-01"
    assert level(server, calendar + "?month=2026-01", ed) == [str(ev)]
    assert level(server, calendar + "?month=2025-03", ed) == []
    put(ev, {"date": "later"})
    assert stored(ev) is None
    put(short, {"date": "2025-03-01T09:00"})
    assert stored(short) == "2025-03"
    assert level(server, calendar + "?month=2025-03", ed) == [str(short)]
