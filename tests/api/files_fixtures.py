"""Helpers of the file-area tests: teams, projects and memberships seeded straight
into the store, callers signed in by token, and uploads with exact file names.
"""
import os
import uuid
from datetime import datetime, timezone
from urllib.parse import quote

from bson import ObjectId

import tokens

ZERO = "0" * 24
SEEDED_AT = datetime(2024, 5, 1, 12, 0, 0, tzinfo=timezone.utc)


auth = tokens.bearer_for  # the Authorization header of a caller, by user id


class Seed:
    """Teams, projects and memberships in their stored layout."""

    def __init__(self, server):
        self.db = server.db

    def team(self, members=None):
        """A team with {user: role flags} memberships; returns its id."""
        team = self.db.teams.insert_one({
            "name": "Team " + uuid.uuid4().hex[:6], "workspace_id": "ws",
            "created_by": ObjectId(), "created_at": SEEDED_AT, "updated_at": SEEDED_AT,
        }).inserted_id
        for user, flags in (members or {}).items():
            self.team_member(team, user, flags)
        return team

    def team_member(self, team, user, flags):
        self.db.team_members.insert_one({
            "team_id": team, "user_id": user, "role_flags": flags,
            "invited_by": ObjectId(), "joined_at": SEEDED_AT,
        })

    def project(self, team=None, creator=None, members=None):
        """A team project, or a personal one of creator (team None), who then gets
        the owner's row; members add {user: role flags} project rows."""
        doc = {
            "team_id": team if team is not None else ObjectId(ZERO),
            "name": "Project " + uuid.uuid4().hex[:6], "description": "", "visibility": "private",
            "is_public": False, "is_archived": False, "created_by": creator or ObjectId(),
            "created_at": SEEDED_AT, "updated_at": SEEDED_AT,
        }
        project = self.db.projects.insert_one(doc).inserted_id
        rows = dict(members or {})
        if team is None and creator is not None:
            rows.setdefault(creator, 8)
        for user, flags in rows.items():
            self.project_member(project, user, flags)
        return project

    def project_member(self, project, user, flags):
        self.db.project_members.insert_one({
            "project_id": project, "user_id": user, "role_flags": flags, "added_at": SEEDED_AT,
        })


def multipart(files=(), fields=()):
    """A multipart/form-data body: files as (field, exact file name, bytes) and fields
    as (name, value). File names travel in the RFC 2231 form filename*=UTF-8''...,
    so any byte of them reaches the server as it is here."""
    boundary = "vokt-" + uuid.uuid4().hex
    out = bytearray()
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                .encode() + value.encode() + b"\r\n")
    for field, filename, data in files:
        encoded = quote(filename.encode("utf-8", "surrogateescape"), safe="")
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
                f"filename*=UTF-8''{encoded}\r\nContent-Type: application/octet-stream\r\n\r\n"
                .encode() + data + b"\r\n")
    out += f"--{boundary}--\r\n".encode()
    return {"Content-Type": f"multipart/form-data; boundary={boundary}"}, bytes(out)


def upload(server, http, area, user, filename, data, query="", fields=()):
    """POSTs one file to <area>/files/upload (area such as /api/teams/<id>)."""
    headers, body = multipart([("file", filename, data)], fields)
    headers.update(auth(user))
    return http.post(server.url(f"{area}/files/upload{query}"), data=body, headers=headers,
                     timeout=60)


def uploaded(server, http, area, user, filename, data, **kw):
    """An upload that must succeed; returns the record."""
    r = upload(server, http, area, user, filename, data, **kw)
    assert r.status_code == 201, r.text
    return r.json()


def folder(server, http, area, user, name, parent=None):
    body = {"name": name}
    if parent is not None:
        body["parent_id"] = parent
    r = http.post(server.url(f"{area}/files/folder"), json=body, headers=auth(user), timeout=30)
    assert r.status_code == 201, r.text
    return r.json()


def listing(server, http, area, user, parent=None):
    params = {} if parent is None else {"parent_id": parent}
    r = http.get(server.url(f"{area}/files"), params=params, headers=auth(user), timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def disk_path(server, record):
    """Where a record's stored bytes lie on disk."""
    return os.path.join(server.data, *record["storage_url"].split("/"))


def stored_bytes(server, record):
    with open(disk_path(server, record), "rb") as f:
        return f.read()


def tree(root):
    """Every path under root, relative to it, with "/" separators."""
    out = set()
    for folder_, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(folder_, name), root).replace(os.sep, "/"))
    return out
