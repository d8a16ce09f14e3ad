"""Helpers of the team and project tests: users, teams, projects and seeded rows."""
import datetime

from bson import ObjectId

import tokens
from helpers import auth, call, register, unique_email

ZERO = "0" * 24

TEAM_RECORD_KEYS = ["id", "name", "workspace_id", "created_by", "created_at", "updated_at"]
TEAM_DETAIL_KEYS = sorted(["id", "name", "workspace_id", "avatar_url", "banner_url", "member_count",
                           "role_flags", "role_name", "created_at", "updated_at"])
PROJECT_RECORD_KEYS = ["id", "team_id", "name", "description", "visibility", "is_public", "is_archived",
                       "created_by", "created_at", "updated_at"]


as_user = tokens.bearer_for  # Authorization for any user id text, registered or not


def raw_json(server, method, path, headers, text):
    """A request whose body is the given text, sent as JSON."""
    return call(server, method, path, {**headers, "Content-Type": "application/json"}, data=text)


class User:
    def __init__(self, account):
        self.id = account["user"]["id"]
        self.email = account["user"]["email"]
        self.name = account["user"]["name"]
        self.headers = auth(account)
        self.oid = ObjectId(self.id)


def user(server, name="Member", email=None):
    return User(register(server, name=name, email=email or unique_email(name.lower().replace(" ", ""))))


def create_team(server, owner, name="Team", workspace_id="ws"):
    r = call(server, "POST", "/api/teams", owner.headers, json={"name": name, "workspace_id": workspace_id})
    assert r.status_code == 201, r.text
    return r.json()


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def parse_time(text):
    """An RFC 3339 text of the answers as the naive UTC datetime pymongo reads."""
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return t.astimezone(datetime.timezone.utc).replace(tzinfo=None)


def seed_member(server, team_id, user_id, flags, joined_at=None):
    """A membership row stored directly, with any flags."""
    res = server.db.team_members.insert_one({
        "team_id": ObjectId(team_id), "user_id": ObjectId(user_id), "role_flags": flags,
        "invited_by": ObjectId(user_id), "joined_at": joined_at or now()})
    return str(res.inserted_id)


def seed_project_row(server, project_id, user_id, flags):
    res = server.db.project_members.insert_one({
        "project_id": ObjectId(project_id), "user_id": ObjectId(user_id), "role_flags": flags,
        "added_at": now()})
    return str(res.inserted_id)


def seed_team(server, creator_id, name="Seeded"):
    """A team record without any membership."""
    t = now()
    res = server.db.teams.insert_one({"name": name, "workspace_id": "", "created_by": ObjectId(creator_id),
                                      "created_at": t, "updated_at": t})
    return str(res.inserted_id)


def create_project(server, creator, team_id=None, name="Project", **body):
    path = f"/api/teams/{team_id}/projects" if team_id else "/api/projects"
    r = call(server, "POST", path, creator.headers, json={"name": name, **body})
    assert r.status_code == 201, r.text
    return r.json()
