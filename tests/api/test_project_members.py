"""A project's explicit members: list, add, change and remove ProjectMember rows."""
import pytest
from bson import ObjectId

from helpers import no_user_id
from teams_fixtures import call, create_project, create_team, raw_json, seed_member, seed_project_row, user

MEMBER_KEYS = ["user_id", "name", "email", "role_flags", "role_name"]
ROW_KEYS = ["id", "project_id", "user_id", "role_flags", "added_at"]


@pytest.fixture(scope="module")
def owner(server):
    return user(server, "Row Owner")


@pytest.fixture
def project(server, owner):
    return create_project(server, owner, name="Personal")


def rows(server, pid, uid=None):
    f = {"project_id": ObjectId(pid)}
    if uid:
        f["user_id"] = ObjectId(uid)
    return list(server.db.project_members.find(f))


def add(server, who, pid, user_id, flags=None):
    body = {"user_id": user_id} if flags is None else {"user_id": user_id, "role_flags": flags}
    return call(server, "POST", f"/api/projects/{pid}/members", who.headers, json=body)


def test_add_member_answers_the_stored_row(server, owner, project):
    guest = user(server, "Guest")
    r = add(server, owner, project["id"], guest.id.upper(), 2)
    assert r.status_code == 201
    body = r.json()
    assert list(body) == ROW_KEYS
    assert (body["project_id"], body["user_id"], body["role_flags"]) == (project["id"], guest.id, 2)
    [row] = rows(server, project["id"], guest.id)
    assert list(row) == ["_id", "project_id", "user_id", "role_flags", "added_at"]
    assert (str(row["_id"]), row["role_flags"]) == (body["id"], 2)
    # He sees the personal project with his own flags; no notification is made.
    [listed] = [p for p in call(server, "GET", "/api/projects", guest.headers).json() if p["id"] == project["id"]]
    assert (listed["role_flags"], listed["role_name"], listed["team_name"]) == (2, "Editor", "")
    assert server.db.notifications.count_documents({"user_id": guest.oid}) == 0


@pytest.mark.parametrize("mine,flags,stored", [(4, 0, 1), (4, None, 1), (4, 4, 4), (4, -5, -5), (8, 8, 8),
                                               (99, 99, 99)],
                         ids=["0 as viewer", "none as viewer", "admin", "negative", "owner by an owner",
                              "unknown bits by their holder"])
def test_add_member_flags(server, owner, project, mine, flags, stored):
    admin = user(server)
    seed_project_row(server, project["id"], admin.id, mine)
    guest = user(server)
    r = add(server, admin, project["id"], guest.id, flags)
    assert r.status_code == 201 and r.json()["role_flags"] == stored
    assert [x["role_flags"] for x in rows(server, project["id"], guest.id)] == [stored]


def test_add_member_refusals_in_their_order(server, owner, project):
    stranger = user(server)
    viewer = user(server)
    seed_project_row(server, project["id"], viewer.id, 1)
    pid = project["id"]
    before = len(rows(server, pid))
    path = f"/api/projects/{pid}/members"
    for who in (stranger, viewer):  # body and user_id come before the role check
        r = raw_json(server, "POST", path, who.headers, "{oops")
        assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
        r = call(server, "POST", path, who.headers, json={"user_id": 5})
        assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
        for bad in ("", "xyz", "0" * 23, "g" * 24, "0" * 25):
            r = add(server, who, pid, bad)
            assert (r.status_code, r.json()) == (400, {"error": "Invalid user_id"})
        r = add(server, who, pid, no_user_id())
        assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    assert len(rows(server, pid)) == before


def test_rows_of_unknown_users_and_repeated_rows(server, owner, project):
    pid = project["id"]
    ghost = no_user_id()
    twice = user(server, "Twice")
    assert add(server, owner, pid, ghost, 1).status_code == 201
    assert add(server, owner, pid, twice.id, 1).status_code == 201
    assert add(server, owner, pid, twice.id, 4).status_code == 201
    assert len(rows(server, pid, twice.id)) == 2

    r = call(server, "GET", f"/api/projects/{pid}/members", twice.headers)
    assert r.status_code == 200
    body = r.json()
    assert [list(m) for m in body] == [MEMBER_KEYS] * 3
    assert sorted((m["user_id"], m["name"], m["email"], m["role_flags"], m["role_name"]) for m in body) == sorted([
        (owner.id, owner.name, owner.email, 8, "Owner"),
        (twice.id, "Twice", twice.email, 1, "Viewer"),
        (twice.id, "Twice", twice.email, 4, "Admin")])
    assert ghost not in [m["user_id"] for m in body]


def test_list_members_of_a_team_project_shows_only_rows(server, owner):
    team = create_team(server, owner)
    p = create_project(server, owner, team["id"])
    r = call(server, "GET", f"/api/projects/{p['id']}/members", owner.headers)
    assert (r.status_code, r.text) == (200, "[]")
    r = call(server, "GET", f"/api/projects/{p['id']}/members", user(server).headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})


def test_a_team_owner_added_as_viewer_becomes_a_viewer(server, owner):
    team = create_team(server, owner)
    p = create_project(server, owner, team["id"])
    admin = user(server)  # a second owner of the team
    seed_member(server, team["id"], admin.id, 8)
    assert add(server, admin, p["id"], owner.id, 1).status_code == 201
    r = call(server, "PUT", f"/api/projects/{p['id']}", owner.headers, json={"name": "x"})
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    # Removing his row lets his team role decide again.
    r = call(server, "DELETE", f"/api/projects/{p['id']}/members/{owner.id}", admin.headers)
    assert r.status_code == 200
    assert call(server, "PUT", f"/api/projects/{p['id']}", owner.headers, json={"name": "x"}).status_code == 200


def test_update_member_role(server, owner, project):
    pid = project["id"]
    member = user(server)
    seed_project_row(server, pid, member.id, 1)
    path = f"/api/projects/{pid}/members/{member.id}"
    for flags, name in [(4, "Admin"), (0, "Viewer"), (-2, "Owner"), (8, "Owner")]:
        r = call(server, "PUT", path, owner.headers, json={"role_flags": flags})
        assert r.status_code == 200
        assert list(r.json()) == ["role_flags", "role_name", "user_id"]
        assert r.json() == {"role_flags": flags, "role_name": name, "user_id": member.id}
        assert [x["role_flags"] for x in rows(server, pid, member.id)] == [flags]

    nobody = no_user_id()
    before = rows(server, pid)
    r = call(server, "PUT", f"/api/projects/{pid}/members/{nobody}", owner.headers, json={"role_flags": 2})
    assert r.json() == {"role_flags": 2, "role_name": "Editor", "user_id": nobody}
    assert rows(server, pid) == before


def test_update_member_role_refusals(server, owner, project):
    pid = project["id"]
    editor = user(server)
    seed_project_row(server, pid, editor.id, 2)
    path = f"/api/projects/{pid}/members/{owner.id}"
    before = rows(server, pid)
    r = raw_json(server, "PUT", path, editor.headers, "{oops")  # the body comes first
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "PUT", path, owner.headers, json={"role_flags": "8"})
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "PUT", path, editor.headers, json={"role_flags": 1})
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    assert rows(server, pid) == before


DENIED = (403, {"error": "Insufficient permissions"})


def test_a_project_admin_cannot_hand_out_or_take_away_flags_he_does_not_hold(server, owner, project):
    pid = project["id"]
    admin, member, guest = user(server), user(server), user(server)
    seed_project_row(server, pid, admin.id, 4)
    seed_project_row(server, pid, member.id, 1)
    members = f"/api/projects/{pid}/members"
    cases = {
        "add an owner": ("POST", members, {"user_id": guest.id, "role_flags": 8}),
        "make himself owner": ("PUT", f"{members}/{admin.id}", {"role_flags": 8}),
        "make a member owner": ("PUT", f"{members}/{member.id}", {"role_flags": 12}),
        "demote the owner": ("PUT", f"{members}/{owner.id}", {"role_flags": 1}),
        "remove the owner": ("DELETE", f"{members}/{owner.id}", None),
        "replace the owner's role": ("POST", members, {"user_id": owner.id, "role_flags": 1}),
    }
    before = sorted((m["user_id"], m["role_flags"]) for m in rows(server, pid))
    for name, (method, path, body) in cases.items():
        r = call(server, method, path, admin.headers, json=body)
        assert (r.status_code, r.json()) == DENIED, name
    assert sorted((m["user_id"], m["role_flags"]) for m in rows(server, pid)) == before
    r = call(server, "DELETE", f"/api/projects/{pid}", admin.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete projects"})
    # Within his own flags the answers are as before.
    assert add(server, admin, pid, guest.id, 4).status_code == 201
    r = call(server, "PUT", f"{members}/{member.id}", admin.headers, json={"role_flags": 2})
    assert r.json() == {"role_flags": 2, "role_name": "Editor", "user_id": member.id}


def test_a_team_admin_cannot_give_himself_a_project_owner_row(server, owner):
    team = create_team(server, owner)
    p = create_project(server, owner, team["id"])
    admin = user(server)
    seed_member(server, team["id"], admin.id, 4)
    r = add(server, admin, p["id"], admin.id, 8)
    assert (r.status_code, r.json()) == DENIED
    assert rows(server, p["id"]) == []
    r = call(server, "DELETE", f"/api/projects/{p['id']}", admin.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete projects"})


def test_remove_member(server, owner, project):
    pid = project["id"]
    member, admin = user(server), user(server)
    seed_project_row(server, pid, member.id, 1)
    seed_project_row(server, pid, admin.id, 4)
    r = call(server, "DELETE", f"/api/projects/{pid}/members/{admin.id}", member.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = call(server, "DELETE", f"/api/projects/{pid}/members/{member.id}", admin.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Member removed"})
    assert rows(server, pid, member.id) == []
    r = call(server, "GET", f"/api/projects/{pid}", member.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})  # personal: shut out
    r = call(server, "DELETE", f"/api/projects/{pid}/members/{no_user_id()}", admin.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Member removed"})


def test_creator_removing_his_own_row_shuts_himself_out(server, owner, project):
    pid = project["id"]
    r = call(server, "DELETE", f"/api/projects/{pid}/members/{owner.id}", owner.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Member removed"})
    r = call(server, "GET", f"/api/projects/{pid}", owner.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
