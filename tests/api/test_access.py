"""Role flags and the access checks of team and project routes, through real requests."""
import time

import pytest
from bson import ObjectId

from helpers import no_user_id
from teams_fixtures import (as_user, call, create_project, create_team, seed_member,
                            seed_project_row, user)

# Stored flags, their name, and whether they pass >= Editor, >= Admin, >= Owner.
FLAG_CASES = [
    (0, "Viewer", False, False, False),
    (1, "Viewer", False, False, False),
    (3, "Editor", True, False, False),
    (5, "Admin", True, True, False),
    (6, "Admin", True, True, False),
    (12, "Owner", True, True, True),
    (16, "Viewer", True, True, True),
    (-1, "Owner", False, False, False),
    (2, "Editor", True, False, False),
    (4, "Admin", True, True, False),
    (8, "Owner", True, True, True),
]
FLAG_IDS = [f"flags {c[0]}" for c in FLAG_CASES]


def expect(r, ok_status, passes, refusal):
    if passes:
        assert r.status_code == ok_status, r.text
    else:
        assert (r.status_code, r.json()) == (403, {"error": refusal})


@pytest.fixture(scope="module")
def owner(server):
    return user(server, "Owner")


@pytest.mark.parametrize("flags,name,editor,admin,owner_", FLAG_CASES, ids=FLAG_IDS)
def test_team_flags_read_as_ranks_and_named_by_bits(server, owner, flags, name, editor, admin, owner_):
    team = create_team(server, owner, name=f"flags {flags}")
    member = user(server)
    seed_member(server, team["id"], member.id, flags)
    tid = team["id"]

    # Membership checks admit any row, 0 and negative flags included.
    r = call(server, "GET", f"/api/teams/{tid}", member.headers)
    assert r.status_code == 200
    assert (r.json()["role_flags"], r.json()["role_name"]) == (flags, name)
    assert call(server, "GET", f"/api/teams/{tid}/members", member.headers).status_code == 200
    assert call(server, "GET", f"/api/teams/{tid}/projects", member.headers).status_code == 200
    listed = [t for t in call(server, "GET", "/api/teams", member.headers).json() if t["id"] == tid]
    assert [(t["role_flags"], t["role_name"]) for t in listed] == [(flags, name)]

    r = call(server, "POST", f"/api/teams/{tid}/projects", member.headers, json={"name": "p"})
    expect(r, 201, editor, "Insufficient permissions")
    r = call(server, "PUT", f"/api/teams/{tid}", member.headers, json={"name": "renamed"})
    expect(r, 200, admin, "Insufficient permissions")
    assert server.db.teams.find_one({"_id": ObjectId(tid)})["name"] == ("renamed" if admin else f"flags {flags}")
    r = call(server, "DELETE", f"/api/teams/{tid}", member.headers)
    expect(r, 200, owner_, "Only owners can delete teams")
    assert (server.db.teams.find_one({"_id": ObjectId(tid)}) is None) == owner_


@pytest.mark.parametrize("flags,name,editor,admin,owner_", FLAG_CASES, ids=FLAG_IDS)
def test_project_row_flags_read_as_ranks_and_named_by_bits(server, owner, flags, name, editor, admin,
                                                           owner_):
    team = create_team(server, owner)
    project = create_project(server, owner, team["id"])
    pid = project["id"]
    outsider = user(server)  # no team membership: the row alone lets him in
    seed_project_row(server, pid, outsider.id, flags)

    r = call(server, "GET", f"/api/projects/{pid}", outsider.headers)
    assert r.status_code == 200
    assert (r.json()["role_flags"], r.json()["role_name"]) == (flags, name)
    assert call(server, "GET", f"/api/projects/{pid}/members", outsider.headers).status_code == 200

    r = call(server, "PUT", f"/api/projects/{pid}", outsider.headers, json={"name": "renamed"})
    expect(r, 200, admin, "Insufficient permissions")
    r = call(server, "PUT", f"/api/projects/{pid}/archive", outsider.headers)
    expect(r, 200, admin, "Insufficient permissions")
    r = call(server, "POST", f"/api/projects/{pid}/members", outsider.headers,
             json={"user_id": no_user_id(), "role_flags": 1})
    expect(r, 201, admin, "Insufficient permissions")
    r = call(server, "DELETE", f"/api/projects/{pid}", outsider.headers)
    expect(r, 200, owner_, "Only owners can delete projects")
    assert (server.db.projects.find_one({"_id": ObjectId(pid)}) is None) == owner_

    # Every check on the team itself refuses him.
    tid = team["id"]
    for method, path, refusal in [("GET", f"/api/teams/{tid}", "Access denied"),
                                  ("GET", f"/api/teams/{tid}/projects", "Access denied"),
                                  ("PUT", f"/api/teams/{tid}", "Insufficient permissions")]:
        r = call(server, method, path, outsider.headers, json={})
        assert (r.status_code, r.json()) == (403, {"error": refusal})


def test_project_row_overrides_a_team_owner_downwards(server, owner):
    team = create_team(server, owner)
    project = create_project(server, owner, team["id"])
    pid = project["id"]
    assert call(server, "GET", f"/api/projects/{pid}", owner.headers).json()["role_flags"] == 8
    seed_project_row(server, pid, owner.id, 1)

    r = call(server, "GET", f"/api/projects/{pid}", owner.headers)
    assert (r.json()["role_flags"], r.json()["role_name"]) == (1, "Viewer")
    r = call(server, "PUT", f"/api/projects/{pid}", owner.headers, json={"name": "x"})
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = call(server, "DELETE", f"/api/projects/{pid}", owner.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete projects"})
    # The team itself still knows him as its owner.
    assert call(server, "GET", f"/api/teams/{team['id']}", owner.headers).json()["role_name"] == "Owner"
    # And the lists show the project role for that project.
    listed = [p for p in call(server, "GET", f"/api/teams/{team['id']}/projects", owner.headers).json()]
    assert [(p["id"], p["role_flags"]) for p in listed] == [(pid, 1)]
    mine = [p for p in call(server, "GET", "/api/projects", owner.headers).json() if p["id"] == pid]
    assert [(p["role_flags"], p["role_name"]) for p in mine] == [(1, "Viewer")]


def test_project_row_overrides_a_team_viewer_upwards(server, owner):
    team = create_team(server, owner)
    project = create_project(server, owner, team["id"])
    viewer = user(server)
    seed_member(server, team["id"], viewer.id, 1)
    r = call(server, "PUT", f"/api/projects/{project['id']}", viewer.headers, json={"name": "x"})
    assert r.status_code == 403
    seed_project_row(server, project["id"], viewer.id, 4)
    r = call(server, "PUT", f"/api/projects/{project['id']}", viewer.headers, json={"name": "by viewer"})
    assert r.status_code == 200 and r.json()["name"] == "by viewer"


def test_personal_project_is_closed_without_a_row(server, owner):
    project = create_project(server, owner)  # personal: the creator's row has 8
    pid = project["id"]
    assert call(server, "GET", f"/api/projects/{pid}", owner.headers).json()["role_flags"] == 8
    stranger = user(server)
    missing = str(ObjectId())
    for path, method, refusal in [("", "GET", "Access denied"), ("/members", "GET", "Access denied"),
                                  ("", "PUT", "Insufficient permissions"),
                                  ("/archive", "PUT", "Insufficient permissions"),
                                  ("", "DELETE", "Only owners can delete projects")]:
        theirs = call(server, method, f"/api/projects/{pid}{path}", stranger.headers, json={})
        nowhere = call(server, method, f"/api/projects/{missing}{path}", stranger.headers, json={})
        # Someone else's personal project and a project that does not exist look alike.
        assert (theirs.status_code, theirs.json()) == (nowhere.status_code, nowhere.json()) == \
               (403, {"error": refusal})
    assert server.db.projects.find_one({"_id": ObjectId(pid)})["is_archived"] is False


def test_missing_team_and_missing_row_look_alike(server, owner):
    team = create_team(server, owner)
    stranger = user(server)
    for tid in (team["id"], str(ObjectId())):
        r = call(server, "GET", f"/api/teams/{tid}", stranger.headers)
        assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
        r = call(server, "DELETE", f"/api/teams/{tid}", stranger.headers)
        assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete teams"})


def test_after_team_deletion_its_projects_answer_only_to_project_rows(server, owner):
    team = create_team(server, owner)
    project = create_project(server, owner, team["id"])
    kept = user(server)
    seed_project_row(server, project["id"], kept.id, 2)
    assert call(server, "DELETE", f"/api/teams/{team['id']}", owner.headers).status_code == 200

    r = call(server, "GET", f"/api/projects/{project['id']}", owner.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
    r = call(server, "GET", f"/api/projects/{project['id']}", kept.headers)
    assert r.status_code == 200 and r.json()["role_flags"] == 2
    assert server.db.projects.find_one({"_id": ObjectId(project["id"])}) is not None


def test_a_store_that_cannot_be_asked_is_no_refusal(server, owner):
    team = create_team(server, owner)
    assert call(server, "GET", f"/api/teams/{team['id']}", owner.headers).status_code == 200
    server.store.pause()
    try:
        start = time.monotonic()
        r = call(server, "GET", f"/api/teams/{team['id']}", owner.headers)
        elapsed = time.monotonic() - start
    finally:
        server.store.resume()
    assert (r.status_code, r.json()) == (503, {"error": "Failed to check access"})
    assert r.headers["Retry-After"] == "1"
    assert 9 <= elapsed <= 15, elapsed
    assert "Failed to check access" not in server.stderr()  # the check logs nothing


# --- the prologue: caller, then path ids, before any lookup ------------------------------

T, P, U = str(ObjectId()), str(ObjectId()), str(ObjectId())
ROUTES = [
    ("GET", "/api/teams"), ("POST", "/api/teams"),
    ("GET", f"/api/teams/{T}"), ("PUT", f"/api/teams/{T}"), ("DELETE", f"/api/teams/{T}"),
    ("GET", f"/api/teams/{T}/members"), ("POST", f"/api/teams/{T}/members/invite"),
    ("PUT", f"/api/teams/{T}/members/{U}"), ("DELETE", f"/api/teams/{T}/members/{U}"),
    ("POST", f"/api/teams/{T}/avatar"), ("GET", f"/api/teams/{T}/avatar"),
    ("POST", f"/api/teams/{T}/banner"), ("GET", f"/api/teams/{T}/banner"),
    ("GET", f"/api/teams/{T}/projects"), ("POST", f"/api/teams/{T}/projects"),
    ("GET", "/api/projects"), ("POST", "/api/projects"),
    ("GET", f"/api/projects/{P}"), ("PUT", f"/api/projects/{P}"),
    ("PUT", f"/api/projects/{P}/archive"), ("DELETE", f"/api/projects/{P}"),
    ("GET", f"/api/projects/{P}/members"), ("POST", f"/api/projects/{P}/members"),
    ("PUT", f"/api/projects/{P}/members/{U}"), ("DELETE", f"/api/projects/{P}/members/{U}"),
]


@pytest.mark.parametrize("method,path", ROUTES)
def test_unparsable_caller_is_invalid_user(server, method, path):
    bad = path.replace(T, "bad-team").replace(P, "bad-project").replace(U, "bad-user")
    r = call(server, method, bad, as_user("not-an-object-id"), data="{bad")
    assert (r.status_code, r.json()) == (401, {"error": "Invalid user"})


@pytest.mark.parametrize("method,path", [rt for rt in ROUTES if T in rt[1] or P in rt[1] or U in rt[1]])
def test_unparsable_path_ids_in_their_order(server, owner, method, path):
    # A body that cannot be read, and a caller with no access: the path wins.
    headers = {**owner.headers, "Content-Type": "application/json"}
    steps = [(T, "Invalid team ID"), (P, "Invalid project ID"), (U, "Invalid user ID")]
    for i, (ident, error) in enumerate(steps):
        if ident not in path:
            continue
        # This id of 23 characters, the later ones unparsable too: the earliest wins.
        bad = path.replace(ident, ident[:23])
        for later, _ in steps[i + 1:]:
            bad = bad.replace(later, "x" * 24)
        r = call(server, method, bad, headers, data="{bad")
        assert (r.status_code, r.json()) == (400, {"error": error})
