"""Projects: personal and team projects, lists, details, updates, archiving, deletion."""
import datetime

import pytest
from bson import ObjectId

from teams_fixtures import (PROJECT_RECORD_KEYS, ZERO, call, create_project, create_team, now,
                            parse_time, raw_json, seed_member, seed_project_row, user)

LIST_KEYS = ["id", "name", "description", "team_id", "team_name", "role_flags", "role_name", "is_public",
             "is_archived", "updated_at"]
TEAM_FORM_KEYS = PROJECT_RECORD_KEYS + ["role_flags", "role_name"]
DETAIL_KEYS = sorted(["id", "team_id", "name", "description", "visibility", "is_public", "is_archived",
                      "role_flags", "role_name", "created_at", "updated_at"])
STORED_PROJECT_KEYS = ["_id", "team_id", "name", "description", "visibility", "is_public", "is_archived",
                       "created_by", "created_at", "updated_at"]


@pytest.fixture(scope="module")
def owner(server):
    return user(server, "Pia Owner")


def stored(server, pid):
    return server.db.projects.find_one({"_id": ObjectId(pid)})


def columns(server, pid):
    return list(server.db.board_columns.find({"project_id": ObjectId(pid)}).sort("position", 1))


def assert_default_columns(server, project):
    cols = columns(server, project["id"])
    assert [(c["title"], c["position"]) for c in cols] == [("To Do", 0), ("In Progress", 1), ("Done", 2)]
    assert all(list(c) == ["_id", "project_id", "title", "position", "created_at", "updated_at"] for c in cols)
    made = stored(server, project["id"])["created_at"]
    assert all(c["created_at"] == c["updated_at"] == made for c in cols)
    assert len({c["_id"] for c in cols}) == 3


# --- creation ----------------------------------------------------------------------------

def test_create_personal_project(server, owner):
    r = call(server, "POST", "/api/projects", owner.headers,
             json={"name": "Solo", "description": "mine", "is_public": True, "visibility": "team"})
    assert r.status_code == 201
    p = r.json()
    assert list(p) == PROJECT_RECORD_KEYS
    assert (p["team_id"], p["name"], p["description"], p["visibility"], p["is_public"], p["is_archived"],
            p["created_by"]) == (ZERO, "Solo", "mine", "", True, False, owner.id)
    assert p["created_at"] == p["updated_at"]

    doc = stored(server, p["id"])
    assert list(doc) == STORED_PROJECT_KEYS
    assert doc["team_id"] == ObjectId(ZERO) and doc["visibility"] == ""
    [row] = server.db.project_members.find({"project_id": ObjectId(p["id"])})
    assert list(row) == ["_id", "project_id", "user_id", "role_flags", "added_at"]
    assert (row["user_id"], row["role_flags"], row["added_at"]) == (owner.oid, 8, doc["created_at"])
    assert_default_columns(server, p)


def test_create_team_project_by_an_editor(server, owner):
    team = create_team(server, owner, name="Builders")
    editor, viewer = user(server), user(server)
    seed_member(server, team["id"], editor.id, 2)
    seed_member(server, team["id"], viewer.id, 1)
    path = f"/api/teams/{team['id']}/projects"

    r = call(server, "POST", path, viewer.headers, json={"name": "by viewer"})
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = call(server, "POST", path, editor.headers, json={"name": "Site", "description": "d"})
    assert r.status_code == 201
    p = r.json()
    assert list(p) == PROJECT_RECORD_KEYS
    assert (p["team_id"], p["is_public"], p["created_by"]) == (team["id"], False, editor.id)
    assert server.db.project_members.count_documents({"project_id": ObjectId(p["id"])}) == 0
    assert_default_columns(server, p)

    # Listed with his team role in both lists.
    [mine] = [x for x in call(server, "GET", "/api/projects", editor.headers).json() if x["id"] == p["id"]]
    assert (mine["team_id"], mine["team_name"], mine["role_flags"], mine["role_name"]) == \
           (team["id"], "Builders", 2, "Editor")
    [listed] = call(server, "GET", path, editor.headers).json()
    assert (listed["id"], listed["role_flags"], listed["role_name"]) == (p["id"], 2, "Editor")
    # Without a row of his own he cannot change what he made.
    pid = p["id"]
    for method, suffix, refusal in [("PUT", "", "Insufficient permissions"),
                                    ("PUT", "/archive", "Insufficient permissions"),
                                    ("DELETE", "", "Only owners can delete projects")]:
        r = call(server, method, f"/api/projects/{pid}{suffix}", editor.headers, json={"name": "x"})
        assert (r.status_code, r.json()) == (403, {"error": refusal})
    assert stored(server, pid)["name"] == "Site" and stored(server, pid)["is_archived"] is False


@pytest.mark.parametrize("path", ["/api/projects", "TEAM"], ids=["personal", "team"])
@pytest.mark.parametrize("send,error", [
    ({"json": {"name": ""}}, "Project name is required"),
    ({"json": {"description": "no name"}}, "Project name is required"),
    ({"json": {"name": "x", "is_public": "yes"}}, "Invalid request body"),
    ({"json": {"name": 1}}, "Invalid request body"),
    ({"raw": "{oops"}, "Invalid request body"),
], ids=["empty name", "no name", "is_public a text", "name not a text", "malformed json"])
def test_create_refusals_come_before_the_role_check(server, owner, path, send, error):
    stranger = user(server)  # no role in the team: the body is still checked first
    if path == "TEAM":
        path = f"/api/teams/{create_team(server, owner)['id']}/projects"
    before = server.db.projects.count_documents({})
    if "raw" in send:
        r = raw_json(server, "POST", path, stranger.headers, send["raw"])
    else:
        r = call(server, "POST", path, stranger.headers, **send)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert server.db.projects.count_documents({}) == before


# --- ListProjects ------------------------------------------------------------------------

def test_list_projects_empty_for_a_new_user(server):
    r = call(server, "GET", "/api/projects", user(server).headers)
    assert (r.status_code, r.text) == (200, "[]")


def test_list_projects_team_projects_first_then_personal(server, owner):
    me = user(server, "Merger")
    first = create_team(server, me, name="First")
    second = create_team(server, owner, name="Second")
    seed_member(server, second["id"], me.id, 1)
    a = create_project(server, me, first["id"], name="A", is_public=True)
    b = create_project(server, owner, second["id"], name="B")
    seed_project_row(server, b["id"], me.id, 4)  # his row wins over the team role
    mine = create_project(server, me, name="Mine")
    shared = create_project(server, owner, name="Shared")  # another user's personal project
    seed_project_row(server, shared["id"], me.id, 2)
    elsewhere = create_project(server, owner, create_team(server, owner, name="Other")["id"], name="Else")
    seed_project_row(server, elsewhere["id"], me.id, 4)  # no member of that team: not listed
    assert call(server, "PUT", f"/api/projects/{a['id']}/archive", me.headers).json() == {"is_archived": True}

    r = call(server, "GET", "/api/projects", me.headers)
    assert r.status_code == 200
    body = r.json()
    assert [list(p) for p in body] == [LIST_KEYS] * 4
    assert [(p["name"], p["team_id"], p["team_name"], p["role_flags"], p["role_name"]) for p in body] == [
        ("A", first["id"], "First", 8, "Owner"),
        ("B", second["id"], "Second", 4, "Admin"),
        ("Mine", ZERO, "", 8, "Owner"),
        ("Shared", ZERO, "", 2, "Editor"),
    ]
    assert (body[0]["is_public"], body[0]["is_archived"]) == (True, True)  # archived ones stay
    assert parse_time(body[1]["updated_at"]) == stored(server, b["id"])["updated_at"]
    # He can still open the project he is not listed for.
    assert call(server, "GET", f"/api/projects/{elsewhere['id']}", me.headers).status_code == 200


def test_list_projects_of_a_team_whose_record_is_gone(server, owner):
    me = user(server)
    team = create_team(server, me, name="Vanishing")
    p = create_project(server, me, team["id"], name="Left")
    server.db.teams.delete_one({"_id": ObjectId(team["id"])})
    [listed] = call(server, "GET", "/api/projects", me.headers).json()
    # The project still names its team; only the name cannot be read.
    assert (listed["id"], listed["team_id"], listed["team_name"]) == (p["id"], team["id"], "")


# --- ListTeamProjects --------------------------------------------------------------------

def test_list_team_projects_newest_change_first(server, owner):
    team = create_team(server, owner)
    path = f"/api/teams/{team['id']}/projects"
    made = [create_project(server, owner, team["id"], name=n) for n in ("old", "mid", "new")]
    base = now()
    for i, p in enumerate(made):
        server.db.projects.update_one({"_id": ObjectId(p["id"])},
                                      {"$set": {"updated_at": base - datetime.timedelta(days=10 - i)}})
    member = user(server)
    seed_member(server, team["id"], member.id, 2)
    seed_project_row(server, made[0]["id"], member.id, 8)
    assert call(server, "PUT", f"/api/projects/{made[0]['id']}", member.headers,
                json={"name": "old, renamed"}).status_code == 200  # now the newest change

    r = call(server, "GET", path, member.headers)
    assert r.status_code == 200
    body = r.json()
    assert [list(p) for p in body] == [TEAM_FORM_KEYS] * 3
    assert [(p["name"], p["role_flags"], p["role_name"]) for p in body] == [
        ("old, renamed", 8, "Owner"), ("new", 2, "Editor"), ("mid", 2, "Editor")]
    assert body[1]["created_by"] == owner.id and body[1]["visibility"] == ""

    r = call(server, "GET", path, user(server).headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
    empty = create_team(server, owner)
    r = call(server, "GET", f"/api/teams/{empty['id']}/projects", owner.headers)
    assert (r.status_code, r.text) == (200, "[]")


# --- GetProject --------------------------------------------------------------------------

def test_get_project_detail(server, owner):
    team = create_team(server, owner)
    p = create_project(server, owner, team["id"], name="Shown", description="desc")
    r = call(server, "GET", f"/api/projects/{p['id']}", owner.headers)
    assert r.status_code == 200
    body = r.json()
    assert list(body) == DETAIL_KEYS  # built per request: keys in ascending order
    assert body == {"id": p["id"], "team_id": team["id"], "name": "Shown", "description": "desc",
                    "visibility": "", "is_public": False, "is_archived": False, "role_flags": 8,
                    "role_name": "Owner", "created_at": body["created_at"], "updated_at": body["updated_at"]}
    assert parse_time(body["created_at"]) == stored(server, p["id"])["created_at"]


def test_get_project_with_a_row_but_no_project(server, owner):
    pid = str(ObjectId())
    seed_project_row(server, pid, owner.id, 1)
    r = call(server, "GET", f"/api/projects/{pid}", owner.headers)
    assert (r.status_code, r.json()) == (404, {"error": "Project not found"})
    r = call(server, "PUT", f"/api/projects/{pid}/archive", owner.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})


# --- UpdateProject -----------------------------------------------------------------------

@pytest.mark.parametrize("body,visibility,is_public", [
    ({"visibility": "public", "is_public": False}, "public", True),
    ({"visibility": "Public"}, "Public", False),
    ({"visibility": "team", "is_public": True}, "team", False),
    ({"is_public": True}, "start", True),
    ({"is_public": None}, "start", "start"),
    ({"visibility": "", "is_public": False}, "start", False),
    ({"name": "", "description": ""}, "start", "start"),
], ids=["public wins over false", "Public in capitals", "team wins over true", "is_public alone",
        "is_public null", "empty visibility", "empty texts"])
def test_update_project_visibility_rules(server, owner, body, visibility, is_public):
    p = create_project(server, owner, name="Vis", description="keep")
    server.db.projects.update_one({"_id": ObjectId(p["id"])}, {"$set": {"visibility": "start", "is_public": True}})
    before = stored(server, p["id"])
    r = call(server, "PUT", f"/api/projects/{p['id']}", owner.headers, json=body)
    assert r.status_code == 200
    assert list(r.json()) == PROJECT_RECORD_KEYS
    after = stored(server, p["id"])
    expected_public = before["is_public"] if is_public == "start" else is_public
    assert (after["visibility"], after["is_public"]) == (visibility, expected_public)
    assert (after["name"], after["description"]) == ("Vis", "keep")
    assert after["updated_at"] >= before["updated_at"]
    assert (r.json()["visibility"], r.json()["is_public"]) == (visibility, expected_public)


def test_update_project_sets_name_and_description(server, owner):
    p = create_project(server, owner, name="Old", description="old d")
    server.db.projects.update_one({"_id": ObjectId(p["id"])}, {"$set": {"updated_at": datetime.datetime(2001, 1, 1)}})
    r = call(server, "PUT", f"/api/projects/{p['id']}", owner.headers,
             json={"NAME": "New", "description": "new d", "team_id": 5, "is_archived": True})
    assert r.status_code == 200
    after = stored(server, p["id"])
    assert (after["name"], after["description"], after["is_archived"]) == ("New", "new d", False)
    assert after["team_id"] == ObjectId(ZERO) and after["updated_at"].year > 2001
    assert r.json()["name"] == "New"


def test_update_project_checks_the_role_before_the_body(server, owner):
    p = create_project(server, owner)
    before = stored(server, p["id"])
    stranger = user(server)
    r = raw_json(server, "PUT", f"/api/projects/{p['id']}", stranger.headers, "{oops")
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = raw_json(server, "PUT", f"/api/projects/{p['id']}", owner.headers, "{oops")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "PUT", f"/api/projects/{p['id']}", owner.headers, json={"name": "x", "is_public": "yes"})
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    assert stored(server, p["id"]) == before


# --- ArchiveProject ----------------------------------------------------------------------

def test_archive_toggles(server, owner):
    p = create_project(server, owner)
    path = f"/api/projects/{p['id']}/archive"
    for expected in (True, False, True):
        r = call(server, "PUT", path, owner.headers, data="ignored body")
        assert r.status_code == 200
        assert r.text.replace(" ", "") == '{"is_archived":%s}' % str(expected).lower()
        assert stored(server, p["id"])["is_archived"] is expected
    assert stored(server, p["id"])["updated_at"] > stored(server, p["id"])["created_at"]


# --- DeleteProject -----------------------------------------------------------------------

def seed_project_content(server, pid, tag):
    p = ObjectId(pid)
    t = now()
    server.db.cards.insert_one({"project_id": p, "title": tag})
    server.db.events.insert_one({"scope": "project", "scope_id": p, "title": tag})
    server.db.events.insert_one({"scope": "org", "scope_id": p, "title": tag})  # not a project event
    server.db.files.insert_one({"project_id": p, "name": tag, "size_bytes": 1})
    server.db.webhooks.insert_one({"project_id": p, "name": tag})
    server.db.whiteboards.insert_one({"project_id": p, "data": tag, "created_at": t})
    server.db.notifications.insert_one({"user_id": ObjectId(), "project_id": p, "message": tag})


COLLECTIONS = [("board_columns", "project_id"), ("cards", "project_id"), ("project_members", "project_id"),
               ("files", "project_id"), ("webhooks", "project_id"), ("whiteboards", "project_id")]


def counts(server, pid):
    p = ObjectId(pid)
    out = {name: server.db[name].count_documents({key: p}) for name, key in COLLECTIONS}
    out["project events"] = server.db.events.count_documents({"scope_id": p, "scope": "project"})
    out["other events"] = server.db.events.count_documents({"scope_id": p, "scope": {"$ne": "project"}})
    out["notifications"] = server.db.notifications.count_documents({"project_id": p})
    out["projects"] = server.db.projects.count_documents({"_id": p})
    return out


def test_delete_project_removes_what_belongs_to_it(server, owner):
    team = create_team(server, owner)
    admin = user(server)
    seed_member(server, team["id"], admin.id, 4)
    doomed = create_project(server, owner, team["id"], name="Doomed")
    kept = create_project(server, owner, team["id"], name="Kept")
    for p in (doomed, kept):
        seed_project_content(server, p["id"], p["name"])
        seed_project_row(server, p["id"], admin.id, 2)
    kept_before = counts(server, kept["id"])

    r = call(server, "DELETE", f"/api/projects/{doomed['id']}", admin.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete projects"})
    r = call(server, "DELETE", f"/api/projects/{doomed['id']}", owner.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Project deleted"})

    assert counts(server, doomed["id"]) == {
        "board_columns": 0, "cards": 0, "project_members": 0, "files": 0, "webhooks": 0, "whiteboards": 0,
        "project events": 0, "other events": 1, "notifications": 1, "projects": 0}
    assert counts(server, kept["id"]) == kept_before
    # Gone: the lookup fails, so the answer is the refusal, not 404.
    r = call(server, "GET", f"/api/projects/{doomed['id']}", owner.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})


def test_delete_personal_project_by_its_creator(server, owner):
    p = create_project(server, owner)
    added = user(server)
    seed_project_row(server, p["id"], added.id, 4)
    r = call(server, "DELETE", f"/api/projects/{p['id']}", added.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete projects"})
    r = call(server, "DELETE", f"/api/projects/{p['id']}", owner.headers)
    assert r.status_code == 200
    assert counts(server, p["id"])["projects"] == 0 and columns(server, p["id"]) == []
    assert server.db.project_members.count_documents({"project_id": ObjectId(p["id"])}) == 0
