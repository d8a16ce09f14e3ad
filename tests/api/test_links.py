"""Symbolic links under the storage root never lead out of it: an avatar, a team
image, a stored file or any folder above them replaced by a link to something
outside data/ is not read, written, renamed over or removed through the link.

Teams and memberships are seeded into the store; callers sign in by token.
"""
import os

import pytest
import requests
from bson import ObjectId

from files_fixtures import Seed, auth, multipart, upload

SECRET = b"outside the storage root"


@pytest.fixture
def seed(server):
    return Seed(server)


@pytest.fixture
def outside(server):
    """A folder beside data/ with a file in it."""
    path = os.path.join(server.root, "outside-" + ObjectId().__str__())
    os.makedirs(path)
    for name in ("secret.png", "avatar.png", "report.pdf", "avatar.gif"):
        with open(os.path.join(path, name), "wb") as f:
            f.write(SECRET)
    return path


def link(server, rel, target):
    """data/<rel> made a link to target, its folders made first."""
    path = os.path.join(server.data, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def contents(folder):
    """The files under folder by their paths below it, with their bytes."""
    out = {}
    for at, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(at, name), "rb") as f:
                out[os.path.relpath(os.path.join(at, name), folder)] = f.read()
    return out


def get(server, path, user=None):
    return requests.get(server.url(path), headers=auth(user) if user else {}, timeout=30)


@pytest.mark.parametrize("place", ["the image", "its owner folder"])
def test_images_behind_links_are_not_served(server, seed, outside, place):
    user, member = ObjectId(), ObjectId()
    team = seed.team({member: 1})
    if place == "the image":
        link(server, f"users/{user}/avatar.png", os.path.join(outside, "secret.png"))
        link(server, f"teams/{team}/avatar.png", os.path.join(outside, "secret.png"))
    else:
        link(server, f"users/{user}", outside)
        link(server, f"teams/{team}", outside)
    for path, who, missing in [("/api/users/me/avatar", user, "Avatar not found"),
                               (f"/api/avatar/{user}", None, "Avatar not found"),
                               (f"/api/teams/{team}/avatar", member, "Image not found"),
                               (f"/api/team-media/{team}/avatar", None, "Image not found")]:
        r = get(server, path, who)
        assert (r.status_code, r.json()) == (404, {"error": missing}), path


@pytest.mark.parametrize("place", ["the stored file", "the upload folder", "the owner folder"])
def test_stored_files_behind_links_are_neither_downloaded_nor_deleted(server, seed, outside, place):
    member = ObjectId()
    team = seed.team({member: 2})
    rel = {"the stored file": f"teams/{team}/files/report.pdf",
           "the upload folder": f"teams/{team}/files",
           "the owner folder": f"teams/{team}"}[place]
    link(server, rel, os.path.join(outside, "report.pdf") if place == "the stored file" else outside)
    if place == "the owner folder":
        os.makedirs(os.path.join(outside, "files"))
        with open(os.path.join(outside, "files", "report.pdf"), "wb") as f:
            f.write(SECRET)
    before = contents(outside)
    rec = server.db.files.insert_one({"team_id": team, "name": "report.pdf", "type": "file",
                                      "size_bytes": len(SECRET),
                                      "storage_url": f"teams/{team}/files/report.pdf"}).inserted_id
    r = get(server, f"/api/files/{rec}/download", member)
    assert (r.status_code, r.json()) == (404, {"error": "File not found on disk"})
    r = requests.delete(server.url(f"/api/files/{rec}"), headers=auth(member), timeout=30)
    assert (r.status_code, r.json()) == (200, {"message": "Deleted"})
    assert contents(outside) == before


@pytest.mark.parametrize("place", ["the upload folder", "the owner folder"])
def test_uploads_are_not_written_through_links(server, http, outside, place):
    user = ObjectId()
    link(server, f"users/{user}/files" if place == "the upload folder" else f"users/{user}", outside)
    before = contents(outside)
    r = upload(server, http, "/api/users/me", user, "new.txt", b"new bytes")
    assert (r.status_code, r.json()) == (500, {"error": "Failed to create storage directory"})
    assert contents(outside) == before
    assert server.db.files.count_documents({"user_id": user}) == 0


def test_an_avatar_replaces_a_link_in_its_place_not_what_it_names(server, outside):
    from helpers import register
    account = register(server)
    uid = account["user"]["id"]
    link(server, f"users/{uid}/avatar.png", os.path.join(outside, "avatar.png"))
    link(server, f"users/{uid}/avatar.gif", os.path.join(outside, "avatar.gif"))
    before = contents(outside)
    headers, body = multipart([("file", "me.png", b"\x89PNG new")])
    headers["Authorization"] = "Bearer " + account["access_token"]
    r = requests.post(server.url("/api/users/me/avatar"), data=body, headers=headers, timeout=30)
    assert r.status_code == 200, r.text
    assert contents(outside) == before
    stored = os.path.join(server.data, "users", uid, "avatar.png")
    assert not os.path.islink(stored) and open(stored, "rb").read() == b"\x89PNG new"
    # The other link is not a regular image of the kind: it stays, and is not followed.
    assert os.path.islink(os.path.join(server.data, "users", uid, "avatar.gif"))

    # An owner folder that is a link outside takes no upload at all.
    other = register(server)
    link(server, f"users/{other['user']['id']}", outside)
    headers["Authorization"] = "Bearer " + other["access_token"]
    r = requests.post(server.url("/api/users/me/avatar"), data=body, headers=headers, timeout=30)
    assert (r.status_code, r.json()) == (500, {"error": "Failed to create storage directory"})
    assert contents(outside) == before


def test_doc_copies_are_not_written_or_removed_through_links(server, seed, outside):
    editor = ObjectId()
    team = seed.team({editor: 4})
    link(server, f"teams/{team}/docs", outside)
    r = requests.post(server.url(f"/api/teams/{team}/docs"), json={"title": "T", "content": "c"},
                      headers=auth(editor), timeout=30)
    assert r.status_code == 201
    doc = r.json()["id"]
    assert f"CreateDoc: mkdir ../data/teams/{team}/docs: " in server.stderr()
    # A copy of that name outside stays where it is when the doc goes.
    with open(os.path.join(outside, f"{doc}.md"), "wb") as f:
        f.write(SECRET)
    before = contents(outside)
    r = requests.delete(server.url(f"/api/docs/{doc}"), headers=auth(editor), timeout=30)
    assert (r.status_code, r.json()) == (200, {"message": "Doc deleted"})
    assert contents(outside) == before
