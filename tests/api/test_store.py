"""The store under the hot reads: the indexes the server asks for can serve the
store's own queries on PostgreSQL, the team list and the board are the straightforward
readings of seeded data, and a database copied to the other backend answers every hot
read with the same bytes."""
import json
import os
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta, timezone

import pytest
import requests
from bson import ObjectId

import servers
from helpers import call
from teams_fixtures import create_project, create_team, seed_member, seed_team, user

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def psql(store, sql):
    """The rows of sql in the store's own PostgreSQL database, one text per row."""
    out = subprocess.run(["psql", "-h", os.path.join(store.dir, "socket"), "-U", "postgres", "-d", "ferretdb",
                          "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def table_of(store, schema, collection):
    rows = psql(store, f"SELECT _jsonb->>'table' FROM \"{schema}\"._ferretdb_database_metadata "
                       f"WHERE _jsonb->>'_id' = '{collection}'")
    assert rows, f"no table for {collection}"
    return rows[0]


def rfc3339(stored):
    text = stored.strftime("%Y-%m-%dT%H:%M:%S")
    if stored.microsecond // 1000:
        text += ("." + "%03d" % (stored.microsecond // 1000)).rstrip("0")
    return text + "Z"


def role_name(flags):
    return "Owner" if flags & 8 else "Admin" if flags & 4 else "Editor" if flags & 2 else "Viewer"


@pytest.mark.skipif(servers.backend() != "postgresql", reason="the companion indexes are PostgreSQL's")
def test_the_hot_lookups_can_be_served_by_indexes_made_from_the_servers_list(server):
    me = user(server, "Indexed")
    create_team(server, me)  # the teams collection comes into being with its first team
    schema = server.db.name
    indexes = dict(row.split("|", 1) for row in psql(
        server.store, f"SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = '{schema}' "
                      f"AND tablename NOT LIKE '\\_ferretdb\\_%'"))
    asked = [name for name in indexes if name.endswith("_idx")]
    assert len(asked) > 20  # the server's list and each collection's _id
    for name in asked:
        companion = indexes.get(name[:-len("_idx")] + "_gin")
        assert companion and "USING gin" in companion and "jsonb_path_ops" in companion, name
        # Over the same keys, in the same order.
        expr = lambda d: [part.split(")")[0] for part in d.split("(_jsonb -> ")[1:]]  # noqa: E731
        assert expr(companion) == expr(indexes[name]), (indexes[name], companion)

    # FerretDB's statement for an equality filter, the key bound as a parameter: with
    # a custom plan (the store's setting), PostgreSQL answers it from an index.
    some = '"%s"' % ObjectId()
    lookups = [("users", ["_id"]), ("teams", ["_id"]), ("team_members", ["user_id"]),
               ("team_members", ["team_id", "user_id"]), ("team_members", ["team_id"]),
               ("projects", ["team_id"]), ("project_members", ["project_id", "user_id"]),
               ("project_members", ["project_id"]), ("board_columns", ["project_id"]),
               ("cards", ["column_id"]), ("notifications", ["user_id"]), ("chat_messages", ["team_id"]),
               ("docs", ["team_id"]), ("events", ["scope_id", "scope"]), ("files", ["team_id"]),
               ("files", ["project_id"]), ("files", ["user_id"]), ("users", ["email"])]
    for collection, keys in lookups:
        table = table_of(server.store, schema, collection)
        where = " AND ".join(f"_jsonb->${2 * i + 1} @> ${2 * i + 2}" for i in range(len(keys)))
        types = ", ".join("text, jsonb" for _ in keys)
        values = ", ".join(f"'{k}', '{some}'" for k in keys)
        plan = "\n".join(psql(server.store, (
            "SET plan_cache_mode = force_custom_plan; SET enable_seqscan = off; "
            f"PREPARE q({types}) AS SELECT _jsonb FROM \"{schema}\".\"{table}\" WHERE {where}; "
            f"EXPLAIN EXECUTE q({values})")))
        assert "Index Scan on " in plan and "_gin" in plan, (collection, keys, plan)


def test_the_team_list_is_the_reading_of_each_membership(server):
    me = user(server, "Reader")
    others = [user(server, f"Other {i}") for i in range(3)]
    # The caller's memberships, mixed with others' teams and rows.
    for i in range(3):
        t = create_team(server, others[i], name=f"Theirs {i}")
        seed_member(server, t["id"], others[(i + 1) % 3].id, 2)
    mine = [create_team(server, me, name="Same name")["id"] for _ in range(3)]
    for i, other in enumerate(others):
        seed_member(server, mine[i % 3], other.id, 1 << i)
    joined = create_team(server, others[0], name="Joined")["id"]
    seed_member(server, joined, me.id, 5)
    gone = seed_team(server, others[1].id, "Gone")
    seed_member(server, gone, me.id, 4)
    server.db.teams.delete_one({"_id": ObjectId(gone)})
    broken = str(server.db.teams.insert_one({"name": 7, "workspace_id": "", "created_at": datetime.now(timezone.utc),
                                             "updated_at": datetime.now(timezone.utc)}).inserted_id)
    seed_member(server, broken, me.id, 8)
    zero = seed_team(server, others[2].id, "Zero flags")
    seed_member(server, zero, me.id, 0)

    # The straightforward reading: each membership in the store's order, its team by
    # id (left out when gone or unreadable), the count of the team's memberships.
    expected = []
    for m in server.db.team_members.find({"user_id": me.oid}):
        team = server.db.teams.find_one({"_id": m["team_id"]})
        if team is None or not isinstance(team.get("name"), str):
            continue
        expected.append([("id", str(team["_id"])), ("name", team["name"]),
                         ("workspace_id", team["workspace_id"]),
                         ("member_count", server.db.team_members.count_documents({"team_id": team["_id"]})),
                         ("role_flags", m["role_flags"]), ("role_name", role_name(m["role_flags"])),
                         ("created_at", rfc3339(team["created_at"]))])
    r = call(server, "GET", "/api/teams", me.headers)
    assert r.status_code == 200, r.text
    assert json.loads(r.text, object_pairs_hook=list) == expected
    assert [t[1][1] for t in expected] == ["Same name"] * 3 + ["Joined", "Zero flags"]


def other_backend():
    return "sqlite" if servers.backend() == "postgresql" else "postgresql"


def hot_reads(server, http, headers, team, project, month):
    """Every hot read of one caller, as the bytes of its answers."""
    paths = [f"/api/projects/{project}/board", "/api/teams", f"/api/teams/{team}/members", "/api/projects",
             f"/api/projects/{project}/members", "/api/notifications", f"/api/teams/{team}/chat",
             f"/api/teams/{team}/docs", f"/api/teams/{team}/events?month={month}", f"/api/teams/{team}/files",
             "/api/users/me"]
    out = {}
    for path in paths:
        r = http.get(server.url(path), headers=headers, timeout=30)
        assert r.status_code == 200, (path, r.text)
        out[path] = r.content
    return out


def test_a_copy_to_the_other_backend_answers_every_hot_read_with_the_same_bytes(server, workdir, launch, http):
    me = user(server, "Copied")
    friend = user(server, "Friend")
    team = create_team(server, me, name="Copied team")["id"]
    call(server, "POST", f"/api/teams/{team}/members/invite", me.headers, json={"email": friend.email})
    project = create_project(server, me, team_id=team, name="Copied project")["id"]
    call(server, "POST", f"/api/projects/{project}/members", me.headers, json={"user_id": friend.id, "role_flags": 2})
    board = http.get(server.url(f"/api/projects/{project}/board"), headers=me.headers, timeout=30).json()
    for column in board["columns"]:
        for i in range(4):
            # Equal positions in each column: the tie order must survive the copy.
            card = {"title": f"{column['title']} {i}", "assignees": [friend.email], "due_date": "2030-01-0%d" % (i + 1)}
            r = call(server, "POST", f"/api/projects/{project}/columns/{column['id']}/cards", me.headers, json=card)
            assert r.status_code == 201, r.text
        server.db.cards.update_many({"column_id": ObjectId(column["id"])}, {"$set": {"position": 1}})
    month = datetime.now(timezone.utc).strftime("%Y-%m")
    for i in range(3):
        call(server, "POST", f"/api/teams/{team}/docs", me.headers, json={"title": f"Doc {i}", "content": "x"})
        call(server, "POST", f"/api/teams/{team}/events", me.headers,
             json={"title": f"Event {i}", "date": f"{month}-1{i}", "time": "09:00"})
        call(server, "POST", f"/api/teams/{team}/files/folder", me.headers, json={"name": f"Folder {i}"})
    server.db.chat_messages.insert_many([{"team_id": ObjectId(team), "user_id": friend.oid, "user_name": "Friend",
                                          "content": f"hello {i}", "created_at": datetime.now(timezone.utc)
                                          - timedelta(minutes=i)} for i in range(5)])
    before = hot_reads(server, http, me.headers, team, project, month)

    other = servers.Store(tempfile.mkdtemp(prefix="copy-", dir=workdir), other_backend())
    try:
        copy = [sys.executable, os.path.join(ROOT, "scripts", "copy_store.py"), server.store.uri, other.uri,
                "--db", server.db.name, "--to-db", "copied"]
        done = subprocess.run(copy, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert "documents in" in done.stdout
        srv = launch(env=servers.server_env(other.uri, "copied"))
        assert hot_reads(srv, http, me.headers, team, project, month) == before

        # A second copy into a database that holds documents is refused.
        again = subprocess.run(copy, capture_output=True, text=True, timeout=120)
        assert again.returncode != 0 and "already holds documents" in again.stderr
        assert other.client["copied"].cards.count_documents({}) == server.db.cards.count_documents({})
    finally:
        other.stop()


def decodes_as_card(stored):
    """Whether a stored card reads as the server's card record: each key it has holds
    the kind of value the record's member takes."""
    kinds = {"_id": ObjectId, "column_id": ObjectId, "project_id": ObjectId, "created_by": ObjectId,
             "title": str, "description": str, "priority": str, "color": str, "position": int,
             "due_date": datetime, "created_at": datetime, "updated_at": datetime}
    return all(k not in stored or stored[k] is None and k == "due_date" or isinstance(stored[k], kind)
               for k, kind in kinds.items())


def card_json(stored):
    """A stored card in the answers' layout, as (key, value) pairs in their order."""
    out = [("id", str(stored["_id"])), ("column_id", str(stored["column_id"])),
           ("project_id", str(stored["project_id"]))]
    out += [(k, stored.get(k, "")) for k in ("title", "description", "priority", "color")]
    if stored.get("due_date") is not None:
        out.append(("due_date", rfc3339(stored["due_date"])))
    out.append(("assignees", stored.get("assignees")))
    out += [(k, stored[k]) for k in ("estimated_minutes", "actual_minutes") if stored.get(k) is not None]
    subtasks = stored.get("subtasks")
    out.append(("subtasks", None if subtasks is None else
                [[("id", s["id"]), ("text", s["text"]), ("done", s["done"])] for s in subtasks]))
    out += [("position", stored["position"]), ("created_by", str(stored["created_by"])),
            ("created_at", rfc3339(stored["created_at"])), ("updated_at", rfc3339(stored["updated_at"]))]
    return out


def test_the_board_is_the_reading_of_each_column(server):
    me = user(server, "Boarder")
    project = create_project(server, me, name="Read board")["id"]
    pid = ObjectId(project)
    server.db.board_columns.delete_many({"project_id": pid})
    at = datetime(2030, 5, 6, 7, 8, 9, 120000, tzinfo=timezone.utc)
    columns = {}
    # Two columns at one position (the store's order between them), then two more.
    for title, position in (("Ties", 0), ("Tied column", 0), ("Shared", 1), ("Broken", 2), ("Empty", 3),
                            ("Posted", 4)):
        columns[title] = server.db.board_columns.insert_one({
            "project_id": pid, "title": title, "position": position, "created_at": at,
            "updated_at": at}).inserted_id
    elsewhere = create_project(server, me, name="Elsewhere")["id"]
    foreign = server.db.board_columns.find_one({"project_id": ObjectId(elsewhere)})["_id"]

    def card(column, title, position, **extra):
        doc = {"column_id": column, "project_id": pid, "title": title, "description": f"about {title}",
               "priority": "High", "color": "blue", "assignees": ["a@example.com"],
               "subtasks": [{"id": 1, "text": "one", "done": False}], "position": position,
               "created_by": me.oid, "created_at": at, "updated_at": at, **extra}
        server.db.cards.insert_one(doc)

    # Equal positions come in the order of their ids, whatever the order of writing.
    for i in range(4):
        card(columns["Ties"], f"tie {i}", 1, due_date=at + timedelta(days=i))
    card(columns["Ties"], "older id", 1, _id=ObjectId.from_datetime(datetime(2020, 1, 1, tzinfo=timezone.utc)))
    card(columns["Ties"], "first", -3, assignees=None, subtasks=None, estimated_minutes=5)
    card(columns["Tied column"], "other tie", 0)
    card(foreign, "not on this board", 0)
    # A card that names this column and another cannot be read as one card of either:
    # its column lists none; so does one whose title is no text.
    card(columns["Shared"], "readable", 0)
    card([columns["Shared"], foreign], "in two", 1)
    card(columns["Broken"], "readable too", 0)
    card(columns["Broken"], 12, 1)
    # Cards the server writes carry the day of their due date beside it, which no
    # answer shows: made with one, given one, losing one, and with a key of a kind
    # the server never writes.
    posted = f"/api/projects/{project}/columns/{columns['Posted']}/cards"
    made = [call(server, "POST", posted, me.headers, json={"title": f"posted {i}", "due_date": due}).json()
            for i, due in enumerate(("2031-01-02", "", "1969-12-31", "2030-12-30"))]
    for i, due in ((1, "2031-03-04"), (3, "")):
        r = call(server, "PUT", f"/api/cards/{made[i]['id']}", me.headers, json={"due_date": due})
        assert r.status_code == 200 and "due_day" not in r.text
    server.db.cards.update_one({"_id": ObjectId(made[2]["id"])}, {"$set": {"due_day": {"not": "a day"}}})
    assert [server.db.cards.find_one({"_id": ObjectId(c["id"])}).get("due_day", "absent") for c in made] == [
        22281, 22342, {"not": "a day"}, None]
    assert all("due_day" not in json.dumps(c) for c in made)

    # The straightforward reading: the columns in order, and for each its own cards
    # by position and id; a column with a card that does not read lists none.
    expected_columns = []
    for col in server.db.board_columns.find({"project_id": pid}).sort("position", 1):
        cards = list(server.db.cards.find({"column_id": col["_id"]}).sort([("position", 1), ("_id", 1)]))
        listed = [card_json(c) for c in cards] if all(map(decodes_as_card, cards)) else []
        expected_columns.append([("id", str(col["_id"])), ("project_id", project), ("title", col["title"]),
                                 ("position", col["position"]), ("created_at", rfc3339(col["created_at"])),
                                 ("updated_at", rfc3339(col["updated_at"])), ("cards", listed)])
    expected = [("columns", expected_columns), ("project_id", project)]

    r = call(server, "GET", f"/api/projects/{project}/board", me.headers)
    assert r.status_code == 200, r.text
    assert json.loads(r.text, object_pairs_hook=list) == expected
    got = {c["title"]: [card["title"] for card in c["cards"]] for c in r.json()["columns"]}
    assert got == {"Ties": ["first", "older id", "tie 0", "tie 1", "tie 2", "tie 3"], "Tied column": ["other tie"],
                   "Shared": [], "Broken": [], "Empty": [],
                   "Posted": ["posted 0", "posted 1", "posted 2", "posted 3"]}
