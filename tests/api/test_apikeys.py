"""Personal API keys: creation, listing and revocation, and what the store holds."""
import hashlib
import re
from datetime import datetime

import pytest
from bson import ObjectId

import tokens

KEYS = "/api/users/me/api-keys"


def new_user():
    return str(ObjectId())


auth = tokens.bearer_for


@pytest.fixture
def user():
    return new_user()


def create(server, http, user, body):
    return http.post(server.url(KEYS), json=body, headers=auth(user))


def listed(server, http, user):
    r = http.get(server.url(KEYS), headers=auth(user))
    assert r.status_code == 200
    return r.json()


def test_create_answers_the_key_once_and_stores_only_its_digest(server, http, user):
    r = create(server, http, user, {"name": "ci", "scopes": ["read:projects"]})
    assert r.status_code == 201, r.text
    body = r.json()
    assert list(body) == ["created_at", "id", "key", "name", "prefix", "scopes"]
    key = body["key"]
    assert re.fullmatch(r"vokt_[0-9a-f]{64}", key)
    assert body["prefix"] == key[:10]
    assert body["name"] == "ci" and body["scopes"] == ["read:projects"]
    assert datetime.fromisoformat(body["created_at"].replace("Z", "+00:00")).tzinfo is not None

    doc = server.db.api_keys.find_one({"_id": ObjectId(body["id"])})
    assert doc is not None
    assert doc["user_id"] == ObjectId(user)
    assert doc["key_hash"] == hashlib.sha256(key.encode()).hexdigest()
    assert doc["prefix"] == key[:10]
    assert doc["scopes"] == ["read:projects"]
    assert isinstance(doc["created_at"], datetime)
    assert "last_used" not in doc and "revoked_at" not in doc
    assert key not in str(doc)  # the key text itself is not stored


def test_scopes_are_stored_as_sent(server, http, user):
    scopes = ["write:files", "read:notifications", "write:files"]
    r = create(server, http, user, {"name": "dup", "scopes": scopes})
    assert r.status_code == 201
    assert r.json()["scopes"] == scopes
    assert server.db.api_keys.find_one({"_id": ObjectId(r.json()["id"])})["scopes"] == scopes


@pytest.mark.parametrize("body,error", [
    ({}, "name is required"),
    ({"scopes": ["read:projects"]}, "name is required"),
    ({"name": "", "scopes": ["read:projects"]}, "name is required"),
    ({"name": 7, "scopes": ["read:projects"]}, "name is required"),
    ({"name": "ci"}, "at least one scope is required"),
    ({"name": "ci", "scopes": None}, "at least one scope is required"),
    ({"name": "ci", "scopes": []}, "at least one scope is required"),
    ({"name": "ci", "scopes": ["read:projects", "admin"]}, "unknown scope: admin"),
    ({"name": "ci", "scopes": ["admin", "root"]}, "unknown scope: admin"),
    ({"name": "ci", "scopes": ["Read:projects"]}, "unknown scope: Read:projects"),
], ids=["empty object", "no name", "empty name", "name not a text", "no scopes", "scopes null",
        "scopes empty", "unknown among known", "two unknown", "scope letter case"])
def test_create_refusals(server, http, user, body, error):
    r = create(server, http, user, body)
    assert r.status_code == 400
    assert r.json() == {"error": error}
    assert server.db.api_keys.count_documents({"user_id": ObjectId(user)}) == 0


def test_unreadable_body_is_name_is_required(server, http, user):
    for data, ctype in (("{not json", "application/json"), ("name=ci", "text/plain")):
        r = http.post(server.url(KEYS), data=data, headers={**auth(user), "Content-Type": ctype})
        assert r.status_code == 400
        assert r.json() == {"error": "name is required"}


def test_form_body_is_read_too(server, http, user):
    r = http.post(server.url(KEYS), data={"name": "form", "scopes": ["read:teams", "read:files"]},
                  headers=auth(user))
    assert r.status_code == 201, r.text
    assert r.json()["scopes"] == ["read:teams", "read:files"]


def test_list_shows_safe_keys_of_the_caller_only(server, http, user):
    assert listed(server, http, user) == []
    made = create(server, http, user, {"name": "one", "scopes": ["read:boards"]}).json()
    other = new_user()
    create(server, http, other, {"name": "theirs", "scopes": ["read:boards"]})

    keys = listed(server, http, user)
    assert len(keys) == 1
    k = keys[0]
    assert list(k) == ["id", "name", "scopes", "prefix", "created_at"]
    assert k["id"] == made["id"] and k["name"] == "one"
    assert k["scopes"] == ["read:boards"] and k["prefix"] == made["prefix"]
    stored = server.db.api_keys.find_one({"_id": ObjectId(made["id"])})
    assert made["key"] not in str(keys) and stored["key_hash"] not in str(keys)


def test_revoke_hides_the_key_and_marks_the_record(server, http, user):
    made = create(server, http, user, {"name": "gone", "scopes": ["read:teams"]}).json()
    url = server.url(f"{KEYS}/{made['id']}")

    r = http.delete(url, headers=auth(user))
    assert r.status_code == 200 and r.json() == {"message": "Key revoked"}
    first = server.db.api_keys.find_one({"_id": ObjectId(made["id"])})
    assert isinstance(first["revoked_at"], datetime)
    assert listed(server, http, user) == []

    # Revoking again succeeds and moves the mark (the id in upper case is the same id).
    r = http.delete(server.url(f"{KEYS}/{made['id'].upper()}"), headers=auth(user))
    assert r.status_code == 200 and r.json() == {"message": "Key revoked"}
    second = server.db.api_keys.find_one({"_id": ObjectId(made["id"])})
    assert second["revoked_at"] >= first["revoked_at"]


def test_revoking_another_users_key_is_not_found(server, http, user):
    made = create(server, http, user, {"name": "mine", "scopes": ["read:teams"]}).json()
    r = http.delete(server.url(f"{KEYS}/{made['id']}"), headers=auth(new_user()))
    assert r.status_code == 404 and r.json() == {"error": "Key not found"}
    assert "revoked_at" not in server.db.api_keys.find_one({"_id": ObjectId(made["id"])})
    assert [k["id"] for k in listed(server, http, user)] == [made["id"]]

    r = http.delete(server.url(f"{KEYS}/{ObjectId()}"), headers=auth(user))
    assert r.status_code == 404 and r.json() == {"error": "Key not found"}


@pytest.mark.parametrize("key_id", ["nothex", "0123456789abcdef0123456", "0123456789abcdef012345678",
                                    "0123456789abcdef0123456g"],
                         ids=["not hex", "23 digits", "25 digits", "non-hex last digit"])
def test_revoke_with_a_bad_id(server, http, user, key_id):
    r = http.delete(server.url(f"{KEYS}/{key_id}"), headers=auth(user))
    assert r.status_code == 400 and r.json() == {"error": "Invalid key ID"}


def test_caller_id_must_be_an_object_id(server, http):
    headers = tokens.bearer(tokens.access_token("not-an-id"))
    for method in ("get", "post"):
        r = getattr(http, method)(server.url(KEYS), headers=headers,
                                  json={"name": "x", "scopes": ["read:projects"]})
        assert r.status_code == 401 and r.json() == {"error": "Invalid user"}
    r = http.delete(server.url(f"{KEYS}/{ObjectId()}"), headers=headers)
    assert r.status_code == 401 and r.json() == {"error": "Invalid user"}
    # The caller check comes before the id check.
    r = http.delete(server.url(f"{KEYS}/nothex"), headers=headers)
    assert r.status_code == 401 and r.json() == {"error": "Invalid user"}


def test_a_key_is_no_bearer_token(server, http, user):
    key = create(server, http, user, {"name": "bearer", "scopes": ["read:projects"]}).json()["key"]
    for path in (KEYS, "/api/notifications"):
        r = http.get(server.url(path), headers={"Authorization": f"Bearer {key}"})
        assert r.status_code == 401
        assert r.json() == {"error": "Invalid or expired token"}


def test_a_read_that_fails_part_way_lists_the_keys_before_it(server, http, user):
    made = create(server, http, user, {"name": "good", "scopes": ["read:teams"]}).json()
    server.db.api_keys.insert_one({"user_id": ObjectId(user), "name": 5, "scopes": ["read:teams"],
                                   "created_at": datetime.now()})
    assert [k["id"] for k in listed(server, http, user)] == [made["id"]]
