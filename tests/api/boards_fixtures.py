"""Projects, memberships and users for the board and card tests, put into the store
directly in their stored layout, and requests made as one of those users."""
from datetime import datetime, timezone

from bson import ObjectId

import helpers
import tokens

ZERO = ObjectId("0" * 24)
OWNER, ADMIN, EDITOR, VIEWER = 8, 4, 2, 1


def now():
    return datetime.now(timezone.utc)


class User:
    """A stored account and the bearer header of an access token for it."""

    def __init__(self, server, name="Board User"):
        self.email = helpers.unique_email("board")
        self.id = server.db.users.insert_one({
            "name": name, "email": self.email, "password_hash": "", "created_at": now(),
            "updated_at": now()}).inserted_id
        self.headers = tokens.bearer(tokens.access_token(str(self.id), self.email))


def personal_project(server, owner, members=()):
    """A personal project (zero team id) with the owner's row of 8 and a row for each
    (user, role_flags) of members."""
    pid = server.db.projects.insert_one({
        "team_id": ZERO, "name": "Board project", "description": "", "visibility": "private",
        "is_public": False, "is_archived": False, "created_by": owner.id, "created_at": now(),
        "updated_at": now()}).inserted_id
    add_member(server, pid, owner, OWNER)
    for user, role in members:
        add_member(server, pid, user, role)
    return pid


def add_member(server, project_id, user, role):
    server.db.project_members.insert_one({
        "project_id": project_id, "user_id": user.id, "role_flags": role, "added_at": now()})


def team_project(server, team_members):
    """A team project: a team with a membership per (user, role_flags) and a project
    of that team without project rows."""
    tid = server.db.teams.insert_one({
        "name": "Board team", "workspace_id": "ws", "created_by": team_members[0][0].id,
        "created_at": now(), "updated_at": now()}).inserted_id
    for user, role in team_members:
        server.db.team_members.insert_one({
            "team_id": tid, "user_id": user.id, "role_flags": role,
            "invited_by": team_members[0][0].id, "joined_at": now()})
    return server.db.projects.insert_one({
        "team_id": tid, "name": "Team board", "description": "", "visibility": "team",
        "is_public": False, "is_archived": False, "created_by": team_members[0][0].id,
        "created_at": now(), "updated_at": now()}).inserted_id


class Board:
    """Requests on one project's board as one user."""

    def __init__(self, server, http, project_id, user):
        self.server, self.http, self.project, self.user = server, http, project_id, user

    def url(self, path):
        return self.server.url(path)

    def get(self, user=None):
        return self.http.get(self.url(f"/api/projects/{self.project}/board"),
                             headers=(user or self.user).headers)

    def column(self, title, user=None):
        r = self.http.post(self.url(f"/api/projects/{self.project}/columns"), json={"title": title},
                           headers=(user or self.user).headers)
        assert r.status_code == 201, r.text
        return r.json()

    def card(self, column_id, user=None, **body):
        body.setdefault("title", "Card")
        r = self.http.post(self.url(f"/api/projects/{self.project}/columns/{column_id}/cards"),
                           json=body, headers=(user or self.user).headers)
        assert r.status_code == 201, r.text
        return r.json()

    def notifications(self, user):
        """The user's stored notifications, oldest first."""
        return list(self.server.db.notifications.find({"user_id": user.id}).sort("created_at", 1))
