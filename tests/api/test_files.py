"""File areas of projects, teams and users: listings, folders and uploads.

Teams, projects and memberships are seeded into the store; callers sign in by token.
Stored bytes are read back from the server's storage root on disk.
"""
import os
import secrets
from concurrent.futures import ThreadPoolExecutor

import bson
import pytest
import requests
from bson import ObjectId

from files_fixtures import (ZERO, Seed, auth, folder, listing, multipart,
                            stored_bytes, tree, upload, uploaded)
import tokens


@pytest.fixture
def seed(server):
    return Seed(server)


def me_area():
    return "/api/users/me"


def team_area(team):
    return f"/api/teams/{team}"


def project_area(project):
    return f"/api/projects/{project}"


# --- stored names ------------------------------------------------------------------


def test_stored_names_are_deduplicated_in_the_upload_folder(server, http):
    user = ObjectId()
    base = f"users/{user}/files/"
    # (client file name, name recorded, stored name), in upload order.
    table = [
        ("report.pdf", "report.pdf", "report.pdf"),
        ("report.pdf", "report.pdf", "report (2).pdf"),
        ("report.pdf", "report.pdf", "report (3).pdf"),
        ("archive.tar.gz", "archive.tar.gz", "archive.tar.gz"),
        ("archive.tar.gz", "archive.tar.gz", "archive.tar (2).gz"),
        ("README", "README", "README"),
        ("README", "README", "README (2)"),
        (".env", ".env", ".env"),
        (".env", ".env", " (2).env"),
        # The upload folder and its parent always exist: straight to the counter.
        (".", ".", " (2)."),
        (".", ".", " (3)."),
        ("..", "..", ". (2)."),
        # Only the last path element counts, for the record as for the disk.
        ("../../../etc/passwd", "passwd", "passwd"),
        ("/abs/dir/report.pdf", "report.pdf", "report (4).pdf"),
        ("dir/..", "..", ". (3)."),
        ("a\\..\\b.txt", "a\\..\\b.txt", "a\\..\\b.txt"),
        ("report.final.pdf", "report.final.pdf", "report.final.pdf"),
        ("report.final.pdf", "report.final.pdf", "report.final (2).pdf"),
    ]
    before = tree(server.data)
    made = []
    for i, (client, name, stored) in enumerate(table):
        data = f"upload {i}: {client}\n".encode()
        rec = uploaded(server, http, me_area(), user, client, data)
        assert (rec["name"], rec["storage_url"]) == (name, base + stored), (client, rec)
        assert rec["size_bytes"] == len(data)
        made.append((rec, data))
    for rec, data in made:
        assert stored_bytes(server, rec) == data
    # Nothing outside the user's upload folder, and nothing else in it.
    assert tree(server.data) - before - {"users"} == ({f"users/{user}", f"users/{user}/files"}
                                          | {r["storage_url"] for r, _ in made})


def test_a_name_with_a_nul_byte_is_stored_inside_the_folder(server, http):
    user = ObjectId()
    if server.store.backend == "postgresql":
        # PostgreSQL holds no NUL character in its text: the store refuses the record,
        # the upload is refused as the client's, and it leaves no file.
        before = tree(server.data)
        r = upload(server, http, me_area(), user, "..\x00evil", b"nul")
        assert (r.status_code, r.json()) == (400, {"error": "Text must not contain a NUL character"})
        assert tree(server.data) - before <= {"users", f"users/{user}", f"users/{user}/files"}
        return
    rec = uploaded(server, http, me_area(), user, "..\x00evil", b"nul")
    assert rec["name"] == "..\x00evil"
    assert rec["storage_url"] == f"users/{user}/files/.._evil"
    assert stored_bytes(server, rec) == b"nul"


def test_a_name_too_long_for_the_disk_is_stored_shortened(server, http):
    user = ObjectId()
    base = f"users/{user}/files/"
    long_name = "x" * 3000 + ".txt"
    accented = "\u00e9" * 300 + ".pdf"
    # (client file name, stored name), in upload order: the record keeps the whole name.
    table = [
        (long_name, "x" * 251 + ".txt"),
        (long_name, "x" * 247 + " (2).txt"),
        # Another long name with the same start meets the first one's shortened name.
        ("x" * 4000 + ".txt", "x" * 247 + " (3).txt"),
        (accented, "\u00e9" * 125 + ".pdf"),
        ("a." + "b" * 3000, "a." + "b" * 126),
    ]
    for i, (client, stored) in enumerate(table):
        data = f"long {i}".encode()
        rec = uploaded(server, http, me_area(), user, client, data)
        assert (rec["name"], rec["storage_url"]) == (client, base + stored), i
        assert stored_bytes(server, rec) == data
        r = http.get(server.url(f"/api/files/{rec['id']}/download"), headers=auth(user), timeout=30)
        assert (r.status_code, r.content) == (200, data)
    assert "SaveFile error" not in server.stderr()


def test_team_and_its_projects_share_one_upload_folder(server, http, seed):
    editor = ObjectId()
    team = seed.team({editor: 2})
    project = seed.project(team=team)
    a = uploaded(server, http, project_area(project), editor, "shared.txt", b"from the project")
    b = uploaded(server, http, team_area(team), editor, "shared.txt", b"from the team")
    assert a["storage_url"] == f"teams/{team}/files/shared.txt"
    assert b["storage_url"] == f"teams/{team}/files/shared (2).txt"
    assert (a["project_id"], a["team_id"]) == (str(project), ZERO)
    assert (b["project_id"], b["team_id"]) == (ZERO, str(team))
    assert stored_bytes(server, a) == b"from the project"
    assert stored_bytes(server, b) == b"from the team"


def test_personal_project_uploads_go_to_the_creators_folder(server, http, seed):
    creator, member = ObjectId(), ObjectId()
    project = seed.project(creator=creator, members={member: 2})
    by_member = uploaded(server, http, project_area(project), member, "notes.md", b"member's")
    by_creator = uploaded(server, http, me_area(), creator, "notes.md", b"creator's")
    assert by_member["storage_url"] == f"users/{creator}/files/notes.md"
    assert by_member["created_by"] == str(member)
    assert by_creator["storage_url"] == f"users/{creator}/files/notes (2).md"
    assert not os.path.exists(os.path.join(server.data, "users", str(member)))


def test_concurrent_uploads_of_one_name_are_all_kept(server, seed):
    editor = ObjectId()
    team = seed.team({editor: 4})
    payloads = [secrets.token_bytes(1000 + 997 * i) for i in range(50)]

    def send(data):
        with requests.Session() as s:
            return upload(server, s, team_area(team), editor, "same.bin", data)

    with ThreadPoolExecutor(max_workers=50) as pool:
        answers = list(pool.map(send, payloads))
    assert [a.status_code for a in answers] == [201] * 50
    records = [a.json() for a in answers]
    base = f"teams/{team}/files/"
    assert sorted(r["storage_url"] for r in records) == sorted(
        [base + "same.bin"] + [f"{base}same ({n}).bin" for n in range(2, 51)])
    for rec, data in zip(records, payloads):
        assert rec["name"] == "same.bin"
        assert rec["size_bytes"] == len(data)
        assert stored_bytes(server, rec) == data
    # No temporary or partial files beside them.
    assert len(os.listdir(os.path.join(server.data, "teams", str(team), "files"))) == 50
    assert server.db.files.count_documents({"team_id": team}) == 50


# --- records -------------------------------------------------------------------------


def test_upload_record_layout_in_answer_and_store(server, http, seed):
    editor = ObjectId()
    project = seed.project(team=seed.team({editor: 2}))
    parent = str(ObjectId())
    rec = uploaded(server, http, project_area(project), editor, "plan.txt", b"12345",
                   query=f"?parent_id={parent}")
    assert list(rec) == ["id", "project_id", "team_id", "user_id", "name", "type", "size_bytes",
                         "parent_id", "storage_url", "created_by", "created_at", "updated_at"]
    assert rec["type"] == "file"
    assert rec["parent_id"] == parent
    assert rec["created_at"] == rec["updated_at"]
    stored = server.db.files.find_one({"_id": ObjectId(rec["id"])})
    assert set(stored) == {"_id", "project_id", "name", "type", "size_bytes", "parent_id",
                           "storage_url", "created_by", "created_at", "updated_at"}
    assert isinstance(stored["size_bytes"], bson.int64.Int64)
    assert stored["parent_id"] == ObjectId(parent)
    assert stored["created_by"] == editor


def test_folder_record_layout(server, http):
    user = ObjectId()
    rec = folder(server, http, me_area(), user, "  Spaced  ")
    assert list(rec) == ["id", "project_id", "team_id", "user_id", "name", "type", "size_bytes",
                         "created_by", "created_at", "updated_at"]
    assert (rec["name"], rec["type"], rec["size_bytes"]) == ("  Spaced  ", "folder", 0)
    assert (rec["project_id"], rec["team_id"], rec["user_id"]) == (ZERO, ZERO, str(user))
    stored = server.db.files.find_one({"_id": ObjectId(rec["id"])})
    assert set(stored) == {"_id", "user_id", "name", "type", "size_bytes", "created_by",
                           "created_at", "updated_at", "top_of"}
    assert isinstance(stored["size_bytes"], bson.int64.Int64)
    # At the top level of its area: the area's key, which the answer leaves out.
    assert stored["top_of"] == user
    # Folders have no folder on disk.
    assert not os.path.exists(os.path.join(server.data, "users", str(user)))


@pytest.mark.parametrize("parent, placed", [
    (None, False), ("", False), ("not-an-id", False), ("ABCDEF0123456789abcdef01", True),
], ids=["no parent", "empty", "not an id", "id in mixed case"])
def test_parent_of_a_new_entry_is_set_only_for_an_id(server, http, parent, placed):
    user = ObjectId()
    rec = folder(server, http, me_area(), user, "f", parent=parent)
    assert ("parent_id" in rec) == placed
    if placed:
        assert rec["parent_id"] == parent.lower()
    # The same rule for uploads, with the form's field.
    fields = [] if parent is None else [("parent_id", parent)]
    up = uploaded(server, http, me_area(), user, "f.txt", b"x", fields=fields)
    assert ("parent_id" in up) == placed


def test_upload_parent_from_query_wins_over_the_form(server, http):
    user = ObjectId()
    in_query, in_form = str(ObjectId()), str(ObjectId())
    rec = uploaded(server, http, me_area(), user, "a.txt", b"a", query=f"?parent_id={in_query}",
                   fields=[("parent_id", in_form)])
    assert rec["parent_id"] == in_query
    rec = uploaded(server, http, me_area(), user, "b.txt", b"b", query="?parent_id=",
                   fields=[("parent_id", in_form)])
    assert rec["parent_id"] == in_form


# --- listings ---------------------------------------------------------------------------


def test_listing_levels_and_the_parent_id_rule(server, http, seed):
    viewer, editor = ObjectId(), ObjectId()
    team = seed.team({viewer: 1, editor: 2})
    area = team_area(team)
    assert listing(server, http, area, viewer) == []

    docs = folder(server, http, area, editor, "B docs")
    lower = folder(server, http, area, editor, "a folder")
    for name in ("alpha.txt", "Zeta.txt", "Beta.txt"):
        uploaded(server, http, area, editor, name, name.encode())
    sub = folder(server, http, area, editor, "sub", parent=lower["id"])
    inner = uploaded(server, http, area, editor, "inner.txt", b"i", query=f"?parent_id={lower['id']}")
    deep = uploaded(server, http, area, editor, "deep.txt", b"d", query=f"?parent_id={sub['id']}")

    def names(entries):
        return [(e["type"], e["name"]) for e in entries]

    top = [("folder", "B docs"), ("folder", "a folder"),
           ("file", "Beta.txt"), ("file", "Zeta.txt"), ("file", "alpha.txt")]
    assert names(listing(server, http, area, viewer)) == top
    assert names(listing(server, http, area, viewer, parent="")) == top
    assert names(listing(server, http, area, viewer, parent=lower["id"])) == [
        ("folder", "sub"), ("file", "inner.txt")]
    assert names(listing(server, http, area, viewer, parent=sub["id"].upper())) == [
        ("file", "deep.txt")]
    assert listing(server, http, area, viewer, parent=docs["id"]) == []
    assert listing(server, http, area, viewer, parent=str(ObjectId())) == []
    # Not an id: every entry at every depth.
    everything = listing(server, http, area, viewer, parent="nope")
    assert names(everything) == [
        ("folder", "B docs"), ("folder", "a folder"), ("folder", "sub"),
        ("file", "Beta.txt"), ("file", "Zeta.txt"), ("file", "alpha.txt"),
        ("file", "deep.txt"), ("file", "inner.txt")]
    assert {e["id"] for e in everything} >= {inner["id"], deep["id"]}


def test_listings_keep_to_their_scope(server, http, seed):
    user, editor = ObjectId(), ObjectId()
    team = seed.team({editor: 2, user: 1})
    project = seed.project(team=team)
    uploaded(server, http, me_area(), user, "mine.txt", b"m")
    uploaded(server, http, team_area(team), editor, "team.txt", b"t")
    uploaded(server, http, project_area(project), editor, "project.txt", b"p")
    uploaded(server, http, me_area(), editor, "editors.txt", b"e")
    assert [e["name"] for e in listing(server, http, me_area(), user, parent="x")] == ["mine.txt"]
    assert [e["name"] for e in listing(server, http, team_area(team), user, parent="x")] == [
        "team.txt"]
    assert [e["name"] for e in listing(server, http, project_area(project), user, parent="x")] == [
        "project.txt"]


# --- refusals, in their order -------------------------------------------------------------


def test_refusals_of_the_project_routes(server, http, seed):
    viewer, editor, stranger = ObjectId(), ObjectId(), ObjectId()
    team = seed.team({viewer: 1, editor: 2})
    project = seed.project(team=team)
    area = project_area(project)
    bad_user = tokens.bearer(tokens.access_token("not-an-id"))
    cases = [
        # (method, path, caller headers, json body or multipart file, status, error)
        ("GET", f"{area}/files", bad_user, None, 401, "Invalid user"),
        ("GET", "/api/projects/xyz/files", auth(viewer), None, 400, "Invalid project ID"),
        ("GET", f"{area}/files", auth(stranger), None, 403, "Access denied"),
        ("POST", f"{area}/files/folder", bad_user, {"name": ""}, 401, "Invalid user"),
        ("POST", "/api/projects/xyz/files/folder", auth(stranger), {"name": ""}, 400,
         "Invalid project ID"),
        # The name is checked before access.
        ("POST", f"{area}/files/folder", auth(stranger), {"name": ""}, 400, "Name is required"),
        ("POST", f"{area}/files/folder", auth(stranger), {"parent_id": 5}, 400, "Name is required"),
        ("POST", f"{area}/files/folder", auth(stranger), {"name": "n"}, 403,
         "Insufficient permissions"),
        ("POST", f"{area}/files/folder", auth(viewer), {"name": "n"}, 403,
         "Insufficient permissions"),
        ("POST", f"{area}/files/upload", bad_user, b"x", 401, "Invalid user"),
        ("POST", "/api/projects/xyz/files/upload", auth(editor), b"x", 400, "Invalid project ID"),
        # Access is checked before the file is looked at.
        ("POST", f"{area}/files/upload", auth(viewer), None, 403, "Insufficient permissions"),
        ("POST", f"{area}/files/upload", auth(stranger), b"x", 403, "Insufficient permissions"),
        ("POST", f"{area}/files/upload", auth(editor), None, 400, "No file provided"),
    ]
    check_cases(server, http, cases)
    assert server.db.files.count_documents({"project_id": project}) == 0
    assert not os.path.exists(os.path.join(server.data, "teams", str(team)))
    assert (f"ListFiles getProjectRole error: no document matched (projectID={project} "
            f"userID={stranger})") in server.stderr()


def test_refusals_of_the_team_routes(server, http, seed):
    viewer, editor, stranger = ObjectId(), ObjectId(), ObjectId()
    team = seed.team({viewer: 1, editor: 2})
    area = team_area(team)
    before = server.stderr()
    cases = [
        ("GET", "/api/teams/xyz/files", auth(viewer), None, 400, "Invalid team ID"),
        ("GET", f"{area}/files", auth(stranger), None, 403, "Access denied"),
        ("POST", "/api/teams/xyz/files/folder", auth(editor), {"name": "n"}, 400,
         "Invalid team ID"),
        ("POST", f"{area}/files/folder", auth(stranger), {}, 400, "Name is required"),
        ("POST", f"{area}/files/folder", auth(viewer), {"name": "n"}, 403,
         "Insufficient permissions"),
        ("POST", "/api/teams/xyz/files/upload", auth(editor), b"x", 400, "Invalid team ID"),
        ("POST", f"{area}/files/upload", auth(viewer), b"x", 403, "Insufficient permissions"),
        ("POST", f"{area}/files/upload", auth(editor), None, 400, "No file provided"),
    ]
    check_cases(server, http, cases)
    assert server.db.files.count_documents({"team_id": team}) == 0
    assert not os.path.exists(os.path.join(server.data, "teams", str(team)))
    # The team scope logs no refusal.
    assert server.stderr() == before


def test_refusals_of_the_user_routes(server, http):
    bad_user = tokens.bearer(tokens.access_token("not-an-id"))
    user = ObjectId()
    cases = [
        ("GET", "/api/users/me/files", bad_user, None, 401, "Invalid user"),
        ("POST", "/api/users/me/files/folder", bad_user, {"name": ""}, 401, "Invalid user"),
        ("POST", "/api/users/me/files/folder", auth(user), {"name": ""}, 400, "Name is required"),
        ("POST", "/api/users/me/files/upload", bad_user, None, 401, "Invalid user"),
        ("POST", "/api/users/me/files/upload", auth(user), None, 400, "No file provided"),
    ]
    check_cases(server, http, cases)
    # An upload whose file sits in another field, or a body that is no multipart form.
    headers, body = multipart([("other", "a.txt", b"a")], [("file", "not a file")])
    headers.update(auth(user))
    r = http.post(server.url("/api/users/me/files/upload"), data=body, headers=headers)
    assert (r.status_code, r.json()) == (400, {"error": "No file provided"})
    r = http.post(server.url("/api/users/me/files/upload"), json={"file": "a"}, headers=auth(user))
    assert (r.status_code, r.json()) == (400, {"error": "No file provided"})
    assert server.db.files.count_documents({"user_id": user}) == 0
    assert not os.path.exists(os.path.join(server.data, "users", str(user)))


def check_cases(server, http, cases):
    for method, path, headers, payload, status, error in cases:
        kw = {"headers": dict(headers)}
        if isinstance(payload, dict):
            kw["json"] = payload
        elif isinstance(payload, bytes):
            mp_headers, body = multipart([("file", "a.txt", payload)])
            kw["headers"].update(mp_headers)
            kw["data"] = body
        elif method == "POST" and path.endswith("/upload"):
            mp_headers, body = multipart([], [("note", "no file here")])
            kw["headers"].update(mp_headers)
            kw["data"] = body
        r = http.request(method, server.url(path), timeout=30, **kw)
        assert (r.status_code, r.json()) == (status, {"error": error}), (method, path, payload)


def test_memberships_that_admit_and_refuse(server, http, seed):
    zero_flags, outsider_editor = ObjectId(), ObjectId()
    team = seed.team({zero_flags: 0})
    project = seed.project(team=team, members={outsider_editor: 2})
    # Flags 0 still pass the membership check of listings, not the editor check.
    assert listing(server, http, team_area(team), zero_flags) == []
    assert listing(server, http, project_area(project), zero_flags) == []
    r = upload(server, http, team_area(team), zero_flags, "z.txt", b"z")
    assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    # A project row without a team membership opens the project, not the team.
    uploaded(server, http, project_area(project), outsider_editor, "p.txt", b"p")
    r = http.get(server.url(f"{team_area(team)}/files"), headers=auth(outsider_editor))
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
    # Another user's personal project refuses like a missing one.
    personal = seed.project(creator=ObjectId())
    r = http.get(server.url(f"{project_area(personal)}/files"), headers=auth(zero_flags))
    assert (r.status_code, r.json()) == (403, {"error": "Access denied"})


# --- failures of the disk and the store ---------------------------------------------------------


def test_an_owner_folder_that_cannot_be_made(server, http, seed):
    editor = ObjectId()
    team = seed.team({editor: 2})
    os.makedirs(os.path.join(server.data, "teams"), exist_ok=True)
    with open(os.path.join(server.data, "teams", str(team)), "w") as f:
        f.write("a file where the team folder belongs")
    r = upload(server, http, team_area(team), editor, "a.txt", b"a")
    assert (r.status_code, r.json()) == (500, {"error": "Failed to create storage directory"})
    assert (f"UploadTeamFile MkdirAll error: mkdir ../data/teams/{team}: not a directory "
            f"(base=../data/teams/{team}/files)") in server.stderr()
    assert server.db.files.count_documents({"team_id": team}) == 0


def test_a_project_that_cannot_be_resolved(server, http, seed):
    # A project row of a project that is gone: access passes, the owner folder cannot
    # be found.
    editor, project = ObjectId(), ObjectId()
    seed.project_member(project, editor, 2)
    r = upload(server, http, project_area(project), editor, "a.txt", b"a")
    assert (r.status_code, r.json()) == (500, {"error": "Failed to resolve storage path"})
    assert f"UploadFile storageBase error: no document matched (projectID={project})" in (
        server.stderr())
    assert server.db.files.count_documents({"project_id": project}) == 0


def test_a_listing_whose_find_fails(server, http):
    # The user scope makes no role lookup: the find is the first store call, and a
    # stopped store ends it at the request's deadline.
    user = ObjectId()
    uploaded(server, http, me_area(), user, "a.txt", b"a")
    server.store.pause()
    try:
        r = http.get(server.url("/api/users/me/files"), headers=auth(user), timeout=60)
    finally:
        server.store.resume()
    assert (r.status_code, r.json()) == (503, {"error": "Failed to fetch files"})
    assert r.headers["Retry-After"] == "1"
    assert len(listing(server, http, me_area(), user)) == 1


def test_a_listing_answers_the_records_read_before_one_that_does_not_decode(server, http, seed):
    viewer = ObjectId()
    team = seed.team({viewer: 1})
    # Stored as the server stores an entry of the top level, with its area key.
    for name in ("a.txt", "b.txt"):
        server.db.files.insert_one({"team_id": team, "name": name, "type": "file",
                                    "size_bytes": bson.int64.Int64(1), "created_by": viewer,
                                    "top_of": team})
    server.db.files.insert_one({"team_id": team, "name": "c.txt", "type": "file",
                                "size_bytes": "not a number", "created_by": viewer,
                                "top_of": team})
    assert [e["name"] for e in listing(server, http, team_area(team), viewer)] == ["a.txt", "b.txt"]


def test_start_up_indexes_the_levels_of_each_scope(server):
    info = server.db.files.index_information()
    keys = {name: [k for k, _ in spec["key"]] for name, spec in info.items()}
    assert keys["project_id_parent_id"] == ["project_id", "parent_id"]
    assert keys["team_id_parent_id"] == ["team_id", "parent_id"]
    assert keys["user_id_parent_id"] == ["user_id", "parent_id"]
    assert keys["parent_id"] == ["parent_id"]
    assert not any(spec.get("unique") for spec in info.values())
