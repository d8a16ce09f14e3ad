"""Webhook registrations of a project: list, create, update, toggle, delete; the secret
kept only as its SHA-256 digest, which no answer shows.

Projects and memberships are seeded in the store (content_fixtures).
"""
import hashlib
from datetime import datetime

import pytest
from bson import ObjectId

import content_fixtures as cf
from content_fixtures import ADMIN, EDITOR, OWNER, PAST, VIEWER, auth

HOOK_KEYS = ["id", "project_id", "name", "type", "url", "status", "created_by", "created_at",
             "updated_at"]
SECRET = "s3cr3t with \u00fcml\u00e4uts"


@pytest.fixture
def proj(server):
    """A team project with an admin (team role), an editor and a viewer (project rows)."""
    team_id, team_users = cf.team(server, admin=ADMIN)
    project_id, users = cf.project(server, team_id, ed=EDITOR, viewer=VIEWER, owner=OWNER)
    users["admin"] = team_users["admin"]
    return project_id, users


def create(server, http, project_id, user, body):
    if isinstance(body, str):
        return http.post(server.url(f"/api/projects/{project_id}/webhooks"), data=body,
                         headers={**auth(user), "Content-Type": "application/json"})
    return http.post(server.url(f"/api/projects/{project_id}/webhooks"), json=body,
                     headers=auth(user))


def seed_hook(server, project_id, name="Hook", status="active", when=PAST, **extra):
    doc = {"project_id": project_id, "name": name, "type": "slack", "url": "https://x.test/h",
           "status": status, "created_by": ObjectId(), "created_at": when, "updated_at": when}
    doc.update(extra)
    return server.db.webhooks.insert_one(doc).inserted_id


def assert_secretless(text, *secrets):
    assert "secret" not in text
    for s in secrets:
        assert s not in text


def test_create_keeps_only_the_digest_of_the_secret(server, http, proj):
    project_id, users = proj
    body = {"name": "Deploys", "url": "not even a url", "type": "github", "secret": SECRET}
    r = create(server, http, project_id, users["admin"], body)
    assert r.status_code == 201, r.text
    digest = hashlib.sha256(SECRET.encode()).hexdigest()
    assert_secretless(r.text, SECRET, digest)
    hook = r.json()
    assert list(hook) == HOOK_KEYS
    assert {k: hook[k] for k in ("name", "url", "type", "status")} == {
        "name": "Deploys", "url": "not even a url", "type": "github", "status": "active"}
    assert (hook["project_id"], hook["created_by"]) == (str(project_id), str(users["admin"]))
    assert hook["created_at"] == hook["updated_at"]

    stored = server.db.webhooks.find_one({"_id": ObjectId(hook["id"])})
    assert stored["secret_hash"] == digest
    assert "secret" not in stored and "last_triggered" not in stored
    assert SECRET not in repr(stored)


@pytest.mark.parametrize("extra,stored_type", [
    ({}, "custom"),
    ({"type": ""}, "custom"),
    ({"type": "Custom Thing"}, "Custom Thing"),
    ({"secret": ""}, "custom"),
    # A digest can only come from a secret.
    ({"secret_hash": "f" * 64}, "custom"),
], ids=["no type", "empty type", "own type", "empty secret", "digest without a secret"])
def test_create_defaults(server, http, proj, extra, stored_type):
    project_id, users = proj
    r = create(server, http, project_id, users["owner"], {"name": "N", "url": "u", **extra})
    assert r.status_code == 201, r.text
    assert r.json()["type"] == stored_type
    stored = server.db.webhooks.find_one({"_id": ObjectId(r.json()["id"])})
    assert stored["type"] == stored_type and stored["status"] == "active"
    assert "secret_hash" not in stored


def test_create_checks_in_order_and_writes_nothing_on_refusal(server, http, proj):
    project_id, users = proj
    required = "name and url are required"
    cases = [
        # Not a member, and no url: the body is checked first.
        (ObjectId(), project_id, {"name": "N"}, 400, required),
        (ObjectId(), project_id, {"url": "u", "secret": SECRET}, 400, required),
        (users["admin"], project_id, {"name": "N", "url": ""}, 400, required),
        (users["admin"], project_id, {"name": "N", "url": "u", "secret": 1}, 400, required),
        (users["admin"], project_id, "nope", 400, required),
        (users["ed"], project_id, {"name": "N", "url": "u"}, 403, "Insufficient permissions"),
        (ObjectId(), project_id, {"name": "N", "url": "u"}, 403, "Insufficient permissions"),
        (users["admin"], "p" * 24, {"name": "N", "url": "u"}, 400, "Invalid project ID"),
        ("me", project_id, {"name": "N", "url": "u"}, 401, "Invalid user"),
    ]
    for user, target, body, status, error in cases:
        r = create(server, http, target, user, body)
        assert (r.status_code, r.json()) == (status, {"error": error}), (user, body)
    assert server.db.webhooks.count_documents({"project_id": project_id}) == 0


def test_list_newest_first_for_any_member(server, http, proj):
    project_id, users = proj
    old = seed_hook(server, project_id, "old", when=PAST.replace(year=2022),
                    secret_hash="a" * 64)
    new = seed_hook(server, project_id, "new", status="inactive", when=PAST.replace(year=2025))
    mid = seed_hook(server, project_id, "mid", secret_hash="b" * 64)
    seed_hook(server, ObjectId(), "elsewhere")
    for who in ("viewer", "ed", "admin"):
        r = http.get(server.url(f"/api/projects/{project_id}/webhooks"), headers=auth(users[who]))
        assert r.status_code == 200, r.text
        assert_secretless(r.text, "a" * 64, "b" * 64)
        got = r.json()
        assert [h["id"] for h in got] == [str(new), str(mid), str(old)]
        assert all(list(h) == HOOK_KEYS for h in got)
        assert got[0]["status"] == "inactive"

    empty, owners = cf.project(server, owner=OWNER)
    r = http.get(server.url(f"/api/projects/{empty}/webhooks"), headers=auth(owners["owner"]))
    assert (r.status_code, r.json()) == (200, [])
    r = http.get(server.url(f"/api/projects/{empty}/webhooks"), headers=auth(users["admin"]))
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
    r = http.get(server.url("/api/projects/xyz/webhooks"), headers=auth(users["admin"]))
    assert (r.status_code, r.json()) == (400, {"error": "Invalid project ID"})


def put(server, http, path, user, body=None):
    if isinstance(body, str):
        return http.put(server.url(path), data=body,
                        headers={**auth(user), "Content-Type": "application/json"})
    return http.put(server.url(path), json=body, headers=auth(user))


@pytest.mark.parametrize("body,changed", [
    ({"url": ""}, {}),
    ({"url": "https://new.test", "type": ""}, {"url": "https://new.test"}),
    ({"name": "Renamed", "type": "teams", "url": "v"}, {"name": "Renamed", "type": "teams",
                                                       "url": "v"}),
    # Neither the status, the project nor the digest can be set through an update.
    ({"status": "inactive", "project_id": str(ObjectId()), "secret_hash": "0" * 64,
      "secret": "new"}, {}),
    ("{{{", {}),
    ({"name": 12}, {}),
], ids=["empty url", "url and empty type", "name type url", "fixed keys", "malformed json",
        "name not a text"])
def test_update_sets_non_empty_texts_and_moves_updated_at(server, http, proj, body, changed):
    project_id, users = proj
    hook_id = seed_hook(server, project_id, secret_hash="c" * 64)
    before = {"name": "Hook", "type": "slack", "url": "https://x.test/h", "status": "active"}
    r = put(server, http, f"/api/webhooks/{hook_id}", users["admin"], body)
    assert r.status_code == 200, r.text
    assert_secretless(r.text, "c" * 64)
    hook = r.json()
    assert {k: hook[k] for k in before} == {**before, **changed}
    assert cf.later_than(hook["updated_at"], PAST) and hook["created_at"] == "2024-01-02T03:04:05Z"
    stored = server.db.webhooks.find_one({"_id": hook_id})
    assert {k: stored[k] for k in before} == {**before, **changed}
    assert (stored["project_id"], stored["secret_hash"]) == (project_id, "c" * 64)


def test_toggle_switches_status_and_moves_updated_at(server, http, proj):
    project_id, users = proj
    hook_id = seed_hook(server, project_id, secret_hash="d" * 64)
    path = f"/api/webhooks/{hook_id}/toggle"
    last = PAST
    for expected in ("inactive", "active", "inactive"):
        r = put(server, http, path, users["owner"])
        assert r.status_code == 200, r.text
        assert_secretless(r.text, "d" * 64)
        hook = r.json()
        assert hook["status"] == expected
        assert cf.later_than(hook["updated_at"], last)
        last = datetime.fromisoformat(hook["updated_at"].replace("Z", "+00:00"))
        assert server.db.webhooks.find_one({"_id": hook_id})["status"] == expected

    # Any stored status other than exactly "active" becomes "active".
    for status in ("Active", "paused", ""):
        odd = seed_hook(server, project_id, status=status)
        r = put(server, http, f"/api/webhooks/{odd}/toggle", users["admin"], "ignored body")
        assert (r.status_code, r.json()["status"]) == (200, "active")


def test_changes_need_admin_in_order(server, http, proj):
    project_id, users = proj
    hook_id = seed_hook(server, project_id)
    routes = [("put", "/api/webhooks/{}"), ("put", "/api/webhooks/{}/toggle"),
              ("delete", "/api/webhooks/{}")]
    for method, path in routes:
        cases = [
            (users["ed"], hook_id, 403, "Insufficient permissions"),
            (users["viewer"], hook_id, 403, "Insufficient permissions"),
            (ObjectId(), hook_id, 403, "Insufficient permissions"),
            (ObjectId(), ObjectId(), 404, "Webhook not found"),
            (users["admin"], "12345", 400, "Invalid webhook ID"),
            ("12345", hook_id, 401, "Invalid user"),
        ]
        for user, target, status, error in cases:
            r = getattr(http, method)(server.url(path.format(target)), json={"name": "X"},
                                      headers=auth(user))
            assert (r.status_code, r.json()) == (status, {"error": error}), (method, path, user)
    stored = server.db.webhooks.find_one({"_id": hook_id})
    assert (stored["name"], stored["status"], stored["updated_at"]) == (
        "Hook", "active", PAST.replace(tzinfo=None))


def test_delete(server, http, proj):
    project_id, users = proj
    hook_id = seed_hook(server, project_id)
    keep = seed_hook(server, project_id)
    r = http.delete(server.url(f"/api/webhooks/{hook_id}"), headers=auth(users["admin"]))
    assert (r.status_code, r.json()) == (200, {"message": "Webhook deleted"})
    assert server.db.webhooks.count_documents({"_id": hook_id}) == 0
    assert server.db.webhooks.count_documents({"_id": keep}) == 1
    r = http.delete(server.url(f"/api/webhooks/{hook_id}"), headers=auth(users["admin"]))
    assert (r.status_code, r.json()) == (404, {"error": "Webhook not found"})


def test_start_up_indexes_a_projects_webhooks_by_time(server):
    assert cf.index_keys(server, "webhooks") == {(("project_id", 1), ("created_at", -1)): False}
