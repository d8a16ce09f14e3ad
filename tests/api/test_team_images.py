"""Team avatars and banners: uploads, the member routes and the public route, and image
replacement while others read."""
import os
import threading
import time

import pytest
import requests
from bson import ObjectId

from helpers import image_candidates
from teams_fixtures import TEAM_DETAIL_KEYS, as_user, call, create_team, seed_member, user

PNG = b"\x89PNG\r\n\x1a\n" + b"png-bytes"
GIF = b"GIF89a" + b"gif-bytes"


@pytest.fixture(scope="module")
def owner(server):
    return user(server, "Image Owner")


@pytest.fixture
def team(server, owner):
    return create_team(server, owner, name="Pictures")


def upload(server, who, tid, kind, filename, data=PNG, field="file"):
    return call(server, "POST", f"/api/teams/{tid}/{kind}", who.headers, files={field: (filename, data)})


def folder(server, tid):
    return os.path.join(server.data, "teams", tid)


def public(server, tid, kind):
    return requests.get(server.url(f"/api/team-media/{tid}/{kind}"), timeout=30)


@pytest.mark.parametrize("kind", ["avatar", "banner"])
def test_upload_answers_the_detail_and_stores_the_image(server, owner, team, kind):
    tid = team["id"]
    r = upload(server, owner, tid, kind, "logo.PNG")
    assert r.status_code == 200  # not 201
    body = r.json()
    assert list(body) == TEAM_DETAIL_KEYS
    url = f"/api/team-media/{tid}/{kind}"
    other = "banner" if kind == "avatar" else "avatar"
    assert (body[f"{kind}_url"], body[f"{other}_url"]) == (url, "")
    assert (body["member_count"], body["role_flags"], body["role_name"], body["name"]) == (1, 8, "Owner",
                                                                                        "Pictures")
    assert os.listdir(folder(server, tid)) == [f"{kind}.png"]
    doc = server.db.teams.find_one({"_id": ObjectId(tid)})
    assert doc[f"{kind}_url"] == url and f"{other}_url" not in doc
    assert doc["updated_at"] > doc["created_at"]

    mine = call(server, "GET", f"/api/teams/{tid}/{kind}", owner.headers)
    open_ = public(server, tid, kind)
    for r in (mine, open_):
        assert r.status_code == 200 and r.content == PNG
        assert r.headers["Content-Type"] == "image/png"
    assert open_.headers["Cache-Control"] == "public, max-age=3600"
    assert "Cache-Control" not in mine.headers
    # The team record shows the URL, the detail too.
    detail = call(server, "GET", f"/api/teams/{tid}", owner.headers).json()
    assert detail[f"{kind}_url"] == url
    assert call(server, "GET", "/api/teams", owner.headers).json()[0].get("avatar_url") is None


def test_replacement_leaves_one_image_of_the_kind_and_the_same_url(server, owner, team):
    tid = team["id"]
    assert upload(server, owner, tid, "banner", "a.png", PNG).status_code == 200
    assert upload(server, owner, tid, "avatar", "face.webp", b"webp").status_code == 200
    d = folder(server, tid)
    os.makedirs(os.path.join(d, "docs"))
    os.makedirs(os.path.join(d, "banner.d"))  # not a regular file: left alone
    r = upload(server, owner, tid, "banner", "b.gif", GIF)
    assert r.status_code == 200 and r.json()["banner_url"] == f"/api/team-media/{tid}/banner"
    assert sorted(os.listdir(d)) == ["avatar.webp", "banner.d", "banner.gif", "docs"]
    assert public(server, tid, "banner").content == GIF
    assert public(server, tid, "avatar").content == b"webp"


def test_member_roles_on_images(server, owner, team):
    tid = team["id"]
    assert upload(server, owner, tid, "avatar", "a.png").status_code == 200
    for flags in (1, 2):
        member = user(server)
        seed_member(server, tid, member.id, flags)
        r = upload(server, member, tid, "avatar", "b.gif", GIF)
        assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
        r = call(server, "GET", f"/api/teams/{tid}/avatar", member.headers)
        assert r.status_code == 200 and r.content == PNG
    admin = user(server)
    seed_member(server, tid, admin.id, 4)
    r = upload(server, admin, tid, "avatar", "c.gif", GIF)
    assert r.status_code == 200 and (r.json()["role_flags"], r.json()["member_count"]) == (4, 4)
    stranger = user(server)
    r = call(server, "GET", f"/api/teams/{tid}/avatar", stranger.headers)
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
    # Anyone may read it publicly.
    assert public(server, tid, "avatar").content == GIF


@pytest.mark.parametrize("filename", ["logo", "logo.bmp", "png", "a.png.txt"])
def test_upload_type_refused(server, owner, team, filename):
    r = upload(server, owner, team["id"], "avatar", filename)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid image type"})
    assert not os.path.exists(folder(server, team["id"]))


@pytest.mark.parametrize("kw", [
    {"files": {"image": ("a.png", PNG)}},
    {"data": {"file": "a.png"}},
    {"json": {"file": "a.png"}},
], ids=["file in another field", "form field without a file", "json body"])
def test_upload_without_file(server, owner, team, kw):
    r = call(server, "POST", f"/api/teams/{team['id']}/banner", owner.headers, **kw)
    assert (r.status_code, r.json()) == (400, {"error": "No file provided"})


def test_upload_order_of_refusals(server, owner, team):
    stranger = user(server)
    # The role check comes before the file checks.
    r = call(server, "POST", f"/api/teams/{team['id']}/avatar", stranger.headers, json={})
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = upload(server, stranger, team["id"], "avatar", "x.bmp")
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    r = upload(server, owner, "nope", "avatar", "x.png")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid team ID"})


def test_upload_folder_cannot_be_made(server, owner, team):
    tid = team["id"]
    os.makedirs(os.path.join(server.data, "teams"), exist_ok=True)
    with open(folder(server, tid), "wb") as f:  # a file where the folder belongs
        f.write(b"")
    r = upload(server, owner, tid, "avatar", "a.png")
    assert (r.status_code, r.json()) == (500, {"error": "Failed to create storage directory"})
    assert f"uploadTeamImage MkdirAll error: mkdir ../data/teams/{tid}: not a directory" in server.stderr()
    assert "avatar_url" not in server.db.teams.find_one({"_id": ObjectId(tid)})


def test_upload_that_cannot_be_saved_keeps_the_old_image(server, owner, team):
    tid = team["id"]
    assert upload(server, owner, tid, "avatar", "a.gif", GIF).status_code == 200
    os.makedirs(os.path.join(folder(server, tid), "avatar.png"))  # a folder in the new name's place
    r = upload(server, owner, tid, "avatar", "b.png", PNG)
    assert (r.status_code, r.json()) == (500, {"error": "Failed to save image"})
    line = [ln for ln in server.stderr().splitlines() if "uploadTeamImage SaveFile error: " in ln][-1]
    assert line.endswith(f" ../data/teams/{tid}/avatar.png: is a directory"), line
    assert sorted(os.listdir(folder(server, tid))) == ["avatar.gif", "avatar.png"]  # no temporary left
    assert public(server, tid, "avatar").content == GIF


def test_serving_refusals(server, owner, team):
    tid = team["id"]
    for path, headers in [(f"/api/teams/{tid}/avatar", owner.headers), (f"/api/team-media/{tid}/avatar", None)]:
        r = call(server, "GET", path, headers)
        assert (r.status_code, r.json()) == (404, {"error": "Image not found"})
        assert "Cache-Control" not in r.headers
    assert call(server, "GET", f"/api/teams/{tid}", owner.headers).json()["avatar_url"] == ""

    assert upload(server, owner, tid, "avatar", "a.png").status_code == 200
    for text, kind, status, error in [
        (tid.upper(), "avatar", 404, "Image not found"),  # the folder is named as written
        (tid[:23], "avatar", 400, "Invalid team ID"),
        (tid, "logo", 400, "Invalid image type"),
        (tid, "Avatar", 400, "Invalid image type"),
        (tid[:23], "logo", 400, "Invalid team ID"),
    ]:
        r = requests.get(server.url(f"/api/team-media/{text}/{kind}"), timeout=30)
        assert (r.status_code, r.json()) == (status, {"error": error})
    r = call(server, "GET", f"/api/teams/{tid}/banner", owner.headers)
    assert (r.status_code, r.json()) == (404, {"error": "Image not found"})


def test_serving_order_of_extensions(server, owner, team):
    tid = team["id"]
    image_candidates(folder(server, tid), "banner")
    for r in (public(server, tid, "banner"), call(server, "GET", f"/api/teams/{tid}/banner", owner.headers)):
        assert r.status_code == 200 and r.content == b"banner.gif"
        assert r.headers["Content-Type"] == "image/gif"


# --- replacement while others read ------------------------------------------------------------

# Images of different sizes and extensions, so a partial or mixed body shows.
VERSIONS = [("v.png", b"\x89PNG" + b"P" * 200_000), ("v.gif", b"GIF89a" + b"G" * 150_000),
            ("v.jpg", b"\xff\xd8" + b"J" * 300_000), ("v.webp", b"RIFF" + b"W" * 100_000)]


def hammer(upload_once, read_once, rounds=24, readers=4):
    """Uploads the versions in turn while readers read; returns the read answers' faults."""
    faults, done, reads = [], threading.Event(), [0]
    allowed = {data for _, data in VERSIONS}

    def reader():
        with requests.Session() as s:
            while not done.is_set():
                r = read_once(s)
                reads[0] += 1
                if r.status_code != 200 or r.content not in allowed:
                    faults.append((r.status_code, len(r.content)))

    threads = [threading.Thread(target=reader) for _ in range(readers)]
    for t in threads:
        t.start()
    try:
        for i in range(rounds):
            name, data = VERSIONS[i % len(VERSIONS)]
            r = upload_once(name, data)
            assert r.status_code == 200, r.text
            time.sleep(0.01)
    finally:
        done.set()
        for t in threads:
            t.join(30)
    assert reads[0] > rounds
    return faults


def test_team_image_replacement_is_never_seen_half_done(server, owner, team):
    tid = team["id"]
    first_name, first = VERSIONS[-1]
    assert upload(server, owner, tid, "avatar", first_name, first).status_code == 200
    faults = hammer(lambda name, data: upload(server, owner, tid, "avatar", name, data),
                    lambda s: s.get(server.url(f"/api/team-media/{tid}/avatar"), timeout=30))
    assert faults == []
    assert os.listdir(folder(server, tid)) == ["avatar.webp"]


def test_user_avatar_replacement_is_never_seen_half_done(server):
    me = user(server)
    url = server.url(f"/api/avatar/{me.id}")

    def put(name, data):
        return call(server, "POST", "/api/users/me/avatar", me.headers, files={"file": (name, data)})

    first_name, first = VERSIONS[-1]
    assert put(first_name, first).status_code == 200
    assert hammer(put, lambda s: s.get(url, timeout=30)) == []
    assert os.listdir(os.path.join(server.data, "users", me.id)) == ["avatar.webp"]


def test_concurrent_uploads_leave_exactly_one_image(server, owner, team):
    tid = team["id"]
    answers = []

    def send(i):
        name, data = VERSIONS[i % len(VERSIONS)]
        answers.append(upload(server, owner, tid, "banner", name, data).status_code)

    for _ in range(3):
        threads = [threading.Thread(target=send, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        names = os.listdir(folder(server, tid))
        assert len(names) == 1 and names[0].startswith("banner."), names
        with open(os.path.join(folder(server, tid), names[0]), "rb") as f:
            assert (names[0][len("banner"):], f.read()) in [(n[1:], d) for n, d in VERSIONS]
    assert answers == [200] * 24
    assert public(server, tid, "banner").status_code == 200


def test_unparsable_caller_on_image_routes(server, team):
    for method in ("GET", "POST"):
        r = call(server, method, f"/api/teams/{team['id']}/avatar", as_user("nope"))
        assert (r.status_code, r.json()) == (401, {"error": "Invalid user"})
