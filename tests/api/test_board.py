"""A project's board and its columns: the board read, create, rename, position and
delete, with their access rules and their silent failures."""
import time
from datetime import datetime, timezone

import pytest
from bson import ObjectId

import tokens
from boards_fixtures import ADMIN, EDITOR, OWNER, VIEWER, Board, User, personal_project, team_project

ZERO = "0" * 24
COLUMN_KEYS = ["id", "project_id", "title", "position", "created_at", "updated_at"]


@pytest.fixture
def owner(server):
    return User(server, "Owner")


@pytest.fixture
def board(server, http, owner):
    return Board(server, http, personal_project(server, owner), owner)


def rfc3339(stored):
    """The JSON text of a stored time: UTC, with the non-zero millisecond digits."""
    text = stored.strftime("%Y-%m-%dT%H:%M:%S")
    ms = stored.microsecond // 1000
    if ms:
        text += ("." + "%03d" % ms).rstrip("0")
    return text + "Z"


def titles(answer):
    return [(c["title"], c["position"]) for c in answer["columns"]]


def stored_column(server, column_id):
    return server.db.board_columns.find_one({"_id": ObjectId(column_id)})


def test_empty_board_answers_its_two_keys(board):
    r = board.get()
    assert r.status_code == 200, r.text
    assert r.text == '{"columns":[],"project_id":"%s"}' % board.project


def test_board_lists_columns_and_cards_by_position_in_record_layout(server, board):
    todo = board.column("Todo")
    done = board.column("Done")
    empty = board.column("Empty")
    # Positions set by the client: Done first, then Todo, then Empty.
    for column, position in ((done, -5), (todo, 3), (empty, 40)):
        r = board.http.put(board.url(f"/api/projects/{board.project}/columns/{column['id']}/position"),
                           json={"position": position}, headers=board.user.headers)
        assert r.status_code == 200, r.text
    a = board.card(todo["id"], title="a")
    b = board.card(todo["id"], title="b")
    c = board.card(done["id"], title="c")
    # a moves behind b within its column.
    r = board.http.put(board.url(f"/api/cards/{a['id']}/move"), json={"column_id": todo["id"], "position": 7},
                       headers=board.user.headers)
    assert r.status_code == 200, r.text

    r = board.get()
    assert r.status_code == 200
    got = r.json()
    assert list(got) == ["columns", "project_id"]
    assert got["project_id"] == str(board.project)
    assert titles(got) == [("Done", -5), ("Todo", 3), ("Empty", 40)]
    for column in got["columns"]:
        assert list(column) == COLUMN_KEYS + ["cards"]
    assert [card["title"] for card in got["columns"][0]["cards"]] == ["c"]
    assert [card["title"] for card in got["columns"][1]["cards"]] == ["b", "a"]
    assert got["columns"][2]["cards"] == []
    # Columns and cards carry their stored values (UTC, milliseconds).
    stored = stored_column(server, todo["id"])
    listed = got["columns"][1]
    assert listed["id"] == todo["id"] and listed["project_id"] == str(board.project)
    assert listed["created_at"] == rfc3339(stored["created_at"])
    assert listed["updated_at"] == rfc3339(stored["updated_at"])
    card_b = got["columns"][1]["cards"][0]
    assert card_b["id"] == b["id"] and card_b["column_id"] == todo["id"]
    assert c["id"] == got["columns"][0]["cards"][0]["id"]


def test_cards_are_read_by_their_column_only(server, board, owner):
    """A card belongs to the column its column_id names, whatever its project_id; a
    card of another project's column is not listed."""
    col = board.column("Mine")
    elsewhere = personal_project(server, owner)
    other_board = Board(server, board.http, elsewhere, owner)
    other_col = other_board.column("Theirs")
    other_board.card(other_col["id"], title="not here")
    server.db.cards.insert_one({
        "column_id": ObjectId(col["id"]), "project_id": elsewhere, "title": "stray",
        "priority": "Low", "color": "red", "assignees": None, "subtasks": None, "position": 0,
        "created_by": owner.id, "created_at": datetime(2024, 1, 1, tzinfo=timezone.utc),
        "updated_at": datetime(2024, 1, 1, tzinfo=timezone.utc)})

    got = board.get().json()
    cards = got["columns"][0]["cards"]
    assert [c["title"] for c in cards] == ["stray"]
    # Stored without lists: answered with null lists, as stored.
    assert cards[0]["assignees"] is None and cards[0]["subtasks"] is None
    assert cards[0]["project_id"] == str(elsewhere)
    assert cards[0]["created_at"] == "2024-01-01T00:00:00Z"


def test_a_column_whose_cards_cannot_be_read_is_listed_without_cards(server, board, owner):
    good = board.column("Good")
    bad = board.column("Bad")
    board.card(good["id"], title="fine")
    board.card(bad["id"], title="also fine")
    # A title that is no text does not decode: that column's cards cannot be read.
    server.db.cards.insert_one({"column_id": ObjectId(bad["id"]), "project_id": board.project,
                                "title": 12, "position": 1})
    got = board.get().json()
    assert titles(got) == [("Good", 0), ("Bad", 1)]
    assert [c["title"] for c in got["columns"][0]["cards"]] == ["fine"]
    assert got["columns"][1]["cards"] == []


@pytest.mark.parametrize("position", [-1, 9])
def test_columns_that_cannot_be_read_list_no_columns(server, board, position):
    """Whether the column that does not decode comes first or after readable ones,
    the query ran: the board is answered, with no columns."""
    board.column("Readable")
    server.db.board_columns.insert_one({"project_id": board.project, "title": ["not text"],
                                        "position": position})
    r = board.get()
    assert r.status_code == 200, r.text
    assert r.json()["columns"] == []


def test_positions_append_and_deletion_leaves_gaps(server, board):
    first = board.column("First")
    second = board.column("Second")
    assert (first["position"], second["position"]) == (0, 1)
    r = board.http.delete(board.url(f"/api/projects/{board.project}/columns/{first['id']}"),
                          headers=board.user.headers)
    assert r.status_code == 200 and r.json() == {"message": "Column deleted"}
    third = board.column("Third")
    # The count is 1 again, equal to an existing position; both are listed.
    assert third["position"] == 1
    got = board.get().json()
    assert sorted(titles(got)) == [("Second", 1), ("Third", 1)]


def test_create_column_answers_the_new_record(server, board):
    before = time.time()
    col = board.column("  ")  # blanks are a title
    assert list(col) == COLUMN_KEYS
    assert col["title"] == "  " and col["project_id"] == str(board.project) and col["position"] == 0
    assert col["created_at"] == col["updated_at"]
    stored = stored_column(server, col["id"])
    assert stored["title"] == "  " and stored["position"] == 0 and stored["project_id"] == board.project
    assert stored["created_at"].replace(tzinfo=timezone.utc).timestamp() >= before - 1


@pytest.mark.parametrize("body,kwargs", [
    ({"title": ""}, {}),
    ({}, {}),
    ({"title": 5}, {}),
    (None, {"data": "{not json", "headers": {"Content-Type": "application/json"}}),
], ids=["empty title", "no title", "title not a text", "malformed json"])
def test_create_column_needs_a_title_before_any_role(server, http, owner, body, kwargs):
    stranger = User(server)
    project = personal_project(server, owner)
    headers = dict(stranger.headers, **kwargs.pop("headers", {}))
    r = http.post(server.url(f"/api/projects/{project}/columns"), json=body, headers=headers, **kwargs)
    assert (r.status_code, r.json()) == (400, {"error": "Title is required"})
    assert server.db.board_columns.count_documents({"project_id": project}) == 0


def test_prologue_errors(server, http, board):
    col = board.column("C")
    bad_caller = tokens.bearer(tokens.access_token("not-an-object-id"))
    p, c = str(board.project), col["id"]
    cases = [
        ("GET", f"/api/projects/{p}/board", None, bad_caller, 401, "Invalid user"),
        ("GET", "/api/projects/xyz/board", None, board.user.headers, 400, "Invalid project ID"),
        ("POST", f"/api/projects/{p}/columns", {"title": "t"}, bad_caller, 401, "Invalid user"),
        ("POST", f"/api/projects/{p[:-1]}/columns", {"title": "t"}, board.user.headers, 400,
         "Invalid project ID"),
        ("PUT", f"/api/projects/zz/columns/{c}", {"title": "t"}, board.user.headers, 400,
         "Invalid project ID"),
        ("PUT", f"/api/projects/{p}/columns/{c}x", {"title": "t"}, board.user.headers, 400,
         "Invalid column ID"),
        ("PUT", f"/api/projects/{p}/columns/zz/position", {"position": 1}, board.user.headers, 400,
         "Invalid column ID"),
        ("DELETE", f"/api/projects/{p}/columns/zz", None, board.user.headers, 400, "Invalid column ID"),
        ("DELETE", f"/api/projects/zz/columns/{c}", None, bad_caller, 401, "Invalid user"),
    ]
    for method, path, body, headers, status, text in cases:
        r = http.request(method, server.url(path), json=body, headers=headers)
        assert (r.status_code, r.json()) == (status, {"error": text}), (method, path)
    assert stored_column(server, c)["title"] == "C"


def test_rename(server, board):
    col = board.column("Old")
    r = board.http.put(board.url(f"/api/projects/{board.project}/columns/{col['id']}"), json={"title": "New"},
                       headers=board.user.headers)
    assert r.status_code == 200, r.text
    got = r.json()
    assert list(got) == COLUMN_KEYS
    assert got["title"] == "New" and got["id"] == col["id"] and got["position"] == 0
    assert got["updated_at"] != col["updated_at"]
    assert stored_column(server, col["id"])["title"] == "New"


@pytest.mark.parametrize("kwargs", [
    {"json": {"title": ""}},
    {"json": {}},
    {"json": {"title": None}},
    {"json": {"title": 7}},
    {"data": "garbage", "headers": {"Content-Type": "application/json"}},
], ids=["empty title", "no title", "title null", "title not a text", "malformed json"])
def test_rename_without_a_title_only_touches_updated_at(server, board, kwargs):
    col = board.column("Keep")
    before = stored_column(server, col["id"])
    time.sleep(0.01)
    headers = dict(board.user.headers, **kwargs.pop("headers", {}))
    r = board.http.put(board.url(f"/api/projects/{board.project}/columns/{col['id']}"), headers=headers,
                       **kwargs)
    assert r.status_code == 200, r.text
    assert r.json()["title"] == "Keep"
    after = stored_column(server, col["id"])
    assert after["title"] == "Keep" and after["position"] == before["position"]
    assert after["updated_at"] > before["updated_at"]
    assert after["created_at"] == before["created_at"]


@pytest.mark.parametrize("kwargs,position", [
    ({"json": {"position": 4}}, 4),
    ({"json": {"position": -2}}, -2),
    ({"json": {"position": 3000000000}}, 3000000000),
    ({"json": {}}, 0),
    ({"json": {"position": None}}, 0),
    # An unreadable body counts as position 0.
    ({"json": {"position": 1.5}}, 0),
    ({"json": {"position": "2"}}, 0),
    ({}, 0),
], ids=["4", "-2", "beyond 32 bits", "no position", "position null", "fraction", "text", "no body"])
def test_reorder_sets_only_this_columns_position(server, board, kwargs, position):
    a = board.column("A")
    b = board.column("B")
    r = board.http.put(board.url(f"/api/projects/{board.project}/columns/{b['id']}/position"),
                       headers=board.user.headers, **kwargs)
    assert r.status_code == 200, r.text
    assert r.text == '{"id":"%s","position":%d}' % (b["id"], position)
    assert stored_column(server, b["id"])["position"] == position
    assert stored_column(server, a["id"])["position"] == 0


def test_reorder_of_a_column_not_in_the_project_echoes_and_changes_nothing(server, http, board, owner):
    other = Board(server, http, personal_project(server, owner), owner)
    theirs = other.column("Theirs")
    for column_id in (theirs["id"], str(ObjectId()), theirs["id"].upper()):
        r = http.put(server.url(f"/api/projects/{board.project}/columns/{column_id}/position"),
                     json={"position": 9}, headers=owner.headers)
        assert r.status_code == 200, r.text
        assert r.json() == {"id": column_id.lower(), "position": 9}
    assert stored_column(server, theirs["id"])["position"] == 0


def test_delete_destroys_the_columns_cards_only(server, http, board, owner):
    keep = board.column("Keep")
    gone = board.column("Gone")
    board.card(keep["id"], title="kept")
    board.card(gone["id"], title="lost 1")
    board.card(gone["id"], title="lost 2")
    # Another project cannot delete this project's column through its own path.
    other = personal_project(server, owner)
    r = http.delete(server.url(f"/api/projects/{other}/columns/{keep['id']}"), headers=owner.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Column deleted"})
    assert stored_column(server, keep["id"]) is not None

    r = http.delete(server.url(f"/api/projects/{board.project}/columns/{gone['id']}"), headers=owner.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Column deleted"})
    assert stored_column(server, gone["id"]) is None
    assert server.db.cards.count_documents({"column_id": ObjectId(gone["id"])}) == 0
    assert [c["title"] for c in server.db.cards.find({"column_id": ObjectId(keep["id"])})] == ["kept"]
    # Nothing matched: the same answer.
    r = http.delete(server.url(f"/api/projects/{board.project}/columns/{gone['id']}"), headers=owner.headers)
    assert (r.status_code, r.json()) == (200, {"message": "Column deleted"})


def attempt_all(server, http, project, column_id, user):
    """Each column operation as user: (name, status, answer)."""
    base = f"/api/projects/{project}"
    calls = [
        ("board", "GET", f"{base}/board", None),
        ("create", "POST", f"{base}/columns", {"title": "X"}),
        ("rename", "PUT", f"{base}/columns/{column_id}", {"title": "Y"}),
        ("position", "PUT", f"{base}/columns/{column_id}/position", {"position": 5}),
        ("delete", "DELETE", f"{base}/columns/{column_id}", None),
    ]
    out = {}
    for name, method, path, body in calls:
        r = http.request(method, server.url(path), json=body, headers=user.headers)
        out[name] = (r.status_code, r.json() if r.status_code >= 400 else None)
    return out


DENIED = (403, {"error": "Access denied"})
REFUSED = (403, {"error": "Insufficient permissions"})
OK = (200, None)
CREATED = (201, None)


@pytest.mark.parametrize("role,expected", [
    (None, {"board": DENIED, "create": REFUSED, "rename": REFUSED, "position": REFUSED, "delete": REFUSED}),
    (0, {"board": OK, "create": REFUSED, "rename": REFUSED, "position": REFUSED, "delete": REFUSED}),
    (VIEWER, {"board": OK, "create": REFUSED, "rename": REFUSED, "position": REFUSED, "delete": REFUSED}),
    (EDITOR, {"board": OK, "create": CREATED, "rename": OK, "position": OK, "delete": REFUSED}),
    (3, {"board": OK, "create": CREATED, "rename": OK, "position": OK, "delete": REFUSED}),
    (ADMIN, {"board": OK, "create": CREATED, "rename": OK, "position": OK, "delete": OK}),
    (OWNER, {"board": OK, "create": CREATED, "rename": OK, "position": OK, "delete": OK}),
], ids=["no role", "flags 0", "viewer", "editor", "flags 3", "admin", "owner"])
@pytest.mark.parametrize("kind", ["personal", "team"])
def test_access_rules(server, http, owner, role, expected, kind):
    user = User(server)
    if kind == "personal":
        members = [] if role is None else [(user, role)]
        project = personal_project(server, owner, members)
    else:
        members = [(owner, OWNER)] + ([] if role is None else [(user, role)])
        project = team_project(server, members)
    column = Board(server, http, project, owner).column("Col")
    got = attempt_all(server, http, project, column["id"], user)
    assert got == expected
    stored = stored_column(server, column["id"])
    if expected["delete"] == REFUSED:
        # Refused changes left the column alone.
        assert stored is not None
        if expected["rename"] == REFUSED:
            assert (stored["title"], stored["position"]) == ("Col", 0)


def test_a_project_row_overrides_the_team_role(server, http, owner):
    member = User(server)
    project = team_project(server, [(owner, OWNER), (member, OWNER)])
    server.db.project_members.insert_one({"project_id": project, "user_id": member.id, "role_flags": VIEWER,
                                          "added_at": datetime.now(timezone.utc)})
    column = Board(server, http, project, owner).column("Col")
    got = attempt_all(server, http, project, column["id"], member)
    assert got == {"board": OK, "create": REFUSED, "rename": REFUSED, "position": REFUSED, "delete": REFUSED}


def test_unknown_project_is_refused_like_no_role(server, http, owner):
    missing = ObjectId()
    got = attempt_all(server, http, missing, ObjectId(), owner)
    assert got == {"board": DENIED, "create": REFUSED, "rename": REFUSED, "position": REFUSED,
                   "delete": REFUSED}
