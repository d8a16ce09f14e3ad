"""Accounts: registration, login, token refresh and logout."""
import ctypes
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
from bson import ObjectId

import servers
import tokens
from helpers import PASSWORD, auth, no_user_id, register, unique_email


def post(server, path, **kw):
    return requests.post(server.url(path), timeout=30, **kw)


def me(server, token):
    return requests.get(server.url("/api/users/me"), headers=tokens.bearer(token), timeout=30)


# --- registration --------------------------------------------------------------------

def test_register_answer_and_stored_record(server):
    email = unique_email()
    r = post(server, "/api/auth/register", json={"name": "Ada", "email": email, "password": PASSWORD})
    assert r.status_code == 201
    body = r.json()
    assert list(body) == ["access_token", "refresh_token", "user"]
    assert list(body["user"]) == ["email", "id", "name"]
    assert body["user"]["email"] == email and body["user"]["name"] == "Ada"
    assert "password_hash" not in r.text and PASSWORD not in r.text

    doc = server.db.users.find_one({"email": email})
    assert str(doc["_id"]) == body["user"]["id"]
    assert sorted(doc) == sorted(["_id", "name", "email", "password_hash", "created_at", "updated_at"])
    assert doc["password_hash"].startswith("$2a$10$") and len(doc["password_hash"]) == 60
    assert doc["created_at"] == doc["updated_at"]

    for token in (body["access_token"], body["refresh_token"]):
        claims = tokens.payload(token)
        assert list(claims) == ["user_id", "email", "exp", "iat"]
        assert claims["user_id"] == body["user"]["id"] and claims["email"] == email
    assert tokens.payload(body["access_token"])["exp"] - tokens.payload(body["access_token"])["iat"] == 900
    assert me(server, body["access_token"]).status_code == 200


def test_each_hash_has_its_own_salt(server):
    a, b = unique_email(), unique_email()
    register(server, email=a)
    register(server, email=b)
    ha = server.db.users.find_one({"email": a})["password_hash"]
    hb = server.db.users.find_one({"email": b})["password_hash"]
    assert ha != hb


@pytest.mark.parametrize("kw,status,error", [
    ({"data": "{not json", "headers": {"Content-Type": "application/json"}}, 400, "Invalid request body"),
    ({"json": {"name": 5, "email": "x@y.z", "password": "p"}}, 400, "Invalid request body"),
    ({"json": ["name", "email"]}, 400, "Invalid request body"),
    ({"data": '{"name":"a"}', "headers": {"Content-Type": "text/plain"}}, 400, "Invalid request body"),
    ({"json": {"email": "x@y.z", "password": "p"}}, 400, "Name, email and password are required"),
    ({"json": {"name": "a", "password": "p"}}, 400, "Name, email and password are required"),
    ({"json": {"name": "a", "email": "x@y.z"}}, 400, "Name, email and password are required"),
    ({"json": {"name": "a", "email": "x@y.z", "password": ""}}, 400, "Name, email and password are required"),
    ({"json": {}}, 400, "Name, email and password are required"),
    ({"data": "null", "headers": {"Content-Type": "application/json"}}, 400,
     "Name, email and password are required"),
], ids=["malformed json", "name not a text", "array body", "text/plain body", "no name",
        "no email", "no password", "empty password", "empty object", "json null"])
def test_register_refusals(server, kw, status, error):
    r = post(server, "/api/auth/register", **kw)
    assert (r.status_code, r.json()) == (status, {"error": error})


def test_register_same_email_twice_and_other_letter_case(server):
    email = unique_email("dup")
    first = register(server, email=email)
    r = post(server, "/api/auth/register", json={"name": "B", "email": email, "password": "other"})
    assert (r.status_code, r.json()) == (409, {"error": "Email already in use"})
    upper = register(server, email=email.upper())
    assert upper["user"]["id"] != first["user"]["id"]
    assert server.db.users.count_documents({"email": email}) == 1


def test_concurrent_registrations_of_one_email_make_one_account(server):
    email = unique_email("race")
    body = {"name": "Racer", "email": email, "password": PASSWORD}

    def attempt(_):
        return requests.post(server.url("/api/auth/register"), json=body, timeout=60)

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(attempt, range(8)))
    codes = sorted(r.status_code for r in answers)
    assert codes == [201] + [409] * 7, [r.text for r in answers]
    assert all(r.json() == {"error": "Email already in use"} for r in answers
               if r.status_code == 409)
    assert server.db.users.count_documents({"email": email}) == 1


def test_password_length_limit(server):
    ok_email, long_email = unique_email(), unique_email()
    pw72 = "p" * 72
    register(server, email=ok_email, password=pw72)
    r = post(server, "/api/auth/login", json={"email": ok_email, "password": pw72})
    assert r.status_code == 200
    # The 73rd byte is never cut off silently: it decides.
    r = post(server, "/api/auth/login", json={"email": ok_email, "password": pw72 + "x"})
    assert (r.status_code, r.json()) == (401, {"error": "Invalid credentials"})

    # A password bcrypt cannot take is the client's error, refused before any work.
    too_long = (400, {"error": "Password must be at most 72 bytes"})
    r = post(server, "/api/auth/register", json={"name": "L", "email": long_email, "password": "p" * 73})
    assert (r.status_code, r.json()) == too_long
    assert server.db.users.find_one({"email": long_email}) is None
    # 72 bytes of UTF-8 count as bytes, not characters.
    r = post(server, "/api/auth/register",
             json={"name": "L", "email": long_email, "password": "\u00e9" * 37})
    assert (r.status_code, r.json()) == too_long
    # Also for an e-mail that is taken: the password is looked at first.
    r = post(server, "/api/auth/register", json={"name": "L", "email": ok_email, "password": "p" * 73})
    assert (r.status_code, r.json()) == too_long
    # A NUL byte would end the password for the C interface: refused, not cut there.
    r = post(server, "/api/auth/register",
             json={"name": "L", "email": long_email, "password": "ab\u0000cd"})
    assert (r.status_code, r.json()) == (400, {"error": "Password must not contain a NUL byte"})
    assert server.db.users.find_one({"email": long_email}) is None


def test_blank_name_and_key_letter_case(server):
    email = unique_email()
    body = register(server, name=" ", email=email)
    assert body["user"]["name"] == " "
    other = unique_email()
    r = post(server, "/api/auth/register", json={"NAME": "N", "Email": other, "PassWord": PASSWORD})
    assert r.status_code == 201 and r.json()["user"]["email"] == other
    assert server.db.users.find_one({"email": other})["name"] == "N"


def test_register_keeps_text_exactly(server):
    email = "  Mixed.Case-" + no_user_id() + "@Example.COM "
    body = register(server, name=" Name ", email=email)
    assert body["user"] == {"email": email, "id": body["user"]["id"], "name": " Name "}
    r = post(server, "/api/auth/login", json={"email": email.strip(), "password": PASSWORD})
    assert r.status_code == 401


# --- login -----------------------------------------------------------------------------

def test_login_answer(server):
    email = unique_email()
    reg = register(server, name="Lin", email=email)
    r = post(server, "/api/auth/login", json={"email": email, "password": PASSWORD})
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["access_token", "refresh_token", "user"]
    assert body["user"] == reg["user"]
    assert "password_hash" not in r.text
    assert me(server, body["access_token"]).json()["id"] == reg["user"]["id"]


@pytest.mark.parametrize("kw,status,error", [
    ({"data": "[", "headers": {"Content-Type": "application/json"}}, 400, "Invalid request body"),
    ({"json": {"email": ["x"], "password": "p"}}, 400, "Invalid request body"),
    ({"json": {"password": "p"}}, 400, "Email and password are required"),
    ({"json": {"email": "x@y.z", "password": ""}}, 400, "Email and password are required"),
    ({"json": {"email": "nobody-" + no_user_id() + "@example.com", "password": "p"}}, 401,
     "Invalid credentials"),
], ids=["malformed json", "email not a text", "no email", "empty password", "unknown email"])
def test_login_refusals(server, kw, status, error):
    r = post(server, "/api/auth/login", **kw)
    assert (r.status_code, r.json()) == (status, {"error": error})


def test_login_wrong_password_or_letter_case_is_invalid_credentials(server):
    email = unique_email("case")
    register(server, email=email)
    for attempt in ({"email": email, "password": PASSWORD + "!"},
                    {"email": email.upper(), "password": PASSWORD}):
        r = post(server, "/api/auth/login", json=attempt)
        assert (r.status_code, r.json()) == (401, {"error": "Invalid credentials"})


def _libcrypt(password, setting):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), setting.encode()).decode()


SALT = "abcdefghijklmnopqrstuu"


@pytest.mark.parametrize("stored,ok", [
    (lambda: _libcrypt("pw", "$2b$04$" + SALT), True),
    (lambda: _libcrypt("pw", "$2y$05$" + SALT), True),
    (lambda: _libcrypt("pw", "$2a$04$" + SALT), True),
    (lambda: _libcrypt("pw", "$2a$04$" + SALT)[:-1], False),
    (lambda: "$2x$" + _libcrypt("pw", "$2a$04$" + SALT)[4:], False),
    (lambda: "pw", False),
    (lambda: "", False),
    (lambda: _libcrypt("pw", "$6$saltsalt"), False),  # not bcrypt, even if it matches
], ids=["2b", "2y", "2a", "2a cut short", "2x prefix", "plain text", "empty", "sha-512 crypt"])
def test_login_checks_only_bcrypt_hashes(server, stored, ok):
    email = unique_email("hash")
    server.db.users.insert_one({"name": "H", "email": email, "password_hash": stored()})
    r = post(server, "/api/auth/login", json={"email": email, "password": "pw"})
    if ok:
        assert r.status_code == 200
    else:
        assert (r.status_code, r.json()) == (401, {"error": "Invalid credentials"})


# --- refresh ---------------------------------------------------------------------------

def test_refresh_gives_a_new_pair_twice(server):
    reg = register(server)
    for _ in range(2):
        r = post(server, "/api/auth/refresh", json={"refresh_token": reg["refresh_token"]})
        assert r.status_code == 200
        body = r.json()
        assert list(body) == ["access_token", "refresh_token"]
        assert tokens.payload(body["access_token"])["user_id"] == reg["user"]["id"]
        assert me(server, body["access_token"]).status_code == 200
        # The new refresh token is a refresh token in its own right.
        assert post(server, "/api/auth/refresh",
                    json={"refresh_token": body["refresh_token"]}).status_code == 200


def test_refresh_carries_the_current_email(server):
    reg = register(server)
    new_email = unique_email("moved")
    r = requests.put(server.url("/api/users/me"), json={"email": new_email}, headers=auth(reg), timeout=30)
    assert r.status_code == 200
    # The access token issued with the old e-mail still passes the guard.
    r = me(server, reg["access_token"])
    assert r.status_code == 200 and r.json()["email"] == new_email
    assert tokens.payload(reg["access_token"])["email"] == reg["user"]["email"]
    r = post(server, "/api/auth/refresh", json={"refresh_token": reg["refresh_token"]})
    assert r.status_code == 200
    assert tokens.payload(r.json()["access_token"])["email"] == new_email
    assert tokens.payload(r.json()["refresh_token"])["email"] == new_email


@pytest.mark.parametrize("body,status,error", [
    ("not json", 400, "refresh_token is required"),
    ({}, 400, "refresh_token is required"),
    ({"refresh_token": ""}, 400, "refresh_token is required"),
    ({"refresh_token": 7}, 400, "refresh_token is required"),
    ({"refresh_token": "garbage"}, 401, "Invalid or expired refresh token"),
    ({"refresh_token": tokens.access_token(no_user_id())}, 401, "Invalid or expired refresh token"),
    ({"refresh_token": tokens.refresh_token(no_user_id(), now=int(time.time()) - 604801)}, 401,
     "Invalid or expired refresh token"),
    ({"refresh_token": tokens.refresh_token("not-hex")}, 401, "Invalid token claims"),
    ({"refresh_token": tokens.refresh_token(no_user_id())}, 401, "User not found"),
], ids=["not json", "no token", "empty token", "token not a text", "garbage", "access token",
        "expired", "user id not hex", "unknown user"])
def test_refresh_refusals(server, body, status, error):
    if isinstance(body, str):
        r = post(server, "/api/auth/refresh", data=body, headers={"Content-Type": "application/json"})
    else:
        r = post(server, "/api/auth/refresh", json=body)
    assert (r.status_code, r.json()) == (status, {"error": error})


def test_refresh_accepts_upper_case_hex_user_id(server):
    reg = register(server)
    token = tokens.refresh_token(reg["user"]["id"].upper())
    r = post(server, "/api/auth/refresh", json={"refresh_token": token})
    assert r.status_code == 200
    assert tokens.payload(r.json()["access_token"])["user_id"] == reg["user"]["id"]


# --- logout ----------------------------------------------------------------------------

def test_logout_leaves_the_token_valid(server):
    reg = register(server)
    r = post(server, "/api/auth/logout", headers=auth(reg))
    assert (r.status_code, r.json()) == (200, {"message": "Logged out successfully"})
    assert me(server, reg["access_token"]).status_code == 200
    assert post(server, "/api/auth/refresh", json={"refresh_token": reg["refresh_token"]}).status_code == 200


@pytest.mark.parametrize("headers,error", [
    ({}, "Missing authorization header"),
    ({"Authorization": "Basic abc"}, "Invalid authorization header format"),
    (tokens.bearer(tokens.refresh_token(no_user_id())), "Invalid or expired token"),
], ids=["no header", "basic scheme", "refresh token"])
def test_logout_is_guarded(server, headers, error):
    r = post(server, "/api/auth/logout", headers=headers)
    assert (r.status_code, r.json()) == (401, {"error": error})


# --- database name default ---------------------------------------------------------------

def test_accounts_go_to_the_default_database_without_MONGO_DB_NAME(store, launch):
    srv = launch(env=servers.server_env(store.uri, "ignored", MONGO_DB_NAME=None))
    email = unique_email("default-db")
    body = register(srv, email=email)
    users = store.client["vokt"]["users"]
    try:
        doc = users.find_one({"email": email})
        assert doc is not None and str(doc["_id"]) == body["user"]["id"]
        assert store.client["ignored"]["users"].find_one({"email": email}) is None
    finally:
        users.delete_one({"_id": ObjectId(body["user"]["id"])})
