"""Download and deletion of one file-area entry by its id.

Files are uploaded through the API (so their stored bytes lie where the server put
them); teams, projects and memberships are seeded into the store.
"""
import email.utils
import os
import secrets
import shutil
import socket
import subprocess
import time
from email.message import Message

import pytest
import requests
from bson import ObjectId

from files_fixtures import Seed, auth, disk_path, folder, uploaded
import tokens


@pytest.fixture
def seed(server):
    return Seed(server)


def download(server, http, file_id, user, headers=None, method="GET"):
    h = auth(user)
    h.update(headers or {})
    return http.request(method, server.url(f"/api/files/{file_id}/download"), headers=h,
                        timeout=60)


def delete(server, http, file_id, user):
    return http.delete(server.url(f"/api/files/{file_id}"), headers=auth(user), timeout=30)


def disposition_name(value):
    """The file name a Content-Disposition value offers, read as RFC 6266 says: the
    filename* form (RFC 2231 / 8187 decoding by Python's mail library) when present,
    else the quoted filename."""
    m = Message()
    m["Content-Disposition"] = value
    params = m.get_params(header="content-disposition", unquote=True)
    extended = [v for k, v in params if k == "filename" and isinstance(v, tuple)]
    if extended:
        return email.utils.collapse_rfc2231_value(extended[0])
    return m.get_filename()


@pytest.fixture
def mine(server, http):
    """A user with one uploaded file of 300 KiB of random bytes."""
    user = ObjectId()
    data = secrets.token_bytes(300 * 1024)
    rec = uploaded(server, http, "/api/users/me", user, "report.pdf", data)
    return user, rec, data


# --- whole files and ranges -------------------------------------------------------------


def test_download_sends_the_stored_bytes_under_the_clients_name(server, http, mine):
    user, rec, data = mine
    r = download(server, http, rec["id"], user, {"Accept-Encoding": "gzip, deflate, br"})
    assert r.status_code == 200
    assert r.content == data
    assert r.headers["Content-Type"] == "application/pdf"
    assert r.headers["Content-Disposition"] == 'attachment; filename="report.pdf"'
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.headers["Content-Length"] == str(len(data))
    assert "Content-Encoding" not in r.headers
    # A second upload of the name downloads under the same name.
    again = uploaded(server, http, "/api/users/me", user, "report.pdf", b"second")
    assert again["storage_url"].endswith("/report (2).pdf")
    r = download(server, http, again["id"], user)
    assert (r.content, r.headers["Content-Disposition"]) == (
        b"second", 'attachment; filename="report.pdf"')


def test_byte_ranges(server, http, mine):
    user, rec, data = mine
    size = len(data)
    # (Range header, expected status, expected first and last byte or None)
    table = [
        ("bytes=0-99", 206, (0, 99)),
        ("bytes=100-", 206, (100, size - 1)),
        ("bytes=-10", 206, (size - 10, size - 1)),
        ("bytes=-999999999", 206, (0, size - 1)),
        ("bytes=5-5", 206, (5, 5)),
        ("bytes=1000-99999999999999999999999", 206, (1000, size - 1)),
        (f"bytes={size - 1}-", 206, (size - 1, size - 1)),
        ("BYTES = 7-8", 200, None),
        ("bytes=7-8, ", 206, (7, 8)),
        (f"bytes={size}-", 416, None),
        (f"bytes={size + 100}-{size + 200}", 416, None),
        ("bytes=-0", 416, None),
        # Answered whole: several ranges, malformed ones, other units.
        ("bytes=0-1,5-6", 200, None),
        ("bytes=9-3", 200, None),
        ("bytes=abc", 200, None),
        ("bytes=1-2-3", 200, None),
        ("items=0-5", 200, None),
        ("bytes=", 200, None),
    ]
    for value, status, span in table:
        r = download(server, http, rec["id"], user, {"Range": value})
        assert r.status_code == status, value
        assert r.headers["Accept-Ranges"] == "bytes"
        if status == 206:
            first, last = span
            assert r.content == data[first:last + 1], value
            assert r.headers["Content-Range"] == f"bytes {first}-{last}/{size}", value
            assert r.headers["Content-Length"] == str(last - first + 1)
            assert r.headers["Content-Disposition"] == 'attachment; filename="report.pdf"'
        elif status == 416:
            assert r.headers["Content-Range"] == f"bytes */{size}", value
        else:
            assert r.content == data, value
            assert "Content-Range" not in r.headers


def test_conditional_ranges_and_head_answer_the_whole_file(server, http, mine):
    user, rec, data = mine
    r = download(server, http, rec["id"], user, {"Range": "bytes=0-9", "If-Range": '"x"'})
    assert (r.status_code, r.content) == (200, data)
    r = download(server, http, rec["id"], user, {"Range": "bytes=0-9"}, method="HEAD")
    assert r.status_code == 200
    assert r.headers["Content-Length"] == str(len(data))
    assert r.content == b""


def test_an_empty_file_downloads_whole_whatever_the_range(server, http):
    user = ObjectId()
    rec = uploaded(server, http, "/api/users/me", user, "empty.txt", b"")
    for headers in ({}, {"Range": "bytes=0-"}, {"Range": "bytes=-5"}):
        r = download(server, http, rec["id"], user, headers)
        assert (r.status_code, r.content, r.headers["Content-Length"]) == (200, b"", "0")


def test_large_downloads_stream_on_a_kept_connection(server, http):
    user = ObjectId()
    data = secrets.token_bytes(4 * 1024 * 1024 - 4096)
    rec = uploaded(server, http, "/api/users/me", user, "big.bin", data)
    middle = len(data) // 2
    with http:
        for _ in range(2):
            r = download(server, http, rec["id"], user)
            assert r.content == data
            r = download(server, http, rec["id"], user, {"Range": f"bytes={middle}-{middle + 99999}"})
            assert (r.status_code, r.content) == (206, data[middle:middle + 100000])
        # The connection still answers JSON after the streamed bodies.
        r = http.get(server.url("/api/health"))
        assert r.json()["status"] == "ok"


def test_a_slow_reader_gets_every_byte(server):
    # A reader that stalls while the file is larger than any socket buffer: the
    # server's send buffer fills, and the rest of the file waits for it to drain.
    # Files on disk may be larger than an upload can be.
    user = ObjectId()
    with requests.Session() as s:
        rec = uploaded(server, s, "/api/users/me", user, "slow.bin", b"small")
    data = secrets.token_bytes(24 * 1024 * 1024)
    with open(disk_path(server, rec), "wb") as f:
        f.write(data)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.connect(("127.0.0.1", server.port))
    token = tokens.access_token(str(user))
    sock.sendall((f"GET /api/files/{rec['id']}/download HTTP/1.1\r\nHost: x\r\n"
                  f"Authorization: Bearer {token}\r\nConnection: close\r\n\r\n").encode())
    time.sleep(1)
    got = bytearray()
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    sock.close()
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    assert f"Content-Length: {len(data)}".encode() in head
    assert body == data


# --- the client's file name in Content-Disposition ------------------------------------------------


AWKWARD_NAMES = [
    'say "hi".txt',
    "back\\slash.txt",
    'both \\" mixed.txt',
    "semi;colon, comma=equals.txt",
    "100% done.txt",
    "résumé.pdf",
    "日本語のファイル.txt",
    "emoji 🎉.png",
    "line\r\nX-Injected: yes\r\n.txt",
    "tab\there\x7f.txt",
    "'single' quotes.txt",
]


def test_awkward_names_read_back_exactly(server, http):
    user = ObjectId()
    for name in AWKWARD_NAMES:
        rec = uploaded(server, http, "/api/users/me", user, name, name.encode())
        assert rec["name"] == name
        r = download(server, http, rec["id"], user)
        assert r.status_code == 200, name
        assert r.content == name.encode()
        assert "X-Injected" not in r.headers
        value = r.headers["Content-Disposition"]
        assert value.isascii() and not any(ord(c) < 0x20 or ord(c) == 0x7f for c in value), value
        assert disposition_name(value) == name, value
        extended = "filename*=" in value
        assert extended == any(ord(c) < 0x20 or ord(c) >= 0x7f or c in '"\\' for c in name), value


@pytest.mark.parametrize("name,fallback", [
    ("résumé.pdf", "r_sum_.pdf"),
    ("日本語のファイル.txt", "________.txt"),
    ("emoji 🎉.png", "emoji _.png"),
    ('say "hi".txt', 'say \\"hi\\".txt'),
], ids=["accents", "japanese", "emoji", "quotes"])
def test_plain_file_name_is_an_ascii_fallback(server, http, name, fallback):
    """Clients that read only filename= (as ISO-8859-1, like requests) get a readable
    name, never mis-decoded bytes; the exact name is in filename*."""
    user = ObjectId()
    rec = uploaded(server, http, "/api/users/me", user, name, b"x")
    value = download(server, http, rec["id"], user).headers["Content-Disposition"]
    assert value.startswith(f'attachment; filename="{fallback}"; filename*=UTF-8\'\''), value
    assert disposition_name(value) == name


@pytest.mark.skipif(shutil.which("wget") is None, reason="wget is not installed")
def test_wget_saves_downloads_under_their_names(server, http, tmp_path):
    user = ObjectId()
    token = tokens.access_token(str(user))
    for name in ['say "hi".txt', "back\\slash.txt", "résumé.pdf", "日本語.txt", "semi;colon.txt"]:
        rec = uploaded(server, http, "/api/users/me", user, name, b"content of " + name.encode())
        out = tmp_path / rec["id"]
        out.mkdir()
        subprocess.run(["wget", "-q", "--content-disposition", "--restrict-file-names=nocontrol",
                        "--header", f"Authorization: Bearer {token}",
                        server.url(f"/api/files/{rec['id']}/download")],
                       cwd=out, check=True, timeout=60)
        assert os.listdir(out) == [name]
        assert (out / name).read_bytes() == b"content of " + name.encode()


# --- access and refusals ----------------------------------------------------------------------


def test_refusals_in_their_order(server, http, seed):
    owner, viewer, editor, stranger = ObjectId(), ObjectId(), ObjectId(), ObjectId()
    team = seed.team({viewer: 1, editor: 2})
    project = seed.project(team=team)
    team_file = uploaded(server, http, f"/api/teams/{team}", editor, "t.txt", b"t")
    team_folder = folder(server, http, f"/api/teams/{team}", editor, "tf")
    project_file = uploaded(server, http, f"/api/projects/{project}", editor, "p.txt", b"p")
    personal = uploaded(server, http, "/api/users/me", owner, "own.txt", b"o")
    bad_user = tokens.bearer(tokens.access_token("not-an-id"))

    def dl(file_id, headers):
        return http.get(server.url(f"/api/files/{file_id}/download"), headers=headers)

    def rm(file_id, headers):
        return http.delete(server.url(f"/api/files/{file_id}"), headers=headers)

    cases = [
        (dl, "nope", bad_user, 401, "Invalid user"),
        (rm, "nope", bad_user, 401, "Invalid user"),
        (dl, "nope", auth(stranger), 400, "Invalid file ID"),
        (rm, "nope", auth(stranger), 400, "Invalid file ID"),
        # Unknown ids before any access check.
        (dl, str(ObjectId()), auth(stranger), 404, "File not found"),
        (rm, str(ObjectId()), auth(stranger), 404, "File not found"),
        (dl, team_file["id"], auth(stranger), 403, "Access denied"),
        (rm, team_file["id"], auth(stranger), 403, "Insufficient permissions"),
        (rm, team_file["id"], auth(viewer), 403, "Insufficient permissions"),
        (dl, project_file["id"], auth(stranger), 403, "Access denied"),
        (rm, project_file["id"], auth(viewer), 403, "Insufficient permissions"),
        (dl, personal["id"], auth(editor), 403, "Access denied"),
        (rm, personal["id"], auth(editor), 403, "Insufficient permissions"),
        # Access comes before the folder check.
        (dl, team_folder["id"], auth(stranger), 403, "Access denied"),
        (dl, team_folder["id"], auth(viewer), 400, "Cannot download a folder"),
    ]
    for call, file_id, headers, status, error in cases:
        r = call(file_id, headers)
        assert (r.status_code, r.json()) == (status, {"error": error}), (call.__name__, file_id)
    # Viewers download team and project files; owners their personal ones.
    assert download(server, http, team_file["id"], viewer).content == b"t"
    assert download(server, http, project_file["id"], viewer).content == b"p"
    assert download(server, http, personal["id"], owner).content == b"o"
    # Nothing was deleted by the refusals.
    for rec in (team_file, project_file, personal):
        assert os.path.exists(disk_path(server, rec))
        assert server.db.files.count_documents({"_id": ObjectId(rec["id"])}) == 1


def test_missing_bytes_and_names_outside_the_storage_root(server, http):
    user = ObjectId()
    rec = uploaded(server, http, "/api/users/me", user, "gone.txt", b"g")
    os.remove(disk_path(server, rec))
    r = download(server, http, rec["id"], user)
    assert (r.status_code, r.json()) == (404, {"error": "File not found on disk"})
    assert (delete(server, http, rec["id"], user).json()) == {"message": "Deleted"}

    # Records that point out of the storage root are never followed.
    outside = os.path.join(server.root, "outside.txt")
    with open(outside, "w") as f:
        f.write("secret")
    for url in ("../outside.txt", "users/../../outside.txt", "/etc/hostname", "", "users//x"):
        file_id = server.db.files.insert_one({
            "user_id": user, "name": "x.txt", "type": "file", "size_bytes": 6,
            "storage_url": url, "created_by": user}).inserted_id
        r = download(server, http, file_id, user)
        assert (r.status_code, r.json()) == (404, {"error": "File not found on disk"}), url
        assert delete(server, http, file_id, user).status_code == 200
    assert os.path.exists(outside)


# --- deletion -------------------------------------------------------------------------------------


def test_deleting_a_file_removes_record_and_bytes(server, http, seed):
    editor = ObjectId()
    project = seed.project(team=seed.team({editor: 2}))
    rec = uploaded(server, http, f"/api/projects/{project}", editor, "d.txt", b"d")
    path = disk_path(server, rec)
    r = delete(server, http, rec["id"], editor)
    assert (r.status_code, r.json()) == (200, {"message": "Deleted"})
    assert not os.path.exists(path)
    assert server.db.files.count_documents({"_id": ObjectId(rec["id"])}) == 0
    r = delete(server, http, rec["id"], editor)
    assert (r.status_code, r.json()) == (404, {"error": "File not found"})


def test_deleting_a_folder_removes_it_and_its_direct_entries_only(server, http, seed):
    editor = ObjectId()
    team = seed.team({editor: 2})
    area = f"/api/teams/{team}"
    a = folder(server, http, area, editor, "A")
    f = uploaded(server, http, area, editor, "F.txt", b"F", query=f"?parent_id={a['id']}")
    b = folder(server, http, area, editor, "B", parent=a["id"])
    g = uploaded(server, http, area, editor, "G.txt", b"G", query=f"?parent_id={b['id']}")
    other = uploaded(server, http, area, editor, "other.txt", b"O")

    r = delete(server, http, a["id"], editor)
    assert (r.status_code, r.json()) == (200, {"message": "Deleted"})
    remaining = {d["_id"] for d in server.db.files.find({"team_id": team})}
    assert remaining == {ObjectId(g["id"]), ObjectId(other["id"])}
    # The bytes of F stay on disk; G keeps its record, its parent and its bytes.
    assert open(disk_path(server, f), "rb").read() == b"F"
    assert open(disk_path(server, g), "rb").read() == b"G"
    assert server.db.files.find_one({"_id": ObjectId(g["id"])})["parent_id"] == ObjectId(b["id"])
    assert download(server, http, g["id"], editor).content == b"G"


def test_personal_entries_are_deleted_by_their_user(server, http):
    user = ObjectId()
    rec = uploaded(server, http, "/api/users/me", user, "mine.txt", b"m")
    sub = folder(server, http, "/api/users/me", user, "mine")
    assert delete(server, http, rec["id"], user).json() == {"message": "Deleted"}
    assert delete(server, http, sub["id"], user).json() == {"message": "Deleted"}
    assert server.db.files.count_documents({"user_id": user}) == 0
