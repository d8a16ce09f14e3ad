"""A storage folder on a read-only file system: start-up says so and still serves,
and every write that fails there is answered as before and logged with the path it
could not write and the system's reason."""
import os
import tempfile
import uuid

import pytest
import requests
from bson import ObjectId

from servers import Server, server_env
from files_fixtures import SEEDED_AT, Seed, auth, multipart

READ_ONLY = "read-only file system"


@pytest.fixture(scope="module")
def ro(store, workdir):
    """A server whose ../data is bound read-only, with a team (its folders made
    beforehand from outside, where data/ stays writable), a team project, a personal
    project and their owner."""
    db_name = "t_ro_" + uuid.uuid4().hex[:8]
    srv = Server(tempfile.mkdtemp(prefix="ro-", dir=workdir), server_env(store.uri, db_name),
                 read_only_data=True)
    srv.db = store.client[db_name]
    seed = Seed(srv)
    owner = ObjectId()
    # An account of the owner: an avatar is only stored for one.
    srv.db.users.insert_one({"_id": owner, "name": "Owner", "email": f"{owner}@example.com",
                             "password_hash": "", "created_at": SEEDED_AT, "updated_at": SEEDED_AT})
    team = seed.team({owner: 8})
    srv.ids = {"owner": owner, "team": team, "team_project": seed.project(team=team),
               "personal_project": seed.project(creator=owner)}
    os.makedirs(os.path.join(srv.data, "teams", str(team), "files"))
    os.makedirs(os.path.join(srv.data, "teams", str(team), "docs"))
    yield srv
    srv.stop()
    problem = srv.stop_problem()
    assert not problem, problem


def test_start_up_names_the_folder_and_serves(ro):
    err = ro.stderr()
    assert ("The storage folder ../data is not writable (open ../data/.write-check.XXXXXX: "
            f"{READ_ONLY}): uploads, images and doc copies will fail") in err
    assert err.index("not writable") < err.index("Server starting on port")
    assert requests.get(ro.url("/api/health"), timeout=10).status_code == 200


def test_a_writable_folder_gets_no_warning_and_keeps_no_probe(launch):
    srv = launch()
    assert "not writable" not in srv.stderr()
    assert os.listdir(srv.data) == []


def post_file(srv, path, filename="report.txt"):
    headers, body = multipart([("file", filename, b"bytes")])
    headers.update(auth(srv.ids["owner"]))
    return requests.post(srv.url(path), data=body, headers=headers, timeout=30)


def new_doc(srv):
    return requests.post(srv.url(f"/api/teams/{srv.ids['team']}/docs"),
                         json={"title": "T", "content": "c"},
                         headers=auth(srv.ids["owner"]), timeout=30)


def seeded_doc(srv):
    doc = srv.db.docs.insert_one({"team_id": srv.ids["team"], "title": "T", "content": "c",
                                  "created_by": srv.ids["owner"], "created_at": SEEDED_AT,
                                  "updated_at": SEEDED_AT}).inserted_id
    with open(os.path.join(srv.data, "teams", str(srv.ids["team"]), "docs", f"{doc}.md"), "w") as f:
        f.write("# T\n\nc")
    return doc


def update_doc(srv):
    doc = seeded_doc(srv)
    return requests.put(srv.url(f"/api/docs/{doc}"), json={"title": "New"},
                        headers=auth(srv.ids["owner"]), timeout=30)


def delete_doc(srv):
    doc = seeded_doc(srv)
    return requests.delete(srv.url(f"/api/docs/{doc}"), headers=auth(srv.ids["owner"]),
                           timeout=30)


def delete_file(srv):
    team = srv.ids["team"]
    url = f"teams/{team}/files/kept.txt"
    with open(os.path.join(srv.data, *url.split("/")), "wb") as f:
        f.write(b"kept")
    rec = srv.db.files.insert_one({"team_id": team, "name": "kept.txt", "type": "file",
                                   "size_bytes": 4, "storage_url": url,
                                   "created_by": srv.ids["owner"], "created_at": SEEDED_AT,
                                   "updated_at": SEEDED_AT}).inserted_id
    return requests.delete(srv.url(f"/api/files/{rec}"), headers=auth(srv.ids["owner"]),
                           timeout=30)


# (what is written, the request, its answer, the log line's start with {ids} filled in)
WRITES = [
    pytest.param(lambda s: post_file(s, f"/api/projects/{s.ids['team_project']}/files/upload"),
                 500, {"error": "Failed to save file"},
                 "UploadFile SaveFile error: open ../data/teams/{team}/files/report.txt: ",
                 id="team project upload"),
    pytest.param(lambda s: post_file(s, f"/api/projects/{s.ids['personal_project']}/files/upload"),
                 500, {"error": "Failed to create storage directory"},
                 "UploadFile MkdirAll error: mkdir ../data/users: ", id="personal project upload"),
    pytest.param(lambda s: post_file(s, f"/api/teams/{s.ids['team']}/files/upload"),
                 500, {"error": "Failed to save file"},
                 "UploadTeamFile SaveFile error: open ../data/teams/{team}/files/report.txt: ",
                 id="team upload"),
    pytest.param(lambda s: post_file(s, "/api/users/me/files/upload"),
                 500, {"error": "Failed to create storage directory"},
                 "UploadUserFile MkdirAll error: mkdir ../data/users: ", id="personal upload"),
    pytest.param(lambda s: post_file(s, "/api/users/me/avatar", "face.png"),
                 500, {"error": "Failed to create storage directory"},
                 "UploadUserAvatar MkdirAll error: mkdir ../data/users: ", id="user avatar"),
    pytest.param(lambda s: post_file(s, f"/api/teams/{s.ids['team']}/banner", "wide.png"),
                 500, {"error": "Failed to save image"},
                 "uploadTeamImage SaveFile error: open ../data/teams/{team}/.banner.png.XXXXXX: ",
                 id="team banner"),
    pytest.param(new_doc, 201, None, "CreateDoc: write file: open ../data/teams/{team}/docs/.",
                 id="doc copy on create"),
    pytest.param(update_doc, 200, None, "UpdateDoc: write file: open ../data/teams/{team}/docs/.",
                 id="doc copy on update"),
    pytest.param(delete_doc, 200, {"message": "Doc deleted"},
                 "DeleteDoc: remove file ../data/teams/{team}/docs/", id="doc copy on delete"),
    pytest.param(delete_file, 200, {"message": "Deleted"},
                 "DeleteFile Remove error: remove ../data/teams/{team}/files/kept.txt: ",
                 id="stored file on delete"),
]


@pytest.mark.parametrize("send,status,answer,logged", WRITES)
def test_failed_write_is_answered_and_logged_with_path_and_reason(ro, send, status, answer,
                                                                  logged):
    r = send(ro)
    assert r.status_code == status, r.text
    if answer is not None:
        assert r.json() == answer
    start = logged.format(**ro.ids)
    lines = [ln for ln in ro.stderr().splitlines() if start in ln]
    assert lines, ro.stderr()
    assert f": {READ_ONLY}" in lines[-1], lines[-1]
