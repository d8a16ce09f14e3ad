"""Calendar events of teams ("org") and projects: list with the literal month filter,
create, update, delete, and the role of the event's scope.

Teams, projects and memberships are seeded in the store (content_fixtures).
"""
from urllib.parse import quote

import pytest
from bson import ObjectId

import content_fixtures as cf
from content_fixtures import ADMIN, EDITOR, OWNER, PAST, VIEWER, auth

EVENT_KEYS = ["id", "title", "date", "time", "color", "description", "scope", "scope_id",
              "created_by", "created_at", "updated_at"]
FULL = {"title": "Launch", "date": "2025-03-14", "time": "09:30", "color": "#ff0000",
        "description": "big day"}


def calendar(kind, scope_id):
    return f"/api/{kind}/{scope_id}/events"


def seed_event(server, scope, scope_id, date, title="Seeded", **extra):
    """An event as the server stores it, with the month key of its date."""
    doc = {"title": title, "date": date, "time": "", "color": "blue", "description": "",
           "scope": scope, "scope_id": scope_id, "created_by": ObjectId(), "created_at": PAST,
           "updated_at": PAST}
    if len(date.encode()) >= 7 and date.encode()[:7].isascii():
        doc["date_month"] = date[:7]
    doc.update(extra)
    return server.db.events.insert_one(doc).inserted_id


def listing(server, http, kind, scope_id, user, month=None):
    query = "" if month is None else "?month=" + quote(month, safe="")
    r = http.get(server.url(calendar(kind, scope_id) + query), headers=auth(user))
    assert r.status_code == 200, r.text
    return r.json()


@pytest.fixture
def places(server):
    """A team and one of its projects, each with an editor; the names of their scopes."""
    team_id, team_users = cf.team(server, ed=EDITOR)
    project_id, project_users = cf.project(server, team_id, ed=EDITOR)
    return {"teams": (team_id, team_users["ed"], "org"),
            "projects": (project_id, project_users["ed"], "project")}


@pytest.mark.parametrize("kind", ["teams", "projects"])
def test_create_stores_texts_as_sent_under_the_scope(server, http, places, kind):
    scope_id, editor, scope = places[kind]
    body = {**FULL, "date": "next tuesday", "time": "  after lunch ", "scope": "other",
            "scope_id": str(ObjectId())}
    r = http.post(server.url(calendar(kind, scope_id)), json=body, headers=auth(editor))
    assert r.status_code == 201, r.text
    ev = r.json()
    assert list(ev) == EVENT_KEYS
    assert {k: ev[k] for k in FULL} == {**FULL, "date": "next tuesday", "time": "  after lunch "}
    assert (ev["scope"], ev["scope_id"], ev["created_by"]) == (scope, str(scope_id), str(editor))
    assert ev["created_at"] == ev["updated_at"]
    stored = server.db.events.find_one({"_id": ObjectId(ev["id"])})
    assert (stored["scope"], stored["scope_id"], stored["time"]) == (scope, scope_id,
                                                                    "  after lunch ")

    # Missing keys give empty texts.
    r = http.post(server.url(calendar(kind, scope_id)), json={"title": "T", "date": "2025-01-01"},
                  headers=auth(editor))
    assert r.status_code == 201, r.text
    assert {k: r.json()[k] for k in ("time", "color", "description")} == {
        "time": "", "color": "", "description": ""}


@pytest.mark.parametrize("kind,invalid", [("teams", "Invalid team ID"),
                                          ("projects", "Invalid project ID")])
def test_create_checks_in_order_and_writes_nothing_on_refusal(server, http, places, kind,
                                                              invalid):
    scope_id, editor, _ = places[kind]
    viewer = ObjectId()
    if kind == "teams":
        cf.add_team_member(server, scope_id, viewer, VIEWER)
    else:
        cf.add_project_member(server, scope_id, viewer, VIEWER)
    url = server.url(calendar(kind, scope_id))
    required = "title and date are required"
    cases = [
        # Not a member, and no date: the body is checked first.
        (ObjectId(), url, {"title": "T"}, 400, required),
        (ObjectId(), url, {"date": "2025-01-01"}, 400, required),
        (editor, url, {"title": "T", "date": ""}, 400, required),
        (editor, url, {"title": "T", "date": 20250101}, 400, required),
        (editor, url, "[1, 2", 400, required),
        (ObjectId(), url, {"title": "T", "date": "2025-01-01"}, 403, "Insufficient permissions"),
        (viewer, url, {"title": "T", "date": "2025-01-01"}, 403, "Insufficient permissions"),
        (editor, server.url(f"/api/{kind}/{'g' * 24}/events"), {"title": "T"}, 400, invalid),
        ("nobody", url, {"title": "T", "date": "2025-01-01"}, 401, "Invalid user"),
    ]
    for user, target, body, status, error in cases:
        if isinstance(body, str):
            r = http.post(target, data=body,
                          headers={**auth(user), "Content-Type": "application/json"})
        else:
            r = http.post(target, json=body, headers=auth(user))
        assert (r.status_code, r.json()) == (status, {"error": error}), (user, body)
    assert server.db.events.count_documents({"scope_id": scope_id}) == 0


def test_list_is_the_scopes_events_in_date_order(server, http):
    team_id, users = cf.team(server, viewer=VIEWER)
    project_id, _ = cf.project(server, team_id)
    dates = ["2025-04-01", "2025-03-31", "2024-12-31", "2025-03-01"]
    ids = {d: seed_event(server, "org", team_id, d) for d in dates}
    # Same id, other scope; and another team.
    seed_event(server, "project", team_id, "2025-03-02")
    seed_event(server, "org", ObjectId(), "2025-03-03")
    seed_event(server, "project", project_id, "2025-03-04")

    got = listing(server, http, "teams", team_id, users["viewer"])
    assert [e["id"] for e in got] == [str(ids[d]) for d in sorted(dates)]
    assert all(list(e) == EVENT_KEYS and e["scope"] == "org" for e in got)

    march = listing(server, http, "teams", team_id, users["viewer"], "2025-03")
    assert [e["date"] for e in march] == ["2025-03-01", "2025-03-31"]
    # An empty month is no filter.
    assert len(listing(server, http, "teams", team_id, users["viewer"], "")) == 4
    assert listing(server, http, "teams", team_id, users["viewer"], "2026") == []

    # The project's calendar, reached through the team role.
    got = listing(server, http, "projects", project_id, users["viewer"])
    assert [(e["date"], e["scope"]) for e in got] == [("2025-03-04", "project")]


DATES = ["2025-03-10", "2025x03-01", "2025.03-01", "2025-0[3]-01", "[2025-03]", "2025-03$",
         "^2025-03", "(2025)", "a|b", "2025*03", "\\d2025", "\u00e9t\u00e9 2025", "2025-3-1",
         " 2025-03", "\n2025"]
MONTHS = [".", "2025.03", "2025-0[3]", "[2025", "^2025", "2025-03$", "(2025)", "(2025",
          "a|b", "2025*", ".*", "\\d", "\\", "2025-0?3", "\u00e9t\u00e9", "2025-3", " ",
          "\n", "*", "+", "?", "{1}", "2025-03\x00", "\x00", "$"]


def test_month_is_taken_literally(server, http):
    team_id, users = cf.team(server, viewer=VIEWER)
    for d in DATES:
        seed_event(server, "org", team_id, d)
    for month in MONTHS:
        got = listing(server, http, "teams", team_id, users["viewer"], month)
        expected = sorted(d for d in DATES if d.startswith(month))
        assert [e["date"] for e in got] == expected, repr(month)


def test_list_refusals(server, http):
    team_id, _ = cf.team(server)
    personal, owners = cf.project(server, owner=OWNER)
    for kind, scope_id in (("teams", team_id), ("projects", personal)):
        r = http.get(server.url(calendar(kind, scope_id)), headers=auth(ObjectId()))
        assert (r.status_code, r.json()) == (403, {"error": "Access denied"})
        r = http.get(server.url(calendar(kind, "1" * 23)), headers=auth(ObjectId()))
        assert r.status_code == 400
    assert listing(server, http, "projects", personal, owners["owner"]) == []


def update(server, http, event_id, user, body):
    if isinstance(body, str):
        return http.put(server.url(f"/api/events/{event_id}"), data=body,
                        headers={**auth(user), "Content-Type": "application/json"})
    return http.put(server.url(f"/api/events/{event_id}"), json=body, headers=auth(user))


@pytest.mark.parametrize("body,changed", [
    ({"color": ""}, {}),
    ({"color": "green", "time": "10:00"}, {"color": "green", "time": "10:00"}),
    ({"title": "New", "date": "2025-05-05", "description": "d"},
     {"title": "New", "date": "2025-05-05", "description": "d"}),
    ({"scope": "project", "scope_id": str(ObjectId()), "date": ""}, {}),
    ("not json at all", {}),
    ({"title": ["wrong type"]}, {}),
], ids=["empty color", "color and time", "title date description", "scope keys", "not json",
        "title not a text"])
def test_update_sets_non_empty_texts_and_moves_updated_at(server, http, body, changed):
    team_id, users = cf.team(server, ed=EDITOR)
    event_id = seed_event(server, "org", team_id, "2025-03-01", title="Old", time="08:00",
                          description="desc")
    before = {"title": "Old", "date": "2025-03-01", "time": "08:00", "color": "blue",
              "description": "desc"}
    r = update(server, http, event_id, users["ed"], body)
    assert r.status_code == 200, r.text
    ev = r.json()
    assert {k: ev[k] for k in before} == {**before, **changed}
    assert (ev["scope"], ev["scope_id"]) == ("org", str(team_id))
    assert cf.later_than(ev["updated_at"], PAST) and ev["created_at"] == "2024-01-02T03:04:05Z"
    stored = server.db.events.find_one({"_id": event_id})
    assert {k: stored[k] for k in before} == {**before, **changed}
    assert (stored["scope"], stored["scope_id"]) == ("org", team_id)


def test_roles_come_from_the_events_scope(server, http):
    team_id, team_users = cf.team(server, ed=EDITOR, admin=ADMIN, owner=OWNER)
    project_id, project_users = cf.project(server, team_id, ed=EDITOR, outsider_admin=ADMIN)
    # A team owner whose project row makes him a viewer of the project.
    cf.add_project_member(server, project_id, team_users["owner"], VIEWER)
    org_event = seed_event(server, "org", team_id, "2025-01-01")
    project_event = seed_event(server, "project", project_id, "2025-01-02")
    other_scope = seed_event(server, "something", project_id, "2025-01-03")

    cases = [
        # (user, event, may update, may delete)
        (team_users["ed"], org_event, True, False),
        (team_users["admin"], org_event, True, True),
        (project_users["outsider_admin"], org_event, False, False),
        (project_users["ed"], project_event, True, False),
        (project_users["outsider_admin"], project_event, True, True),
        # The team role reaches a project without a project row.
        (team_users["admin"], project_event, True, True),
        (team_users["owner"], project_event, False, False),
        (team_users["owner"], org_event, True, True),
        # Any scope other than "org" is a project scope.
        (project_users["ed"], other_scope, True, False),
        (ObjectId(), org_event, False, False),
    ]
    for user, event_id, may_update, _ in cases:
        r = update(server, http, event_id, user, {"description": "touched"})
        expected = 200 if may_update else 403
        assert r.status_code == expected, (user, event_id, r.text)
        if not may_update:
            assert r.json() == {"error": "Insufficient permissions"}
    for user, event_id, _, may_delete in cases:
        if not may_delete:
            r = http.delete(server.url(f"/api/events/{event_id}"), headers=auth(user))
            assert (r.status_code, r.json()) == (403, {"error": "Insufficient permissions"})
    assert server.db.events.count_documents({"_id": {"$in": [org_event, project_event]}}) == 2

    for user, event_id in ((team_users["admin"], org_event),
                           (project_users["outsider_admin"], project_event)):
        r = http.delete(server.url(f"/api/events/{event_id}"), headers=auth(user))
        assert (r.status_code, r.json()) == (200, {"message": "Event deleted"})
        assert server.db.events.count_documents({"_id": event_id}) == 0
        r = http.delete(server.url(f"/api/events/{event_id}"), headers=auth(user))
        assert (r.status_code, r.json()) == (404, {"error": "Event not found"})


def test_update_and_delete_refusals_in_order(server, http):
    team_id, users = cf.team(server, viewer=VIEWER)
    event_id = seed_event(server, "org", team_id, "2025-01-01")
    for method in ("put", "delete"):
        cases = [
            (users["viewer"], event_id, 403, "Insufficient permissions"),
            (ObjectId(), ObjectId(), 404, "Event not found"),
            (users["viewer"], "123", 400, "Invalid event ID"),
            ("123", event_id, 401, "Invalid user"),
        ]
        for user, target, status, error in cases:
            r = getattr(http, method)(server.url(f"/api/events/{target}"), json={"title": "X"},
                                      headers=auth(user))
            assert (r.status_code, r.json()) == (status, {"error": error}), (method, user)
    stored = server.db.events.find_one({"_id": event_id})
    assert (stored["title"], stored["updated_at"]) == ("Seeded", PAST.replace(tzinfo=None))


def test_start_up_indexes_events_by_scope_and_date(server):
    assert cf.index_keys(server, "events") == {
        (("scope", 1), ("scope_id", 1), ("date", 1)): False,
        (("scope", 1), ("scope_id", 1), ("date_month", 1)): False}
