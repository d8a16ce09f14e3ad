"""Teams, projects and memberships seeded straight into the store, for the tests of
team content (docs, events, webhooks), with tokens signed for their users.

Role flags: 1 viewer, 2 editor, 4 admin, 8 owner.
"""
import os
import stat
from datetime import datetime, timezone

from bson import ObjectId

import tokens

VIEWER, EDITOR, ADMIN, OWNER = 1, 2, 4, 8
ZERO = ObjectId("0" * 24)
PAST = datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone.utc)


auth = tokens.bearer_for  # the Authorization header of an access token for a user id


def add_team_member(server, team, user, flags):
    server.db.team_members.insert_one({
        "team_id": team, "user_id": user, "role_flags": flags, "invited_by": user,
        "joined_at": PAST})


def add_project_member(server, project, user, flags):
    server.db.project_members.insert_one({
        "project_id": project, "user_id": user, "role_flags": flags, "added_at": PAST})


def team(server, **members):
    """A team with one member per keyword (name=flags); returns (team id, {name: user id})."""
    team_id = server.db.teams.insert_one({
        "name": "Team", "workspace_id": "ws", "created_by": ObjectId(), "created_at": PAST,
        "updated_at": PAST}).inserted_id
    users = {}
    for name, flags in members.items():
        users[name] = ObjectId()
        add_team_member(server, team_id, users[name], flags)
    return team_id, users


def project(server, team_id=ZERO, **members):
    """A project of that team (personal when the team is ZERO) with one project row per
    keyword (name=flags); returns (project id, {name: user id})."""
    project_id = server.db.projects.insert_one({
        "team_id": team_id, "name": "Project", "description": "", "visibility": "team",
        "is_public": False, "is_archived": False, "created_by": ObjectId(), "created_at": PAST,
        "updated_at": PAST}).inserted_id
    users = {}
    for name, flags in members.items():
        users[name] = ObjectId()
        add_project_member(server, project_id, users[name], flags)
    return project_id, users


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def later_than(text, when):
    """Whether an RFC 3339 time text of an answer lies after the datetime `when`."""
    return datetime.fromisoformat(text.replace("Z", "+00:00")) > when


def index_keys(server, collection):
    """The keys of the collection's indexes other than _id, each with its uniqueness."""
    info = server.db[collection].index_information()
    return {tuple(spec["key"]): bool(spec.get("unique")) for name, spec in info.items()
            if name != "_id_"}
