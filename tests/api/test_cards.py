"""Cards: create, edit, move and delete, the due-date rule, the presence rules of an
edit, and the assignment notifications."""
import time
from datetime import datetime

import pytest
from bson import ObjectId

import tokens
from boards_fixtures import ADMIN, EDITOR, VIEWER, Board, User, add_member, personal_project

ZERO = "0" * 24
ZERO_TIME = "0001-01-01T00:00:00Z"
CARD_KEYS = ["id", "column_id", "project_id", "title", "description", "priority", "color", "due_date",
             "assignees", "subtasks", "position", "created_by", "created_at", "updated_at"]
SUBTASKS = [{"id": 1, "text": "first", "done": True}, {"id": 2, "text": "second", "done": False}]


@pytest.fixture
def owner(server):
    return User(server, "Owner")


@pytest.fixture
def board(server, http, owner):
    return Board(server, http, personal_project(server, owner), owner)


@pytest.fixture
def column(board):
    return board.column("Todo")


def day_number(midnight):
    """The day key the store keeps beside a due date: whole days since 1970."""
    return (midnight - datetime(1970, 1, 1)).days


def stored(server, card_id):
    return server.db.cards.find_one({"_id": ObjectId(card_id)})


def assigns(board, user):
    return [n for n in board.notifications(user) if n["type"] == "assign"]


def update(board, card_id, user=None, **kwargs):
    headers = dict((user or board.user).headers, **kwargs.pop("headers", {}))
    return board.http.put(board.url(f"/api/cards/{card_id}"), headers=headers, **kwargs)


def move(board, card_id, user=None, **kwargs):
    headers = dict((user or board.user).headers, **kwargs.pop("headers", {}))
    return board.http.put(board.url(f"/api/cards/{card_id}/move"), headers=headers, **kwargs)


# ---- create ----

def test_create_with_defaults_appends_to_the_column(server, board, column, owner):
    first = board.card(column["id"], title="First", priority="", color="")
    second = board.card(column["id"], title="Second")
    assert (first["position"], second["position"]) == (0, 1)
    keys = [k for k in CARD_KEYS if k != "due_date"]
    assert list(first) == keys
    assert first["priority"] == "Medium" and first["color"] == "neutral"
    assert first["assignees"] == [] and first["subtasks"] == []
    assert first["column_id"] == column["id"] and first["project_id"] == str(board.project)
    assert first["created_by"] == str(owner.id) and first["description"] == ""
    assert first["created_at"] == first["updated_at"]

    doc = stored(server, first["id"])
    assert doc["priority"] == "Medium" and doc["color"] == "neutral"
    assert doc["assignees"] == [] and doc["subtasks"] == []
    for absent in ("due_date", "estimated_minutes", "actual_minutes"):
        assert absent not in doc
    # The board lists them in order.
    listed = board.get().json()["columns"][0]["cards"]
    assert [c["title"] for c in listed] == ["First", "Second"]


def test_create_keeps_the_clients_values(server, board, column):
    card = board.card(column["id"], title=" spaced ", description="d", priority="Urgent!", color="#123",
                      assignees=["X@Example.com ", "x@example.com", "X@Example.com "], subtasks=SUBTASKS)
    assert card["title"] == " spaced " and card["priority"] == "Urgent!" and card["color"] == "#123"
    assert card["assignees"] == ["X@Example.com ", "x@example.com", "X@Example.com "]
    assert card["subtasks"] == SUBTASKS
    doc = stored(server, card["id"])
    assert doc["subtasks"] == SUBTASKS and doc["assignees"] == card["assignees"]


DUE_DATES = [
    ("2025-02-03", datetime(2025, 2, 3)),
    ("2024-02-29", datetime(2024, 2, 29)),
    ("2000-02-29", datetime(2000, 2, 29)),
    ("1999-12-31", datetime(1999, 12, 31)),
    ("2025-02-30", None),
    ("2023-02-29", None),
    ("1900-02-29", None),
    ("2025-04-31", None),
    ("2025-13-01", None),
    ("2025-00-10", None),
    ("2025-01-00", None),
    ("2025-2-3", None),
    ("2025-02-3", None),
    ("25-02-03", None),
    ("2025/02/03", None),
    ("2025-02-03T00:00:00Z", None),
    (" 2025-02-03", None),
    ("2025-02-03 ", None),
    ("+025-02-03", None),
    ("next week", None),
]


@pytest.mark.parametrize("text,midnight", DUE_DATES, ids=[repr(t) for t, _ in DUE_DATES])
def test_create_due_date_rule(server, board, column, text, midnight):
    r = board.http.post(board.url(f"/api/projects/{board.project}/columns/{column['id']}/cards"),
                        json={"title": "Due", "due_date": text}, headers=board.user.headers)
    assert r.status_code == 201, r.text
    card = r.json()
    doc = stored(server, card["id"])
    assert "due_day" not in card
    if midnight is None:
        assert "due_date" not in card and "due_date" not in doc and "due_day" not in doc
    else:
        assert card["due_date"] == midnight.strftime("%Y-%m-%dT00:00:00Z")
        assert doc["due_date"] == midnight and doc["due_day"] == day_number(midnight)


@pytest.mark.parametrize("kwargs,status,text", [
    ({"data": "{bad json", "headers": {"Content-Type": "application/json"}}, 400, "Invalid request body"),
    ({"json": ["a list"]}, 400, "Invalid request body"),
    ({"json": {"title": 5}}, 400, "Invalid request body"),
    ({"json": {"title": "t", "assignees": [1, 2]}}, 400, "Invalid request body"),
    ({"json": {"title": "t", "assignees": "a@b.c"}}, 400, "Invalid request body"),
    ({"json": {"title": "t", "subtasks": [{"id": 1.5}]}}, 400, "Invalid request body"),
    ({"json": {"title": "t", "due_date": 20250203}}, 400, "Invalid request body"),
    ({"json": {"title": ""}}, 400, "Title is required"),
    ({"json": {"description": "no title"}}, 400, "Title is required"),
], ids=["malformed json", "array body", "title not a text", "assignees not texts",
        "assignees a text", "subtask id a fraction", "due date a number", "empty title",
        "no title"])
def test_create_body_errors_come_before_the_role(server, http, board, column, kwargs, status, text):
    stranger = User(server)
    headers = dict(stranger.headers, **kwargs.pop("headers", {}))
    r = http.post(server.url(f"/api/projects/{board.project}/columns/{column['id']}/cards"), headers=headers,
                  **kwargs)
    assert (r.status_code, r.json()) == (status, {"error": text})
    assert server.db.cards.count_documents({"column_id": ObjectId(column["id"])}) == 0


def test_create_prologue_and_access_errors(server, http, board, column, owner):
    viewer = User(server)
    board_project = board.project
    add_member(server, board_project, viewer, VIEWER)
    other = Board(server, http, personal_project(server, owner), owner)
    foreign = other.column("Foreign")
    p, c = str(board_project), column["id"]
    cases = [
        (tokens.bearer(tokens.access_token("nope")), f"/api/projects/{p}/columns/{c}/cards", 401, "Invalid user"),
        (owner.headers, f"/api/projects/{p}x/columns/{c}/cards", 400, "Invalid project ID"),
        (owner.headers, f"/api/projects/{p}/columns/{c[:-1]}/cards", 400, "Invalid column ID"),
        (viewer.headers, f"/api/projects/{p}/columns/{c}/cards", 403, "Insufficient permissions"),
        (User(server).headers, f"/api/projects/{p}/columns/{c}/cards", 403, "Insufficient permissions"),
        # A well-formed id of another project's column, or of no column.
        (owner.headers, f"/api/projects/{p}/columns/{foreign['id']}/cards", 400, "Invalid column ID"),
        (owner.headers, f"/api/projects/{p}/columns/{ObjectId()}/cards", 400, "Invalid column ID"),
    ]
    for headers, path, status, text in cases:
        r = http.post(server.url(path), json={"title": "T", "assignees": [owner.email]}, headers=headers)
        assert (r.status_code, r.json()) == (status, {"error": text}), path
    assert server.db.cards.count_documents({"project_id": board_project}) == 0
    assert server.db.cards.count_documents({"column_id": ObjectId(foreign["id"])}) == 0


def test_create_notifies_each_found_assignee_but_the_caller(server, board, column, owner):
    ann, bob = User(server, "Ann"), User(server, "Bob")
    card = board.card(column["id"], title='Ship "it"',
                      assignees=[ann.email, "nobody@example.com", owner.email, ann.email, bob.email.upper(),
                                 bob.email + " "])
    got = assigns(board, ann)
    assert len(got) == 2
    for n in got:
        assert n["message"] == 'You have been assigned to the task "Ship "it""'
        assert n["project_id"] == board.project and n["card_id"] == ObjectId(card["id"])
        assert n["read"] is False
    # Assignees match e-mails exactly; the caller is never notified.
    assert board.notifications(bob) == []
    assert board.notifications(owner) == []


# ---- update ----

def seeded_card(board, column, **extra):
    body = dict(title="Base", description="desc", priority="High", color="blue", due_date="2030-06-15",
                assignees=["a@example.com"], subtasks=SUBTASKS)
    body.update(extra)
    return board.card(column["id"], **body)


def test_update_changes_exactly_the_present_keys(server, board, column):
    card = seeded_card(board, column)
    before = stored(server, card["id"])
    time.sleep(0.01)
    r = update(board, card["id"], json={
        "title": "", "description": None, "color": "", "assignees": [], "subtasks": None,
        # Column and position change only by a move; unknown keys are ignored.
        "column_id": str(ObjectId()), "position": 99, "created_by": str(ObjectId()), "whatever": {"x": 1}})
    assert r.status_code == 200, r.text
    got = r.json()
    assert list(got) == CARD_KEYS
    assert got["title"] == "" and got["color"] == "" and got["assignees"] == []
    assert got["description"] == "desc" and got["priority"] == "High" and got["subtasks"] == SUBTASKS
    assert got["due_date"] == "2030-06-15T00:00:00Z"
    after = stored(server, card["id"])
    for key in ("column_id", "position", "created_by", "created_at", "project_id", "due_date", "description",
                "priority", "subtasks"):
        assert after[key] == before[key], key
    assert after["updated_at"] > before["updated_at"]
    assert "whatever" not in after


@pytest.mark.parametrize("text,expected", [
    ("2031-01-02", datetime(2031, 1, 2)),
    ("", None),
    ("2031-02-30", "unchanged"),
    ("next week", "unchanged"),
    ("2031-1-2", "unchanged"),
    (None, "unchanged"),
], ids=["valid date", "empty clears", "no such day", "words", "no leading zeros", "null"])
def test_update_due_date(server, board, column, text, expected):
    card = seeded_card(board, column)
    r = update(board, card["id"], json={"due_date": text, "priority": "Low"})
    assert r.status_code == 200, r.text
    got, doc = r.json(), stored(server, card["id"])
    # The other keys apply whatever the due date gave.
    assert got["priority"] == "Low" and doc["priority"] == "Low"
    # The stored day key (days since 1970) follows the date; answers never show it.
    assert "due_day" not in got
    if expected == "unchanged":
        assert got["due_date"] == "2030-06-15T00:00:00Z" and doc["due_date"] == datetime(2030, 6, 15)
        assert doc["due_day"] == day_number(datetime(2030, 6, 15))
    elif expected is None:
        assert "due_date" not in got and doc.get("due_date") is None and doc.get("due_day") is None
    else:
        assert got["due_date"] == expected.strftime("%Y-%m-%dT00:00:00Z") and doc["due_date"] == expected
        assert doc["due_day"] == day_number(expected)


@pytest.mark.parametrize("kwargs", [
    {"data": "{broken", "headers": {"Content-Type": "application/json"}},
    {"json": {"title": "New", "assignees": [1]}},
    {"json": {"title": "New", "due_date": 5}},
    {"json": {"title": "New", "subtasks": "none"}},
    {},
], ids=["malformed json", "assignees not texts", "due date a number", "subtasks a text", "no body"])
def test_update_with_an_unreadable_body_only_moves_updated_at(server, board, column, kwargs):
    card = seeded_card(board, column)
    before = stored(server, card["id"])
    time.sleep(0.01)
    r = update(board, card["id"], **kwargs)
    assert r.status_code == 200, r.text
    assert r.json()["title"] == "Base"
    after = stored(server, card["id"])
    assert {k: v for k, v in after.items() if k != "updated_at"} == \
        {k: v for k, v in before.items() if k != "updated_at"}
    assert after["updated_at"] > before["updated_at"]


def test_update_notifies_only_new_assignees(server, board, column, owner):
    kept, new, removed = User(server, "Kept"), User(server, "New"), User(server, "Removed")
    card = board.card(column["id"], title="Old title", assignees=[kept.email, removed.email])
    for u in (kept, removed):
        assert len(assigns(board, u)) == 1
    r = update(board, card["id"], json={"title": "New title",
                                        "assignees": [kept.email, new.email, owner.email, new.email,
                                                      "ghost@example.com"]})
    assert r.status_code == 200, r.text
    assert len(assigns(board, kept)) == 1 and len(assigns(board, removed)) == 1
    got = assigns(board, new)
    assert [n["message"] for n in got] == ['You have been assigned to the task "New title"'] * 2
    assert all(n["card_id"] == ObjectId(card["id"]) and n["project_id"] == board.project for n in got)
    assert board.notifications(owner) == []

    # An edit without assignees, or with an empty list, notifies nobody.
    update(board, card["id"], json={"title": "Again"})
    update(board, card["id"], json={"assignees": []})
    assert len(assigns(board, new)) == 2
    # Re-adding after removal is new again.
    update(board, card["id"], json={"assignees": [removed.email]})
    assert len(assigns(board, removed)) == 2


# ---- move ----

def test_move_sets_column_and_position_only(server, board, column):
    done = board.column("Done")
    a = board.card(column["id"], title="a")
    b = board.card(column["id"], title="b")
    x = board.card(done["id"], title="x")
    before = stored(server, a["id"])
    time.sleep(0.01)
    r = move(board, a["id"], json={"column_id": done["id"].upper(), "position": 0})
    assert r.status_code == 200, r.text
    got = r.json()
    assert list(got) == CARD_KEYS[:7] + CARD_KEYS[8:]
    assert got["column_id"] == done["id"] and got["position"] == 0 and got["title"] == "a"
    after = stored(server, a["id"])
    assert after["updated_at"] > before["updated_at"]
    # Neighbours keep their positions: two cards at 0 in Done, b still at 1 in Todo.
    assert stored(server, x["id"])["position"] == 0 and stored(server, b["id"])["position"] == 1
    columns = board.get().json()["columns"]
    assert sorted(c["title"] for c in columns[1]["cards"]) == ["a", "x"]
    assert [c["title"] for c in columns[0]["cards"]] == ["b"]

    # Within a column it is the same operation; an absent position is 0.
    r = move(board, b["id"], json={"column_id": column["id"]})
    assert r.status_code == 200 and r.json()["position"] == 0
    r = move(board, b["id"], json={"column_id": column["id"], "position": 12})
    assert r.status_code == 200 and stored(server, b["id"])["position"] == 12


def test_move_errors_in_their_order(server, http, board, column, owner):
    card = board.card(column["id"], title="stays")
    viewer = User(server)
    add_member(server, board.project, viewer, VIEWER)
    foreign = Board(server, http, personal_project(server, owner), owner).column("Foreign")
    missing = str(ObjectId())
    cid = card["id"]
    json_type = {"Content-Type": "application/json"}
    cases = [
        (tokens.bearer(tokens.access_token("x")), cid, {"json": {"column_id": "zz"}}, 401, "Invalid user"),
        (owner.headers, "bad", {"json": {}}, 400, "Invalid card ID"),
        (owner.headers, missing, {"json": {}}, 400, "column_id is required"),
        (owner.headers, missing, {"json": {"column_id": ""}}, 400, "column_id is required"),
        (owner.headers, missing, {"data": "{", "headers": json_type}, 400, "column_id is required"),
        (owner.headers, missing, {"json": {"column_id": column["id"], "position": 1.5}}, 400,
         "column_id is required"),
        (owner.headers, missing, {"json": {"column_id": 42}}, 400, "column_id is required"),
        (owner.headers, missing, {"json": {"column_id": "zz"}}, 400, "Invalid column_id"),
        (owner.headers, missing, {"json": {"column_id": column["id"]}}, 404, "Card not found"),
        (viewer.headers, cid, {"json": {"column_id": column["id"]}}, 403, "Insufficient permissions"),
        (User(server).headers, cid, {"json": {"column_id": column["id"]}}, 403, "Insufficient permissions"),
        (owner.headers, cid, {"json": {"column_id": foreign["id"], "position": 3}}, 400, "Invalid column_id"),
        (owner.headers, cid, {"json": {"column_id": missing, "position": 3}}, 400, "Invalid column_id"),
    ]
    for headers, target, kwargs, status, text in cases:
        r = http.put(server.url(f"/api/cards/{target}/move"), headers=dict(headers, **kwargs.pop("headers", {})),
                     **kwargs)
        assert (r.status_code, r.json()) == (status, {"error": text}), (target, status, text)
    doc = stored(server, cid)
    assert doc["column_id"] == ObjectId(column["id"]) and doc["position"] == 0


# ---- the card routes' common errors, and delete ----

def test_missing_card_is_404_before_any_role(server, http):
    stranger = User(server)
    missing = str(ObjectId())
    for method, path, body in (("PUT", f"/api/cards/{missing}", {"title": "x"}),
                               ("PUT", f"/api/cards/{missing}/move", {"column_id": missing}),
                               ("DELETE", f"/api/cards/{missing}", None)):
        r = http.request(method, server.url(path), json=body, headers=stranger.headers)
        assert (r.status_code, r.json()) == (404, {"error": "Card not found"}), (method, path)
    for method, path in (("PUT", "/api/cards/123"), ("DELETE", "/api/cards/" + "g" * 24)):
        r = http.request(method, server.url(path), json={}, headers=stranger.headers)
        assert (r.status_code, r.json()) == (400, {"error": "Invalid card ID"})
        r = http.request(method, server.url(path), json={}, headers=tokens.bearer(tokens.access_token("x")))
        assert (r.status_code, r.json()) == (401, {"error": "Invalid user"})


@pytest.mark.parametrize("role,allowed", [(None, False), (0, False), (VIEWER, False), (EDITOR, True),
                                          (ADMIN, True)],
                         ids=["no role", "flags 0", "viewer", "editor", "admin"])
def test_card_access_rules(server, http, owner, role, allowed):
    user = User(server)
    project = personal_project(server, owner, [] if role is None else [(user, role)])
    b = Board(server, http, project, owner)
    col = b.column("C")
    card = b.card(col["id"], title="T")
    refused = (403, {"error": "Insufficient permissions"})

    r = http.post(server.url(f"/api/projects/{project}/columns/{col['id']}/cards"), json={"title": "U"},
                  headers=user.headers)
    assert (r.status_code == 201) if allowed else ((r.status_code, r.json()) == refused)
    r = update(b, card["id"], user=user, json={"title": "Changed", "assignees": [owner.email]})
    assert (r.status_code == 200) if allowed else ((r.status_code, r.json()) == refused)
    r = move(b, card["id"], user=user, json={"column_id": col["id"], "position": 5})
    assert (r.status_code == 200) if allowed else ((r.status_code, r.json()) == refused)
    doc = stored(server, card["id"])
    if not allowed:
        assert doc["title"] == "T" and doc["position"] == 0 and doc["assignees"] == []
        assert server.db.cards.count_documents({"project_id": project}) == 1
        assert assigns(b, owner) == []
    else:
        assert doc["title"] == "Changed" and doc["position"] == 5
        # Assigned by another user: the card's creator is notified like anyone.
        assert [n["message"] for n in assigns(b, owner)] == ['You have been assigned to the task "Changed"']
    r = http.delete(server.url(f"/api/cards/{card['id']}"), headers=user.headers)
    assert (r.status_code, r.json()) == ((200, {"message": "Card deleted"}) if allowed else refused)
    assert (stored(server, card["id"]) is None) == allowed


def test_delete_keeps_the_cards_notifications(server, board, column):
    ann = User(server)
    card = board.card(column["id"], title="Gone soon", assignees=[ann.email])
    other = board.card(column["id"], title="Stays")
    r = board.http.delete(board.url(f"/api/cards/{card['id']}"), headers=board.user.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Card deleted"})
    assert stored(server, card["id"]) is None and stored(server, other["id"]) is not None
    assert len(assigns(board, ann)) == 1
    r = board.http.delete(board.url(f"/api/cards/{card['id']}"), headers=board.user.headers)
    assert (r.status_code, r.json()) == (404, {"error": "Card not found"})
