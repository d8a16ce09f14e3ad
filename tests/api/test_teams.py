"""Teams and team members."""
import datetime
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
from bson import ObjectId

import servers
from teams_fixtures import (TEAM_DETAIL_KEYS, TEAM_RECORD_KEYS, ZERO, as_user, call, create_project,
                            create_team, now, parse_time, raw_json, seed_member, seed_project_row, seed_team, user)

LIST_KEYS = ["id", "name", "workspace_id", "member_count", "role_flags", "role_name", "created_at"]
MEMBER_KEYS = ["id", "user_id", "name", "email", "role_flags", "role_name", "joined_at"]


@pytest.fixture(scope="module")
def owner(server):
    return user(server, "Olive Owner")


def stored_team(server, tid):
    return server.db.teams.find_one({"_id": ObjectId(tid)})


def rows(server, tid):
    return list(server.db.team_members.find({"team_id": ObjectId(tid)}))


# --- CreateTeam --------------------------------------------------------------------------

def test_create_team_answer_and_stored_records(server, owner):
    r = call(server, "POST", "/api/teams", owner.headers, json={"name": "Alpha", "workspace_id": "ws-1"})
    assert r.status_code == 201
    team = r.json()
    assert list(team) == TEAM_RECORD_KEYS  # no image keys while they are empty
    assert (team["name"], team["workspace_id"], team["created_by"]) == ("Alpha", "ws-1", owner.id)
    assert team["created_at"] == team["updated_at"]

    doc = stored_team(server, team["id"])
    assert list(doc) == ["_id", "name", "workspace_id", "created_by", "created_at", "updated_at"]
    assert doc["created_by"] == owner.oid and doc["created_at"] == doc["updated_at"]
    [m] = rows(server, team["id"])
    assert list(m) == ["_id", "team_id", "user_id", "role_flags", "invited_by", "joined_at"]
    assert (m["user_id"], m["role_flags"], m["invited_by"]) == (owner.oid, 8, owner.oid)
    assert m["joined_at"] == doc["created_at"]
    assert server.db.team_members.count_documents({"_id": m["_id"], "role_flags": {"$type": "int"}}) == 1


@pytest.mark.parametrize("send,status,error", [
    ({"json": {"name": "", "workspace_id": "w"}}, 400, "Team name is required"),
    ({"json": {"workspace_id": "w"}}, 400, "Team name is required"),
    ({"json": {"name": 3}}, 400, "Invalid request body"),
    ({"json": ["name"]}, 400, "Invalid request body"),
    ({"raw": "{oops"}, 400, "Invalid request body"),
    ({"data": "name=x", "headers": {"Content-Type": "text/plain"}}, 400, "Invalid request body"),
], ids=["empty name", "no name", "name not a text", "array body", "malformed json",
        "text/plain body"])
def test_create_team_refusals(server, owner, send, status, error):
    before = server.db.teams.count_documents({})
    if "raw" in send:
        r = raw_json(server, "POST", "/api/teams", owner.headers, send["raw"])
    else:
        headers = {**owner.headers, **send.pop("headers", {})}
        r = call(server, "POST", "/api/teams", headers, **send)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert server.db.teams.count_documents({}) == before


def test_create_team_takes_names_as_given(server, owner):
    r = call(server, "POST", "/api/teams", owner.headers, json={"NAME": "   "})
    assert r.status_code == 201 and r.json()["name"] == "   " and r.json()["workspace_id"] == ""
    # A form body is read too.
    r = call(server, "POST", "/api/teams", owner.headers, data={"name": "Form team", "workspace_id": "f"})
    assert r.status_code == 201 and (r.json()["name"], r.json()["workspace_id"]) == ("Form team", "f")


# --- ListTeams ---------------------------------------------------------------------------

def test_list_teams_empty_for_a_new_user(server):
    fresh = user(server)
    r = call(server, "GET", "/api/teams", fresh.headers)
    assert (r.status_code, r.text) == (200, "[]")


def test_list_teams_in_membership_order_with_counts_and_roles(server, owner):
    me = user(server, "Lister")
    mine = create_team(server, me, name="Mine", workspace_id="w1")
    theirs = create_team(server, owner, name="Theirs")
    seed_member(server, theirs["id"], me.id, 5)
    for _ in range(2):
        seed_member(server, theirs["id"], user(server).id, 1)
    gone = seed_team(server, owner.id, "Gone")
    seed_member(server, gone, me.id, 4)
    server.db.teams.delete_one({"_id": ObjectId(gone)})  # a membership whose team is gone

    r = call(server, "GET", "/api/teams", me.headers)
    assert r.status_code == 200
    body = r.json()
    assert [list(t) for t in body] == [LIST_KEYS, LIST_KEYS]
    assert [(t["id"], t["name"], t["workspace_id"], t["member_count"], t["role_flags"], t["role_name"])
            for t in body] == [(mine["id"], "Mine", "w1", 1, 8, "Owner"),
                               (theirs["id"], "Theirs", "ws", 4, 5, "Admin")]
    assert parse_time(body[0]["created_at"]) == stored_team(server, mine["id"])["created_at"]



def test_list_teams_leaves_out_only_the_team_that_cannot_be_read(server):
    me = user(server, "Unreadable")
    # A team record that does not decode (its name is no text), stored before the good one.
    bad = str(server.db.teams.insert_one({"name": 5, "workspace_id": "", "created_at": now(),
                                          "updated_at": now()}).inserted_id)
    seed_member(server, bad, me.id, 8)
    good = create_team(server, me, name="Readable")
    later = seed_team(server, me.id, "Later")
    seed_member(server, later, me.id, 2)
    r = call(server, "GET", "/api/teams", me.headers)
    assert r.status_code == 200
    assert [(t["id"], t["name"], t["role_flags"]) for t in r.json()] == [(good["id"], "Readable", 8),
                                                                          (later, "Later", 2)]

# --- GetTeam -----------------------------------------------------------------------------

def test_get_team_detail_answer(server, owner):
    team = create_team(server, owner, name="Detail", workspace_id="wsd")
    viewer = user(server)
    seed_member(server, team["id"], viewer.id, 1)
    r = call(server, "GET", f"/api/teams/{team['id']}", viewer.headers)
    assert r.status_code == 200
    body = r.json()
    assert list(body) == TEAM_DETAIL_KEYS  # built per request: keys in ascending order
    assert body == {"id": team["id"], "name": "Detail", "workspace_id": "wsd", "avatar_url": "",
                    "banner_url": "", "member_count": 2, "role_flags": 1, "role_name": "Viewer",
                    "created_at": body["created_at"], "updated_at": body["updated_at"]}
    assert body["created_at"].endswith("Z")


def test_get_team_counts_members_whose_user_is_gone(server, owner):
    team = create_team(server, owner)
    seed_member(server, team["id"], str(ObjectId()), 1)  # no such user
    r = call(server, "GET", f"/api/teams/{team['id']}", owner.headers)
    assert r.json()["member_count"] == 2
    listed = [t for t in call(server, "GET", "/api/teams", owner.headers).json() if t["id"] == team["id"]]
    assert listed[0]["member_count"] == 2
    members = call(server, "GET", f"/api/teams/{team['id']}/members", owner.headers).json()
    assert [m["user_id"] for m in members] == [owner.id]


def test_get_team_whose_record_is_gone(server, owner):
    tid = str(ObjectId())
    seed_member(server, tid, owner.id, 8)
    r = call(server, "GET", f"/api/teams/{tid}", owner.headers)
    assert (r.status_code, r.json()) == (404, {"error": "Team not found"})


# --- UpdateTeam --------------------------------------------------------------------------

def test_update_team_sets_non_empty_fields(server, owner):
    team = create_team(server, owner, name="Before", workspace_id="w-before")
    before = stored_team(server, team["id"])
    r = call(server, "PUT", f"/api/teams/{team['id']}", owner.headers, json={"name": "After", "workspace_id": ""})
    assert r.status_code == 200
    body = r.json()
    assert list(body) == TEAM_RECORD_KEYS
    assert (body["name"], body["workspace_id"]) == ("After", "w-before")
    after = stored_team(server, team["id"])
    assert after["updated_at"] >= before["updated_at"] and after["created_at"] == before["created_at"]

    r = call(server, "PUT", f"/api/teams/{team['id']}", owner.headers, json={"workspace_id": "w2"})
    assert (r.json()["name"], r.json()["workspace_id"]) == ("After", "w2")


def test_update_team_with_nothing_moves_only_updated_at(server, owner):
    team = create_team(server, owner)
    server.db.teams.update_one({"_id": ObjectId(team["id"])},
                               {"$set": {"updated_at": datetime.datetime(2001, 1, 1)}})
    before = stored_team(server, team["id"])
    r = call(server, "PUT", f"/api/teams/{team['id']}", owner.headers,
             json={"name": "", "workspace_id": "", "created_by": 5})
    assert r.status_code == 200
    after = stored_team(server, team["id"])
    assert after["updated_at"] > before["updated_at"]
    assert {k: v for k, v in after.items() if k != "updated_at"} == \
           {k: v for k, v in before.items() if k != "updated_at"}


def test_update_team_checks_the_role_before_the_body(server, owner):
    team = create_team(server, owner)
    editor = user(server)
    seed_member(server, team["id"], editor.id, 2)
    path = f"/api/teams/{team['id']}"
    r = raw_json(server, "PUT", path, editor.headers, "{oops")
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = raw_json(server, "PUT", path, owner.headers, "{oops")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "PUT", path, owner.headers, json={"name": ["x"]})
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})


# --- DeleteTeam --------------------------------------------------------------------------

def team_with_admin_and_member(server, owner):
    """A team of the owner with an admin (4) and a member (1), and a project of that team
    in which the member has a row (2); gives (team id, admin, member, project)."""
    tid = create_team(server, owner)["id"]
    admin, member = user(server), user(server)
    seed_member(server, tid, admin.id, 4)
    seed_member(server, tid, member.id, 1)
    project = create_project(server, owner, tid)
    seed_project_row(server, project["id"], member.id, 2)
    return tid, admin, member, project


def test_delete_team_removes_only_the_team_and_its_memberships(server, owner):
    tid, admin, member, project = team_with_admin_and_member(server, owner)
    server.db.chat_messages.insert_one({"team_id": ObjectId(tid), "content": "hi"})
    other = create_team(server, owner)

    r = call(server, "DELETE", f"/api/teams/{tid}", admin.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete teams"})
    r = call(server, "DELETE", f"/api/teams/{tid}", owner.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Team deleted"})

    assert stored_team(server, tid) is None and rows(server, tid) == []
    assert server.db.projects.count_documents({"team_id": ObjectId(tid)}) == 1
    assert server.db.project_members.count_documents({"project_id": ObjectId(project["id"])}) == 1
    assert server.db.board_columns.count_documents({"project_id": ObjectId(project["id"])}) == 3
    assert server.db.chat_messages.count_documents({"team_id": ObjectId(tid)}) == 1
    assert len(rows(server, other["id"])) == 1
    for who in (owner, admin, member):
        r = call(server, "GET", f"/api/teams/{tid}", who.headers)
        assert (r.status_code, r.json()) == (403, {"error": "Access denied"})


def test_invitations_and_projects_racing_the_deletion_admit_nobody(server, owner):
    """Invitations and new projects sent together with the team's deletion: no
    membership of the deleted team remains, and no project made after the team was
    gone."""
    guests = [user(server) for _ in range(16)]
    for _ in range(4):
        tid = create_team(server, owner)["id"]
        admin = user(server)
        seed_member(server, tid, admin.id, 4)
        gone = {}

        def watch():
            # The first moment the store no longer has the team.
            while server.db.teams.find_one({"_id": ObjectId(tid)}) is not None:
                pass
            gone["at"] = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)

        def create_until_refused(i):
            # New projects one after another, until the deletion refuses them.
            answers = []
            while not answers or answers[-1].status_code == 201:
                answers.append(call(server, "POST", f"/api/teams/{tid}/projects", admin.headers,
                                    json={"name": f"p{i}-{len(answers)}"}))
            return answers

        def delete_soon():
            time.sleep(0.2)
            return call(server, "DELETE", f"/api/teams/{tid}", owner.headers)

        with ThreadPoolExecutor(max_workers=32) as pool:
            watcher = pool.submit(watch)
            creators = [pool.submit(create_until_refused, i) for i in range(8)]
            deletion = pool.submit(delete_soon)
            invites = list(pool.map(lambda g: invite(server, admin, tid, g.email, 2), guests))
            answers = invites + [r for c in creators for r in c.result(timeout=60)]
            assert deletion.result().status_code == 200
            watcher.result(timeout=30)
        assert all(r.status_code in (201, 403) for r in answers), [r.text for r in answers]

        assert rows(server, tid) == []
        projects = list(server.db.projects.find({"team_id": ObjectId(tid)}))
        late = [p["name"] for p in projects if p["created_at"] > gone["at"]]
        assert late == [], (late, gone["at"])
        made = {r.json()["id"] for r in answers if r.status_code == 201 and "id" in r.json()}
        assert {str(p["_id"]) for p in projects} <= made
        # Nothing of the team lets anyone in.
        for who in [admin] + guests:
            for p in projects:
                r = call(server, "GET", f"/api/projects/{p['_id']}", who.headers)
                assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
        r = call(server, "PUT", f"/api/teams/{tid}", guests[0].headers, json={"name": "taken"})
        assert r.status_code == 403


# --- ListTeamMembers ---------------------------------------------------------------------

def test_list_team_members_by_joining_time(server, owner):
    team = create_team(server, owner)
    tid = team["id"]
    early, late = user(server, "Early Bird"), user(server, "Late Comer")
    t0 = now()
    seed_member(server, tid, late.id, 2, joined_at=t0 + datetime.timedelta(hours=2))
    seed_member(server, tid, early.id, -4, joined_at=t0 - datetime.timedelta(days=3))
    r = call(server, "GET", f"/api/teams/{tid}/members", late.headers)
    assert r.status_code == 200
    body = r.json()
    assert [list(m) for m in body] == [MEMBER_KEYS] * 3
    assert [(m["user_id"], m["name"], m["email"], m["role_flags"], m["role_name"]) for m in body] == [
        (early.id, "Early Bird", early.email, -4, "Owner"),
        (owner.id, owner.name, owner.email, 8, "Owner"),
        (late.id, "Late Comer", late.email, 2, "Editor")]
    stored = {str(m["user_id"]): m for m in rows(server, tid)}
    assert [m["id"] for m in body] == [str(stored[m["user_id"]]["_id"]) for m in body]
    assert body[0]["joined_at"] == (t0 - datetime.timedelta(days=3)).strftime("%Y-%m-%dT%H:%M:%SZ")
    r = call(server, "GET", f"/api/teams/{tid}/members", user(server).headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})


# --- InviteTeamMember --------------------------------------------------------------------

def invite(server, who, tid, email, flags=None):
    body = {"email": email} if flags is None else {"email": email, "role_flags": flags}
    return call(server, "POST", f"/api/teams/{tid}/members/invite", who.headers, json=body)


def inbox(server, who):
    r = call(server, "GET", "/api/notifications", who.headers)
    assert r.status_code == 200
    return r.json()


def test_invite_adds_the_member_at_once_and_notifies_him(server, owner):
    name = 'Quote "team" <b>&\\ né'
    team = create_team(server, owner, name=name)
    guest = user(server, "Guest Person")
    r = invite(server, owner, team["id"], guest.email)
    assert r.status_code == 201
    body = r.json()
    assert list(body) == ["member", "message"]
    assert list(body["member"]) == ["email", "name", "role_flags", "role_name", "user_id"]
    assert body == {"message": "Member added successfully",
                    "member": {"email": guest.email, "name": "Guest Person", "role_flags": 1,
                               "role_name": "Viewer", "user_id": guest.id}}

    [row] = [m for m in rows(server, team["id"]) if m["user_id"] == guest.oid]
    assert list(row) == ["_id", "team_id", "user_id", "role_flags", "invited_by", "joined_at"]
    assert (row["role_flags"], row["invited_by"]) == (1, owner.oid)
    assert call(server, "GET", f"/api/teams/{team['id']}", guest.headers).status_code == 200

    [n] = inbox(server, guest)
    assert (n["type"], n["message"], n["project_id"], n["card_id"], n["read"]) == \
           ("team_invite", f'You have been invited to team "{name}"', ZERO, ZERO, False)
    stored = server.db.notifications.find_one({"user_id": guest.oid})
    assert "card_id" not in stored and stored["project_id"] == ObjectId(ZERO)


@pytest.mark.parametrize("flags,stored,name", [(0, 1, "Viewer"), (4, 4, "Admin"), (-7, -7, "Owner"),
                                               (2, 2, "Editor")],
                         ids=["0 as viewer", "admin", "negative", "editor"])
def test_invite_stores_the_requested_flags(server, owner, flags, stored, name):
    team = create_team(server, owner)
    admin = user(server)
    seed_member(server, team["id"], admin.id, 4)
    guest = user(server)
    r = invite(server, admin, team["id"], guest.email, flags)
    assert r.status_code == 201
    assert (r.json()["member"]["role_flags"], r.json()["member"]["role_name"]) == (stored, name)
    [row] = [m for m in rows(server, team["id"]) if m["user_id"] == guest.oid]
    assert (row["role_flags"], row["invited_by"]) == (stored, admin.oid)


def test_invite_refusals_in_their_order(server, owner):
    team = create_team(server, owner)
    tid = team["id"]
    editor, stranger, member = user(server), user(server), user(server)
    seed_member(server, tid, editor.id, 2)
    seed_member(server, tid, member.id, 1)
    path = f"/api/teams/{tid}/members/invite"
    before = len(rows(server, tid))

    # The body comes before the role check: a stranger's malformed body is 400.
    r = raw_json(server, "POST", path, stranger.headers, "{oops")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "POST", path, stranger.headers, json={"email": "x@y.z", "role_flags": "8"})
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "POST", path, stranger.headers, json={"email": "", "role_flags": 1})
    assert (r.status_code, r.json()) == (400, {"error": "Email is required"})
    for who in (stranger, editor):
        r = invite(server, who, tid, user(server).email)
        assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    for email in ("nobody-" + uuid.uuid4().hex + "@example.com", member.email.upper(), " " + member.email):
        r = invite(server, owner, tid, email)
        assert (r.status_code, r.json()) == (404, {"error": "User with that email not found"})
    notes = len(inbox(server, member))
    r = invite(server, owner, tid, member.email, 8)
    assert (r.status_code, r.json()) == (409, {"error": "User is already a member"})
    assert len(inbox(server, member)) == notes
    assert len(rows(server, tid)) == before
    assert [m["role_flags"] for m in rows(server, tid) if m["user_id"] == member.oid] == [1]


def test_concurrent_invitations_of_one_email_make_one_membership(server, owner):
    team = create_team(server, owner)
    guest = user(server)

    def attempt(_):
        return invite(server, owner, team["id"], guest.email, 2)

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(attempt, range(8)))
    assert sorted(r.status_code for r in answers) == [201] + [409] * 7, [r.text for r in answers]
    assert all(r.json() == {"error": "User is already a member"} for r in answers if r.status_code == 409)
    assert server.db.team_members.count_documents({"team_id": ObjectId(team["id"]), "user_id": guest.oid}) == 1
    assert len(inbox(server, guest)) == 1


def test_membership_indexes_exist(server):
    indexes = {ix["name"]: ix for ix in server.db.team_members.list_indexes()}
    assert indexes["team_id_user_id"].get("unique") is True
    assert list(indexes["team_id_user_id"]["key"]) == ["team_id", "user_id"]
    assert not indexes["user_id"].get("unique")
    assert not any(ix.get("unique") for ix in server.db.project_members.list_indexes())


def test_existing_duplicate_memberships_leave_the_server_running_without_that_index(store, launch):
    db_name = "t_dup_members_" + uuid.uuid4().hex[:8]
    db = store.client[db_name]
    team, member = ObjectId(), ObjectId()
    for _ in range(2):
        db.team_members.insert_one({"team_id": team, "user_id": member, "role_flags": 1,
                                    "invited_by": member, "joined_at": now()})
    try:
        srv = launch(env=servers.server_env(store.uri, db_name))
        r = requests.get(srv.url(f"/api/teams/{team}"), headers=as_user(str(member)), timeout=30)
        assert (r.status_code, r.json()) == (404, {"error": "Team not found"})  # the server serves
        lines = [ln for ln in srv.stderr().splitlines() if "Failed to create index" in ln]
        assert len(lines) == 1 and "Failed to create index team_id_user_id on team_members: " in lines[0]
        assert "team_id_user_id" not in {ix["name"] for ix in db.team_members.list_indexes()}
    finally:
        store.client.drop_database(db_name)


# --- UpdateTeamMemberRole ----------------------------------------------------------------

def test_update_member_role_stores_the_value_unchanged(server, owner):
    team = create_team(server, owner)
    member, high = user(server), user(server)
    seed_member(server, team["id"], member.id, 1)
    seed_member(server, team["id"], high.id, 16)  # ranks above an owner
    path = f"/api/teams/{team['id']}/members/{member.id}"
    for flags, name in [(4, "Admin"), (0, "Viewer"), (-3, "Owner"), (16, "Viewer")]:
        r = call(server, "PUT", path, high.headers, json={"role_flags": flags})
        assert r.status_code == 200
        assert list(r.json()) == ["role_flags", "role_name", "user_id"]
        assert r.json() == {"role_flags": flags, "role_name": name, "user_id": member.id}
        [row] = [m for m in rows(server, team["id"]) if m["user_id"] == member.oid]
        assert row["role_flags"] == flags
    # The new flags take effect on the next request: 16 passes the admin check.
    r = call(server, "PUT", f"/api/teams/{team['id']}", member.headers, json={"name": "by member"})
    assert r.status_code == 200


def test_update_member_role_refusals_and_non_members(server, owner):
    team = create_team(server, owner)
    editor = user(server)
    seed_member(server, team["id"], editor.id, 2)
    path = f"/api/teams/{team['id']}/members/{owner.id}"
    r = raw_json(server, "PUT", path, editor.headers, "{oops")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    r = call(server, "PUT", path, editor.headers, json={"role_flags": 1})
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    outsider = str(ObjectId())
    before = rows(server, team["id"])
    r = call(server, "PUT", f"/api/teams/{team['id']}/members/{outsider}", owner.headers, json={"role_flags": 2})
    assert r.json() == {"role_flags": 2, "role_name": "Editor", "user_id": outsider}
    assert rows(server, team["id"]) == before


# --- role changes stay within the caller's own flags -------------------------------------

DENIED = (403, {"error": "Insufficient permissions"})


def test_an_admin_cannot_hand_out_or_take_away_flags_he_does_not_hold(server, owner):
    tid, admin, member, _ = team_with_admin_and_member(server, owner)
    other_admin, guest = user(server), user(server)
    seed_member(server, tid, other_admin.id, 4)
    members = f"/api/teams/{tid}/members"
    cases = {
        "invite an owner": ("POST", f"{members}/invite", {"email": guest.email, "role_flags": 8}),
        "invite above admin": ("POST", f"{members}/invite", {"email": guest.email, "role_flags": 5}),
        "make himself owner": ("PUT", f"{members}/{admin.id}", {"role_flags": 8}),
        "make a member owner": ("PUT", f"{members}/{member.id}", {"role_flags": 8}),
        "demote the owner": ("PUT", f"{members}/{owner.id}", {"role_flags": 1}),
        "promote the owner": ("PUT", f"{members}/{owner.id}", {"role_flags": 16}),
        "remove the owner": ("DELETE", f"{members}/{owner.id}", None),
    }
    before = sorted((m["user_id"], m["role_flags"]) for m in rows(server, tid))
    for name, (method, path, body) in cases.items():
        r = call(server, method, path, admin.headers, json=body)
        assert (r.status_code, r.json()) == DENIED, name
    assert sorted((m["user_id"], m["role_flags"]) for m in rows(server, tid)) == before
    assert guest.oid not in [m["user_id"] for m in rows(server, tid)]
    assert inbox(server, guest) == []
    r = call(server, "DELETE", f"/api/teams/{tid}", admin.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Only owners can delete teams"})

    # Within his own flags every answer is as before, another admin's included.
    r = invite(server, admin, tid, guest.email, 4)
    assert (r.status_code, r.json()["member"]["role_flags"]) == (201, 4)
    for who, flags in [(member, 4), (other_admin, 1), (admin, 2)]:
        r = call(server, "PUT", f"{members}/{who.id}", admin.headers, json={"role_flags": flags})
        assert r.json() == {"role_flags": flags, "role_name": {1: "Viewer", 2: "Editor", 4: "Admin"}[flags],
                            "user_id": who.id}
    # Demoted to editor, he is no admin any more.
    r = call(server, "PUT", f"{members}/{member.id}", admin.headers, json={"role_flags": 1})
    assert (r.status_code, r.json()) == DENIED


def test_the_owner_changes_any_role_his_own_included(server, owner):
    tid, admin, member, _ = team_with_admin_and_member(server, owner)
    members = f"/api/teams/{tid}/members"
    for who, flags in [(member, 8), (admin, 1), (owner, 4)]:
        r = call(server, "PUT", f"{members}/{who.id}", owner.headers, json={"role_flags": flags})
        assert r.status_code == 200, r.text
    assert sorted((m["user_id"], m["role_flags"]) for m in rows(server, tid)) == \
        sorted([(owner.oid, 4), (admin.oid, 1), (member.oid, 8)])
    # Now an admin, the former owner cannot touch the new one.
    r = call(server, "DELETE", f"{members}/{member.id}", owner.headers)
    assert (r.status_code, r.json()) == DENIED


# --- RemoveTeamMember --------------------------------------------------------------------

def test_remove_member(server, owner):
    tid, admin, member, project = team_with_admin_and_member(server, owner)

    r = call(server, "DELETE", f"/api/teams/{tid}/members/{owner.id}", member.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = call(server, "DELETE", f"/api/teams/{tid}/members/{member.id}", admin.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Member removed"})
    assert member.oid not in [m["user_id"] for m in rows(server, tid)]
    # His project row stays, and keeps letting him into that project.
    assert server.db.project_members.count_documents({"user_id": member.oid}) == 1
    assert call(server, "GET", f"/api/projects/{project['id']}", member.headers).status_code == 200
    r = call(server, "DELETE", f"/api/teams/{tid}/members/{member.id}", admin.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Member removed"})  # no row: the same

    # An admin may remove himself; the next check refuses him.
    r = call(server, "DELETE", f"/api/teams/{tid}/members/{admin.id}", admin.headers)
    assert r.status_code == 200
    r = call(server, "GET", f"/api/teams/{tid}", admin.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
    assert [m["user_id"] for m in rows(server, tid)] == [owner.oid]
