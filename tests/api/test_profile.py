"""The caller's profile, password, user search and avatars."""
import os
import time
import uuid

import pytest
import requests
from bson import ObjectId

import tokens
from helpers import PASSWORD, auth, call, image_candidates, no_user_id, register, unique_email

RECORD_KEYS = ["id", "name", "email", "created_at", "updated_at"]
PNG = b"\x89PNG\r\n\x1a\n" + b"png-bytes"
JPG = b"\xff\xd8\xff" + b"jpg-bytes"


as_user = tokens.bearer_for


def upload(server, headers, filename, data=PNG, field="file"):
    return call(server, "POST", "/api/users/me/avatar", headers, files={field: (filename, data)})


def user_dir(server, uid):
    return os.path.join(server.data, "users", uid)


@pytest.fixture
def account(server):
    return register(server, name="Pat Profile")


# --- the prologue ------------------------------------------------------------------------

@pytest.mark.parametrize("method,path", [
    ("GET", "/api/users/me"), ("PUT", "/api/users/me"), ("PUT", "/api/users/me/password"),
    ("POST", "/api/users/me/avatar"), ("GET", "/api/users/me/avatar"),
])
def test_non_hex_caller_is_invalid_user(server, method, path):
    # Checked before any body is read.
    r = call(server, method, path, as_user("not-an-object-id"), data="{bad")
    assert (r.status_code, r.json()) == (401, {"error": "Invalid user"})


def test_search_does_not_read_the_caller(server):
    r = call(server, "GET", "/api/users/search", as_user("not-an-object-id"), params={"q": "zz"})
    assert r.status_code == 200 and isinstance(r.json(), list)


# --- GetMe --------------------------------------------------------------------------------

def test_get_me(server, account):
    r = call(server, "GET", "/api/users/me", auth(account))
    assert r.status_code == 200
    body = r.json()
    assert list(body) == RECORD_KEYS
    assert body["id"] == account["user"]["id"] and body["name"] == "Pat Profile"
    assert "password_hash" not in r.text


def test_get_me_for_a_missing_user(server):
    r = call(server, "GET", "/api/users/me", as_user(no_user_id()))
    assert (r.status_code, r.json()) == (404, {"error": "User not found"})


def test_get_me_answers_within_its_deadline_while_the_store_hangs(server, account):
    assert call(server, "GET", "/api/users/me", auth(account)).status_code == 200
    server.store.pause()
    try:
        start = time.monotonic()
        r = call(server, "GET", "/api/users/me", auth(account))
        elapsed = time.monotonic() - start
    finally:
        server.store.resume()
    # Not "User not found": the store was not asked.
    assert (r.status_code, r.json()) == (503, {"error": "Failed to fetch user"})
    assert r.headers["Retry-After"] == "1"
    assert 9 <= elapsed <= 15, elapsed
    r = call(server, "GET", "/api/users/me", auth(account))
    assert r.status_code == 200 and r.json()["id"] == account["user"]["id"]


# --- UpdateMe -------------------------------------------------------------------------------

def stored(server, account):
    return server.db.users.find_one({"_id": ObjectId(account["user"]["id"])})


def test_update_me_sets_given_fields(server, account):
    before = stored(server, account)
    email = unique_email("new")
    r = call(server, "PUT", "/api/users/me", auth(account),
             json={"name": "Renamed", "email": email, "avatar_url": "https://img.example/a.png"})
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["id", "name", "email", "avatar_url", "created_at", "updated_at"]
    assert (body["name"], body["email"], body["avatar_url"]) == ("Renamed", email,
                                                                 "https://img.example/a.png")
    after = stored(server, account)
    assert after["password_hash"] == before["password_hash"]
    assert after["updated_at"] > before["updated_at"] and after["created_at"] == before["created_at"]
    assert "password_hash" not in r.text


def test_update_me_reads_json_that_browsers_send(server, account):
    # A name cut inside a surrogate pair (as a script's slice can leave it) is stored
    # with the replacement character; a huge number under a key the record lacks is
    # ignored like any other unknown key.
    body = '{"name": "Ann \\ud83d", "meta": {"n": 123456789012345678901234567890}}'
    r = call(server, "PUT", "/api/users/me", {**auth(account), "Content-Type": "application/json"},
             data=body)
    assert r.status_code == 200, r.text
    assert r.json()["name"] == "Ann \ufffd"
    assert stored(server, account)["name"] == "Ann \ufffd"


def test_update_me_with_empty_values_moves_only_updated_at(server, account):
    before = stored(server, account)
    time.sleep(0.01)
    for body in ({"name": ""}, {"name": "", "email": "", "avatar_url": ""}, {}):
        r = call(server, "PUT", "/api/users/me", auth(account), json=body)
        assert r.status_code == 200
    after = stored(server, account)
    assert after["updated_at"] > before["updated_at"]
    assert {k: v for k, v in after.items() if k != "updated_at"} == \
           {k: v for k, v in before.items() if k != "updated_at"}
    assert r.json()["name"] == "Pat Profile"


def test_update_me_refuses_another_accounts_email(server, account):
    other_email = unique_email("taken")
    other = register(server, email=other_email)
    before = stored(server, account)
    r = call(server, "PUT", "/api/users/me", auth(account), json={"name": "Thief", "email": other_email})
    assert (r.status_code, r.json()) == (409, {"error": "Email already in use"})
    assert stored(server, account) == before
    assert server.db.users.count_documents({"email": other_email}) == 1
    # Its own e-mail again is fine, and so is another letter case (addresses are exact).
    own = account["user"]["email"]
    r = call(server, "PUT", "/api/users/me", auth(account), json={"email": own, "name": "Same"})
    assert r.status_code == 200 and r.json()["email"] == own and r.json()["name"] == "Same"
    r = call(server, "PUT", "/api/users/me", auth(account), json={"email": other_email.upper()})
    assert r.status_code == 200 and r.json()["email"] == other_email.upper()
    assert other["user"]["id"] != account["user"]["id"]


@pytest.mark.parametrize("kw", [
    {"data": "{oops", "headers": {"Content-Type": "application/json"}},
    {"json": {"name": 3}},
    {"data": "name=x", "headers": {"Content-Type": "text/plain"}},
], ids=["malformed json", "name not a text", "text/plain body"])
def test_update_me_bad_body(server, account, kw):
    headers = {**auth(account), **kw.pop("headers", {})}
    r = call(server, "PUT", "/api/users/me", headers, **kw)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})


# --- ChangePassword ---------------------------------------------------------------------------

def login(server, email, password):
    return call(server, "POST", "/api/auth/login", json={"email": email, "password": password})


def test_change_password(server, account):
    email = account["user"]["email"]
    before = stored(server, account)
    r = call(server, "PUT", "/api/users/me/password", auth(account),
             json={"current_password": PASSWORD, "new_password": "brand new secret"})
    assert (r.status_code, r.json()) == (200, {"message": "Password updated successfully"})
    after = stored(server, account)
    assert after["password_hash"].startswith("$2a$10$") and after["password_hash"] != before["password_hash"]
    assert after["updated_at"] > before["updated_at"]
    assert login(server, email, "brand new secret").status_code == 200
    assert login(server, email, PASSWORD).status_code == 401
    # Issued tokens stay valid.
    assert call(server, "GET", "/api/users/me", auth(account)).status_code == 200
    r = call(server, "POST", "/api/auth/refresh", json={"refresh_token": account["refresh_token"]})
    assert r.status_code == 200


@pytest.mark.parametrize("body,status,error", [
    ("{", 400, "Invalid request body"),
    ({"current_password": 1, "new_password": "x"}, 400, "Invalid request body"),
    ({"new_password": "x"}, 400, "current_password and new_password are required"),
    ({"current_password": PASSWORD, "new_password": ""}, 400,
     "current_password and new_password are required"),
    ({"current_password": "wrong", "new_password": "x"}, 401, "Current password is incorrect"),
    ({"current_password": PASSWORD, "new_password": "n" * 73}, 400,
     "Password must be at most 72 bytes"),
    # The new password is looked at before the current one is checked.
    ({"current_password": "wrong", "new_password": "\u00e9" * 37}, 400,
     "Password must be at most 72 bytes"),
    ({"current_password": PASSWORD, "new_password": "a\u0000b"}, 400,
     "Password must not contain a NUL byte"),
], ids=["malformed json", "current not a text", "no current", "empty new", "wrong current",
        "new over 72 bytes", "new over 72 bytes before the current is checked", "new with a NUL"])
def test_change_password_refusals(server, account, body, status, error):
    before = stored(server, account)
    if isinstance(body, str):
        r = call(server, "PUT", "/api/users/me/password",
                 {**auth(account), "Content-Type": "application/json"}, data=body)
    else:
        r = call(server, "PUT", "/api/users/me/password", auth(account), json=body)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert stored(server, account) == before


def test_change_password_for_a_missing_user(server):
    headers = as_user(no_user_id())
    r = call(server, "PUT", "/api/users/me/password", headers, json={"current_password": "a"})
    assert r.json() == {"error": "current_password and new_password are required"}
    r = call(server, "PUT", "/api/users/me/password", headers,
             json={"current_password": "a", "new_password": "b"})
    assert (r.status_code, r.json()) == (404, {"error": "User not found"})


# --- SearchUsers -----------------------------------------------------------------------------

def search(server, headers, q=None):
    params = {} if q is None else {"q": q}
    r = call(server, "GET", "/api/users/search", headers, params=params)
    assert r.status_code == 200
    return r.json()


def contains(result, text):
    return text.lower() in result["name"].lower() or text.lower() in result["email"].lower()


def test_search_without_q_is_empty(server, account):
    assert search(server, auth(account)) == []
    assert search(server, auth(account), "") == []


def test_search_ignores_letter_case_in_name_and_email(server, account):
    joanna = register(server, name="Joanna Quill", email=unique_email("jq"))
    by_mail = register(server, name="Zed", email=unique_email("hannah"))
    results = search(server, auth(account), "ANN")
    ids = [u["id"] for u in results]
    assert joanna["user"]["id"] in ids and by_mail["user"]["id"] in ids
    assert all(contains(u, "ann") for u in results)
    assert all(list(u) == ["id", "name", "email"] for u in results)
    hit = next(u for u in results if u["id"] == joanna["user"]["id"])
    assert hit == {"id": joanna["user"]["id"], "name": "Joanna Quill", "email": joanna["user"]["email"]}
    assert [u["id"] for u in search(server, auth(account), "nna qu")] == [joanna["user"]["id"]]


@pytest.mark.parametrize("q", [".*", "(", "\\", "[", "+", "a|b", "^$", "{2}", "?", "-#/", "é."])
def test_search_matches_text_literally(server, account, q):
    mark = uuid.uuid4().hex[:6]
    target = register(server, name=f"lit {mark} x{q}y", email=unique_email("lit"))
    results = search(server, auth(account), q)
    assert target["user"]["id"] in [u["id"] for u in results]
    assert all(contains(u, q) for u in results), results
    # The literal text with a mark of its own finds exactly that user.
    assert [u["id"] for u in search(server, auth(account), f"{mark} x{q}")] == [target["user"]["id"]]


def test_search_returns_at_most_ten(server, account):
    mark = "lim" + uuid.uuid4().hex[:8]
    for i in range(12):
        register(server, name=f"{mark} {i}", email=unique_email("lim"))
    results = search(server, auth(account), mark.upper())
    assert len(results) == 10
    assert all(mark in u["name"] for u in results)
    assert len({u["id"] for u in results}) == 10


# --- avatars ---------------------------------------------------------------------------------

def test_avatar_upload_replaces_the_previous_one(server, account):
    uid = account["user"]["id"]
    folder = user_dir(server, uid)
    r = upload(server, auth(account), "first.jpg", JPG)
    assert r.status_code == 200
    assert os.listdir(folder) == ["avatar.jpg"]
    # Entries that are not avatar files, or not regular files, are left alone.
    os.makedirs(os.path.join(folder, "files", "inner"))
    os.makedirs(os.path.join(folder, "avatar.d"))
    with open(os.path.join(folder, "files", "avatar.gif"), "wb") as f:
        f.write(b"upload")
    with open(os.path.join(folder, "notes-avatar.txt"), "wb") as f:
        f.write(b"keep")

    r = upload(server, auth(account), "Photo.PNG", PNG)
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["id", "name", "email", "avatar_url", "created_at", "updated_at"]
    assert body["avatar_url"] == f"/api/avatar/{uid}"
    assert "password_hash" not in r.text
    assert sorted(os.listdir(folder)) == ["avatar.d", "avatar.png", "files", "notes-avatar.txt"]
    assert sorted(os.listdir(os.path.join(folder, "files"))) == ["avatar.gif", "inner"]
    with open(os.path.join(folder, "avatar.png"), "rb") as f:
        assert f.read() == PNG
    assert stored(server, account)["avatar_url"] == f"/api/avatar/{uid}"

    mine = call(server, "GET", "/api/users/me/avatar", auth(account))
    public = requests.get(server.url(f"/api/avatar/{uid}"), timeout=30)
    for r in (mine, public):
        assert r.status_code == 200 and r.content == PNG
        assert r.headers["Content-Type"] == "image/png"
    assert public.headers["Cache-Control"] == "public, max-age=3600"
    assert "Cache-Control" not in mine.headers


@pytest.mark.parametrize("filename,stored_as", [
    ("archive.tar.png", "avatar.png"),
    ("dir.v2/Face.GIF", "avatar.gif"),
    ("x.JpEg", "avatar.jpeg"),
    ("a.webp", "avatar.webp"),
])
def test_avatar_extension_is_the_last_one(server, account, filename, stored_as):
    r = upload(server, auth(account), filename)
    assert r.status_code == 200
    assert os.listdir(user_dir(server, account["user"]["id"])) == [stored_as]


@pytest.mark.parametrize("filename", ["picture.bmp", "noext", "image.png/noext", "png", ".png.txt"])
def test_avatar_type_refused(server, account, filename):
    r = upload(server, auth(account), filename)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid image type"})
    assert not os.path.exists(user_dir(server, account["user"]["id"]))


@pytest.mark.parametrize("kw", [
    {"files": {"image": ("a.png", PNG)}},
    {"data": {"file": "a.png"}},
    {"json": {"file": "a.png"}},
], ids=["file in another field", "form field without a file", "json body"])
def test_avatar_without_file(server, account, kw):
    r = call(server, "POST", "/api/users/me/avatar", auth(account), **kw)
    assert (r.status_code, r.json()) == (400, {"error": "No file provided"})


def test_avatar_over_the_body_limit(server, account):
    r = upload(server, auth(account), "big.png", b"x" * (5 * 1024 * 1024))
    assert r.status_code == 413


def test_avatar_folder_cannot_be_made(server, account):
    uid = account["user"]["id"]
    os.makedirs(os.path.join(server.data, "users"), exist_ok=True)
    with open(user_dir(server, uid), "wb") as f:  # a file where the folder belongs
        f.write(b"")
    r = upload(server, auth(account), "a.png")
    assert (r.status_code, r.json()) == (500, {"error": "Failed to create storage directory"})
    assert f"UploadUserAvatar MkdirAll error: mkdir ../data/users/{uid}: not a directory" in server.stderr()


def test_avatar_file_cannot_be_written(server, account):
    uid = account["user"]["id"]
    os.makedirs(os.path.join(user_dir(server, uid), "avatar.png"))
    r = upload(server, auth(account), "a.png")
    assert (r.status_code, r.json()) == (500, {"error": "Failed to save image"})
    # The bytes go to a temporary of their own first; putting it in place is what fails.
    assert (f"UploadUserAvatar SaveFile error: rename ../data/users/{uid}/avatar.png: "
            "is a directory" in server.stderr())
    assert os.listdir(user_dir(server, uid)) == ["avatar.png"]  # the temporary is gone
    assert "avatar_url" not in stored(server, account)


def test_avatar_serving_refusals(server, account):
    uid = account["user"]["id"]
    r = call(server, "GET", "/api/users/me/avatar", auth(account))
    assert (r.status_code, r.json()) == (404, {"error": "Avatar not found"})
    r = requests.get(server.url(f"/api/avatar/{uid}"), timeout=30)
    assert (r.status_code, r.json()) == (404, {"error": "Avatar not found"})
    assert "Cache-Control" not in r.headers

    assert upload(server, auth(account), "a.png").status_code == 200
    for text, status, error in [(uid.upper(), 404, "Avatar not found"), ("xyz", 400, "Invalid user ID"),
                                (uid + "0", 400, "Invalid user ID")]:
        r = requests.get(server.url(f"/api/avatar/{text}"), timeout=30)
        assert (r.status_code, r.json()) == (status, {"error": error})


def test_avatar_serving_order(server, account):
    uid = account["user"]["id"]
    image_candidates(user_dir(server, uid), "avatar")
    r = requests.get(server.url(f"/api/avatar/{uid}"), timeout=30)
    assert r.status_code == 200 and r.content == b"avatar.gif"
    assert r.headers["Content-Type"] == "image/gif"
