"""Team docs: list, create, read, update, delete, and the Markdown copy on disk.

Teams and memberships are seeded in the store (content_fixtures); the copies are
read from the server's storage root byte for byte.
"""
import os
import threading

import pytest
import requests
from bson import ObjectId

import content_fixtures as cf
from content_fixtures import ADMIN, EDITOR, OWNER, PAST, VIEWER, auth

DOC_KEYS = ["id", "team_id", "title", "content", "created_by", "created_at", "updated_at"]


def docs_folder(server, team_id):
    return os.path.join(server.data, "teams", str(team_id), "docs")


def copy_path(server, team_id, doc_id):
    return os.path.join(docs_folder(server, team_id), f"{doc_id}.md")


def read_copy(server, team_id, doc_id):
    with open(copy_path(server, team_id, doc_id), "rb") as f:
        return f.read()


def create(server, http, team_id, user, body):
    return http.post(server.url(f"/api/teams/{team_id}/docs"), json=body, headers=auth(user))


def seed_doc(server, team_id, title="Old", content="old body", when=PAST):
    return server.db.docs.insert_one({
        "team_id": team_id, "title": title, "content": content, "created_by": ObjectId(),
        "created_at": when, "updated_at": when}).inserted_id


@pytest.mark.parametrize("title,content,copy", [
    ("Plan", "a\nb", b"# Plan\n\na\nb"),
    ("Empty body", "", b"# Empty body\n\n"),
    ("Notes {} %s %v", "ends with a newline\n", b"# Notes {} %s %v\n\nends with a newline\n"),
    ("Gr\u00fc\u00dfe \u2713", "caf\u00e9\r\n\ttab", "# Gr\u00fc\u00dfe \u2713\n\ncaf\u00e9\r\n\ttab".encode()),
], ids=["two lines", "empty content", "format marks", "beyond ascii"])
def test_create_answers_the_doc_and_writes_its_copy(server, http, title, content, copy):
    team_id, users = cf.team(server, ed=EDITOR)
    # The path id in upper case names the same team; folders use lower case.
    r = create(server, http, str(team_id).upper(), users["ed"], {"title": title, "content": content})
    assert r.status_code == 201, r.text
    doc = r.json()
    assert list(doc) == DOC_KEYS
    assert doc["team_id"] == str(team_id) and doc["created_by"] == str(users["ed"])
    assert (doc["title"], doc["content"]) == (title, content)
    assert doc["created_at"] == doc["updated_at"]

    stored = server.db.docs.find_one({"_id": ObjectId(doc["id"])})
    assert (stored["team_id"], stored["title"], stored["content"]) == (team_id, title, content)
    assert read_copy(server, team_id, doc["id"]) == copy
    assert cf.mode(copy_path(server, team_id, doc["id"])) == 0o644
    assert cf.mode(docs_folder(server, team_id)) == 0o755
    assert cf.mode(os.path.join(server.data, "teams", str(team_id))) == 0o755
    # Only the copy itself is left in the folder.
    assert os.listdir(docs_folder(server, team_id)) == [f"{doc['id']}.md"]


def test_create_checks_in_order_and_writes_nothing_on_refusal(server, http):
    team_id, users = cf.team(server, viewer=VIEWER, ed=EDITOR)
    stranger = ObjectId()
    url = server.url(f"/api/teams/{team_id}/docs")
    cases = [
        # Not a member, and no title: the title is checked first.
        (stranger, url, {"content": "x"}, 400, "Title is required"),
        (stranger, url, {"title": "", "content": "x"}, 400, "Title is required"),
        (users["ed"], url, "{not json", 400, "Title is required"),
        (users["ed"], url, {"title": 5}, 400, "Title is required"),
        (stranger, url, {"title": "T"}, 403, "Insufficient permissions"),
        (users["viewer"], url, {"title": "T"}, 403, "Insufficient permissions"),
        (users["ed"], server.url("/api/teams/not-an-id/docs"), {"title": "T"}, 400,
         "Invalid team ID"),
        ("not-an-id", url, {"title": "T"}, 401, "Invalid user"),
    ]
    for user, target, body, status, error in cases:
        if isinstance(body, str):
            r = http.post(target, data=body, headers={**auth(user),
                                                      "Content-Type": "application/json"})
        else:
            r = http.post(target, json=body, headers=auth(user))
        assert (r.status_code, r.json()) == (status, {"error": error}), (user, body)
    assert server.db.docs.count_documents({"team_id": team_id}) == 0
    assert not os.path.exists(os.path.join(server.data, "teams", str(team_id)))


def test_list_leaves_out_content_newest_first(server, http):
    team_id, users = cf.team(server, viewer=VIEWER, nobody=0, ed=EDITOR)
    other_team, _ = cf.team(server)
    seed_doc(server, other_team, "Elsewhere")
    old = seed_doc(server, team_id, "Old", "old body", PAST.replace(year=2023))
    mid = seed_doc(server, team_id, "Mid", "mid body", PAST)
    new = seed_doc(server, team_id, "New", "new body", PAST.replace(year=2025))

    def listing(user):
        r = http.get(server.url(f"/api/teams/{team_id}/docs"), headers=auth(user))
        assert r.status_code == 200, r.text
        return r.json()

    got = listing(users["viewer"])
    assert [d["id"] for d in got] == [str(new), str(mid), str(old)]
    assert all(list(d) == DOC_KEYS and d["content"] == "" for d in got)
    assert got[2]["title"] == "Old" and got[2]["updated_at"] == "2023-01-02T03:04:05Z"
    # Flags 0 still make a member.
    assert [d["id"] for d in listing(users["nobody"])] == [str(new), str(mid), str(old)]

    # Updating the oldest doc moves it to the top.
    r = http.put(server.url(f"/api/docs/{old}"), json={"content": "changed"},
                 headers=auth(users["ed"]))
    assert r.status_code == 200, r.text
    assert [d["id"] for d in listing(users["viewer"])] == [str(old), str(new), str(mid)]

    empty_team, members = cf.team(server, me=VIEWER)
    assert listing_of(server, http, empty_team, members["me"]) == (200, [])


def listing_of(server, http, team_id, user):
    r = http.get(server.url(f"/api/teams/{team_id}/docs"), headers=auth(user))
    return r.status_code, r.json()


def test_list_refusals(server, http):
    team_id, _ = cf.team(server)
    seed_doc(server, team_id)
    assert listing_of(server, http, team_id, ObjectId()) == (403, {"error": "Access denied"})
    assert listing_of(server, http, "123", ObjectId()) == (400, {"error": "Invalid team ID"})
    assert listing_of(server, http, team_id, "nope") == (401, {"error": "Invalid user"})


def test_get_answers_the_whole_doc_to_members(server, http):
    team_id, users = cf.team(server, viewer=VIEWER)
    doc_id = seed_doc(server, team_id, "Spec", "the body")
    r = http.get(server.url(f"/api/docs/{doc_id}"), headers=auth(users["viewer"]))
    assert r.status_code == 200, r.text
    doc = r.json()
    assert list(doc) == DOC_KEYS
    assert (doc["id"], doc["title"], doc["content"]) == (str(doc_id), "Spec", "the body")

    cases = [
        (ObjectId(), doc_id, 403, "Access denied"),
        # Not found comes before the access check.
        (ObjectId(), ObjectId(), 404, "Doc not found"),
        (users["viewer"], "zz" * 12, 400, "Invalid doc ID"),
        ("", doc_id, 401, "Invalid user"),
    ]
    for user, target, status, error in cases:
        r = http.get(server.url(f"/api/docs/{target}"), headers=auth(user))
        assert (r.status_code, r.json()) == (status, {"error": error}), (user, target)


@pytest.mark.parametrize("body,title,content", [
    ({"content": "new body"}, "Old", "new body"),
    ({"title": "New title"}, "New title", "old body"),
    ({"title": "Both", "content": "both"}, "Both", "both"),
    # Empty texts never clear a field.
    ({"title": "", "content": ""}, "Old", "old body"),
    ({}, "Old", "old body"),
    # Keys the doc does not change are ignored, whatever their type.
    ({"team_id": 7, "created_by": [], "content": "kept apart"}, "Old", "kept apart"),
    # An unreadable body counts as an empty one.
    ("{not json", "Old", "old body"),
    ("", "Old", "old body"),
], ids=["content", "title", "both", "empty texts", "empty object", "foreign keys",
        "malformed json", "empty body"])
def test_update_sets_given_texts_and_rewrites_the_copy(server, http, body, title, content):
    team_id, users = cf.team(server, ed=EDITOR)
    doc_id = seed_doc(server, team_id)
    os.makedirs(docs_folder(server, team_id), exist_ok=True)
    with open(copy_path(server, team_id, doc_id), "wb") as f:
        f.write(b"stale copy that is longer than the new one, to catch a missing truncation" * 9)

    headers = auth(users["ed"])
    if isinstance(body, str):
        r = http.put(server.url(f"/api/docs/{doc_id}"), data=body,
                     headers={**headers, "Content-Type": "application/json"})
    else:
        r = http.put(server.url(f"/api/docs/{doc_id}"), json=body, headers=headers)
    assert r.status_code == 200, r.text
    doc = r.json()
    assert (doc["title"], doc["content"], doc["team_id"]) == (title, content, str(team_id))
    assert cf.later_than(doc["updated_at"], PAST)
    assert doc["created_at"] == "2024-01-02T03:04:05Z"
    stored = server.db.docs.find_one({"_id": doc_id})
    assert (stored["title"], stored["content"], stored["team_id"]) == (title, content, team_id)
    assert read_copy(server, team_id, doc_id) == f"# {title}\n\n{content}".encode()
    assert cf.mode(copy_path(server, team_id, doc_id)) == 0o644


def test_update_refusals_change_nothing(server, http):
    team_id, users = cf.team(server, viewer=VIEWER)
    doc_id = seed_doc(server, team_id)
    cases = [
        (users["viewer"], doc_id, 403, "Insufficient permissions"),
        (ObjectId(), doc_id, 403, "Insufficient permissions"),
        (ObjectId(), ObjectId(), 404, "Doc not found"),
        (users["viewer"], "x", 400, "Invalid doc ID"),
        ("x", doc_id, 401, "Invalid user"),
    ]
    for user, target, status, error in cases:
        r = http.put(server.url(f"/api/docs/{target}"), json={"title": "Hacked", "content": "x"},
                     headers=auth(user))
        assert (r.status_code, r.json()) == (status, {"error": error}), (user, target)
    stored = server.db.docs.find_one({"_id": doc_id})
    assert (stored["title"], stored["updated_at"]) == ("Old", PAST.replace(tzinfo=None))
    assert not os.path.exists(copy_path(server, team_id, doc_id))


def test_delete_needs_admin_and_removes_record_and_copy(server, http):
    team_id, users = cf.team(server, ed=EDITOR, admin=ADMIN, owner=OWNER)
    for deleter in ("admin", "owner"):
        r = create(server, http, team_id, users["ed"], {"title": "T", "content": "c"})
        doc_id = r.json()["id"]
        assert os.path.exists(copy_path(server, team_id, doc_id))

        r = http.delete(server.url(f"/api/docs/{doc_id}"), headers=auth(users["ed"]))
        assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
        assert server.db.docs.count_documents({"_id": ObjectId(doc_id)}) == 1
        assert os.path.exists(copy_path(server, team_id, doc_id))

        r = http.delete(server.url(f"/api/docs/{doc_id}"), headers=auth(users[deleter]))
        assert (r.status_code, r.json()) == (200, {"message": "Doc deleted"})
        assert server.db.docs.count_documents({"_id": ObjectId(doc_id)}) == 0
        assert not os.path.exists(copy_path(server, team_id, doc_id))

        r = http.delete(server.url(f"/api/docs/{doc_id}"), headers=auth(users[deleter]))
        assert (r.status_code, r.json()) == (404, {"error": "Doc not found"})
    r = http.delete(server.url("/api/docs/0123"), headers=auth(users["owner"]))
    assert (r.status_code, r.json()) == (400, {"error": "Invalid doc ID"})


def test_delete_without_a_copy_logs_nothing(server, http):
    team_id, users = cf.team(server, admin=ADMIN)
    doc_id = seed_doc(server, team_id)
    r = http.delete(server.url(f"/api/docs/{doc_id}"), headers=auth(users["admin"]))
    assert (r.status_code, r.json()) == (200, {"message": "Doc deleted"})
    assert "DeleteDoc" not in server.stderr()


def test_disk_failures_are_logged_and_do_not_change_the_answer(server, http):
    team_id, users = cf.team(server, admin=ADMIN)
    team_dir = os.path.join(server.data, "teams", str(team_id))
    rel_docs = f"../data/teams/{team_id}/docs"
    os.makedirs(team_dir)
    # A file where the docs folder belongs: the folder cannot be made.
    with open(os.path.join(team_dir, "docs"), "w") as f:
        f.write("in the way")
    r = create(server, http, team_id, users["admin"], {"title": "T", "content": "c"})
    assert r.status_code == 201, r.text
    assert (f"CreateDoc: mkdir {rel_docs}: mkdir {rel_docs}: not a directory"
            in server.stderr())
    os.remove(os.path.join(team_dir, "docs"))

    # A folder where the copy belongs: the copy cannot replace it.
    doc_id = r.json()["id"]
    os.makedirs(copy_path(server, team_id, doc_id))
    r = http.put(server.url(f"/api/docs/{doc_id}"), json={"content": "new"},
                 headers=auth(users["admin"]))
    assert r.status_code == 200 and r.json()["content"] == "new"
    assert (f"UpdateDoc: write file: rename {rel_docs}/{doc_id}.md: is a directory"
            in server.stderr())
    # No temporary file is left behind.
    assert os.listdir(docs_folder(server, team_id)) == [f"{doc_id}.md"]

    os.makedirs(os.path.join(copy_path(server, team_id, doc_id), "inside"))
    r = http.delete(server.url(f"/api/docs/{doc_id}"), headers=auth(users["admin"]))
    assert (r.status_code, r.json()) == (200, {"message": "Doc deleted"})
    path = f"{rel_docs}/{doc_id}.md"
    assert f"DeleteDoc: remove file {path}: remove {path}: is a directory" in server.stderr()


def test_concurrent_updates_leave_one_whole_copy(server, http):
    team_id, users = cf.team(server, ed=EDITOR)
    doc_id = seed_doc(server, team_id, "T", "start")
    versions = [chr(ord("a") + i) * (200_000 + i) for i in range(12)]
    wholes = {f"# T\n\n{v}".encode() for v in versions}
    path = copy_path(server, team_id, doc_id)
    seen, answers = [], []
    done = threading.Event()

    def reader():
        while not done.is_set():
            try:
                with open(path, "rb") as f:
                    seen.append(f.read())
            except FileNotFoundError:
                pass

    def writer(text):
        r = requests.put(server.url(f"/api/docs/{doc_id}"), json={"content": text},
                         headers=auth(users["ed"]), timeout=30)
        answers.append(r.status_code)

    watch = threading.Thread(target=reader)
    watch.start()
    writers = [threading.Thread(target=writer, args=(v,)) for v in versions]
    for t in writers:
        t.start()
    for t in writers:
        t.join()
    done.set()
    watch.join()

    assert answers == [200] * len(versions)
    assert read_copy(server, team_id, doc_id) in wholes
    # A reader only ever saw whole copies.
    assert all(s in wholes for s in seen), len(seen)
    assert os.listdir(docs_folder(server, team_id)) == [f"{doc_id}.md"]


def test_no_copy_outlives_its_doc_under_updates_and_a_delete(server):
    team_id, users = cf.team(server, admin=ADMIN)
    lost = []
    for trial in range(40):
        doc_id = seed_doc(server, team_id, "T", "start")
        barrier = threading.Barrier(7)

        def send(method, body=None):
            barrier.wait()
            return requests.request(method, server.url(f"/api/docs/{doc_id}"), json=body,
                                    headers=auth(users["admin"]), timeout=30)

        threads = [threading.Thread(target=send, args=("PUT", {"content": f"v{i}"})) for i in range(6)]
        threads.append(threading.Thread(target=send, args=("DELETE",)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert server.db.docs.count_documents({"_id": doc_id}) == 0
        if os.path.exists(copy_path(server, team_id, doc_id)):
            lost.append(trial)
    assert lost == [], f"copies of deleted docs left in trials {lost}"
    # Nor any temporary file of theirs.
    assert os.listdir(docs_folder(server, team_id)) == []


def test_start_up_indexes_a_teams_docs_by_time(server):
    assert cf.index_keys(server, "docs") == {(("team_id", 1), ("updated_at", -1)): False}
