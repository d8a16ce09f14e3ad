"""Helpers of the live-room tests: teams, projects and memberships seeded in the
store, and a small WebSocket client over websocket-client."""
import json
import socket
import time
from datetime import datetime, timezone
from urllib.parse import urlencode

import websocket
from bson import ObjectId

import tokens

ZERO = ObjectId("0" * 24)
NOW = datetime(2024, 5, 1, 12, 0, 0, tzinfo=timezone.utc)


def seed_team(server, members):
    """A team with the given {user_id: role_flags} memberships; gives its id."""
    team = ObjectId()
    server.db.teams.insert_one({"_id": team, "name": "Team", "workspace_id": "ws",
                                "created_by": next(iter(members), ZERO), "created_at": NOW,
                                "updated_at": NOW})
    for user, flags in members.items():
        server.db.team_members.insert_one({"team_id": team, "user_id": user, "role_flags": flags,
                                           "invited_by": user, "joined_at": NOW})
    return team


def seed_project(server, team=ZERO, rows=None):
    """A project of the team (personal when the team is zero) with {user_id: flags}
    project rows; gives its id."""
    project = ObjectId()
    server.db.projects.insert_one({"_id": project, "team_id": team, "name": "Project",
                                   "description": "", "visibility": "team", "is_public": False,
                                   "is_archived": False, "created_by": ZERO, "created_at": NOW,
                                   "updated_at": NOW})
    for user, flags in (rows or {}).items():
        server.db.project_members.insert_one({"project_id": project, "user_id": user,
                                              "role_flags": flags, "added_at": NOW})
    return project


def token_of(user):
    return tokens.access_token(str(user))


class Client:
    """One socket connection; frames are JSON objects unless said otherwise."""

    def __init__(self, server, path, token=None, name=None, user=None):
        query = {}
        if token is not None:
            query["token"] = token
        elif user is not None:
            query["token"] = token_of(user)
        if name is not None:
            query["name"] = name
        url = f"ws://127.0.0.1:{server.port}{path}"
        if query:
            url += "?" + urlencode(query)
        self.ws = websocket.create_connection(url, timeout=10)

    def send(self, obj):
        self.ws.send(obj if isinstance(obj, str) else json.dumps(obj))

    def send_binary(self, data):
        self.ws.send_binary(data)

    def recv_text(self, timeout=10):
        self.ws.settimeout(timeout)
        opcode, frame = self.ws.recv_data_frame(control_frame=True)
        assert opcode == websocket.ABNF.OPCODE_TEXT, (opcode, frame.data)
        return frame.data.decode()

    def recv(self, timeout=10):
        return json.loads(self.recv_text(timeout))

    def recv_until(self, type_, timeout=10):
        """Frames up to the first of that type; gives that one."""
        end = time.monotonic() + timeout
        while True:
            frame = self.recv(max(0.1, end - time.monotonic()))
            if frame.get("type") == type_:
                return frame

    def nothing(self, wait=0.4):
        """Whether no frame arrives within wait seconds."""
        self.ws.settimeout(wait)
        try:
            opcode, frame = self.ws.recv_data_frame(control_frame=True)
        except websocket.WebSocketTimeoutException:
            return True
        raise AssertionError(f"unexpected frame {opcode}: {frame.data!r}")

    def ended_without_close_frame(self):
        """Whether the network connection ends next, with no close frame first."""
        self.ws.settimeout(10)
        try:
            opcode, frame = self.ws.recv_data_frame(control_frame=True)
        except (websocket.WebSocketConnectionClosedException, ConnectionResetError):
            return True
        raise AssertionError(f"got frame {opcode}: {frame.data!r} instead of the end")

    def close_code(self, timeout=10):
        """The code of the close frame the server sends next, after any other frames,
        answered as a browser answers it; None when the connection ends without one."""
        end = time.monotonic() + timeout
        while True:
            self.ws.settimeout(max(0.1, end - time.monotonic()))
            try:
                opcode, frame = self.ws.recv_data_frame(control_frame=True)
            except (websocket.WebSocketConnectionClosedException, ConnectionResetError):
                return None
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                code = int.from_bytes(frame.data[:2], "big")
                self.ws.send_close(code)
                self.ws.sock.close()
                return code

    def close(self, status=websocket.STATUS_NORMAL):
        self.ws.close(status=status)

    def drop(self):
        """Ends the network connection without a close frame."""
        self.ws.sock.shutdown(socket.SHUT_RDWR)
        self.ws.sock.close()


def refused(server, path, frame, **kw):
    """Whether a connection to path gets just the refusal frame, then the end of its
    network connection without a close handshake."""
    c = Client(server, path, **kw)
    assert c.recv() == frame
    return c.ended_without_close_frame()


def wait_for(predicate, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
