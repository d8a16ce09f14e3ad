"""A board open in several browsers at once: what one person changes shows in the
others as it happens, a board whose connection dropped catches up, a person whose
access ends is told, and a notification arriving raises the unread count."""
import json
import re
import time

from playwright.sync_api import expect

from rooms_network import Network
from test_board_journeys import board, column, expect_cards, seed, settled, shown_order, stored_order, team_project


def live(page):
    return page.get_by_role("status").filter(has_text=re.compile(r"^\s*Live\s*$"))


def tile(page, title):
    return page.locator("[data-card-id]").filter(has=page.get_by_role("button", name=title, exact=True))


class Reads:
    """The requests of a page to a path that ends so, from now on."""

    def __init__(self, page, ending):
        self.seen = []
        page.on("request", lambda r: self.seen.append(r.url) if r.url.split("?")[0].endswith(ending) else None)


def open_board(open_page, account, project):
    page = open_page(account, f"/projects/{project['id']}")
    expect(live(page)).to_be_visible()
    # The board is read again once the subscription is in: past that, nothing is read.
    page.wait_for_load_state("networkidle")
    return page


def test_changes_show_on_every_open_board_as_they_happen(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    _, project = team_project(app, ada, (grace, 2))
    seed(app, ada, project, {"To Do": ["A", "B", "C"]})
    ada_page = open_board(open_page, ada, project)
    ada_tab = open_board(open_page, ada, project)  # a second tab of hers
    grace_page = open_board(open_page, grace, project)
    pages = (ada_page, ada_tab, grace_page)
    reads = [Reads(p, "/board") for p in pages]

    # Grace drags A to Done.
    started = time.monotonic()
    tile(grace_page, "A").drag_to(column(grace_page, "Done").locator("[data-card-list]"))
    expect_cards(ada_page, "Done", ["A"])
    print(f"a drag in one browser showed in the other after {1000 * (time.monotonic() - started):.0f} ms")
    expect_cards(ada_page, "To Do", ["B", "C"])

    # Ada adds a card and a column: each shows once in her tab, and in the others.
    todo = column(ada_page, "To Do")
    todo.get_by_role("button", name="Add a card").click()
    todo.get_by_label("Title of the new card in To Do").fill("Fresh")
    todo.get_by_label("Title of the new card in To Do").press("Enter")
    for page in pages:
        expect_cards(page, "To Do", ["B", "C", "Fresh"])
    ada_page.get_by_label("Title of the new column").fill("Review")
    ada_page.get_by_role("button", name="Add column").click()
    for page in pages:
        expect(page.locator("section.column h2")).to_have_text(["To Do", "In Progress", "Done", "Review"])

    # Grace moves the column left and renames it; Ada deletes B through the API.
    grace_page.get_by_role("button", name="Actions of the column Review").click()
    grace_page.get_by_role("button", name="Move left").click()
    grace_page.get_by_role("button", name="Actions of the column Review").click()
    grace_page.get_by_role("button", name="Rename").click()
    grace_page.get_by_label("Title of the column").fill("Checked")
    grace_page.get_by_label("Title of the column").press("Enter")
    b = next(c["id"] for c in board(app, ada, project)["columns"][0]["cards"] if c["title"] == "B")
    assert app.api("DELETE", f"/api/cards/{b}", ada).status_code == 200
    # Grace edits C's title in its dialog.
    grace_page.get_by_role("button", name="C", exact=True).click()
    dialog = grace_page.get_by_role("dialog", name="Edit card")
    dialog.get_by_label("Title").fill("C, reviewed")
    dialog.get_by_role("button", name="Save").click()
    expect(dialog).to_be_hidden()

    want = [("To Do", ["C, reviewed", "Fresh"]), ("In Progress", []), ("Checked", []), ("Done", ["A"])]
    for page in pages:
        expect(page.locator("section.column h2")).to_have_text([t for t, _ in want])
        expect_cards(page, "To Do", ["C, reviewed", "Fresh"])
        settled(page)
    assert stored_order(app, ada, project) == want
    for page in pages:
        assert shown_order(page) == want
    # All of it came as events: no board was read again.
    assert [r.seen for r in reads] == [[], [], []]


def test_a_board_catches_up_after_its_connection_drops_and_leaves_its_project_behind(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    _, project = team_project(app, ada, (grace, 2))
    seed(app, ada, project, {"To Do": ["A", "B"]})
    page = open_page(grace, None)
    network = Network(page, only=r"/ws/events")
    frames = []
    page.on("websocket", lambda ws: ws.on("framesent", lambda payload: frames.append(json.loads(payload))))
    page.goto(f"/projects/{project['id']}")
    expect(live(page)).to_be_visible()

    network.cut()
    expect(page.get_by_role("status").filter(has_text="Connection lost")).to_be_visible()
    # What changes meanwhile reaches her by no event.
    columns = {c["title"]: c["id"] for c in board(app, ada, project)["columns"]}
    a = board(app, ada, project)["columns"][0]["cards"][0]["id"]
    assert app.api("PUT", f"/api/cards/{a}/move", ada, json={"column_id": columns["Done"], "position": 0}).status_code == 200
    assert app.api("DELETE", f"/api/projects/{project['id']}/columns/{columns['In Progress']}", ada).status_code == 200
    network.restore()
    expect(live(page)).to_be_visible(timeout=60_000)
    expect(page.locator("section.column h2")).to_have_text(["To Do", "Done"])
    expect_cards(page, "Done", ["A"])
    expect_cards(page, "To Do", ["B"])

    # Leaving the board ends the subscription.
    page.get_by_role("link", name="Projects", exact=True).click()
    expect(page.get_by_role("heading", name="Projects", exact=True)).to_be_visible()
    deadline = time.monotonic() + 10
    while frames[-1:] != [{"type": "unsubscribe", "project_id": project["id"]}] and time.monotonic() < deadline:
        page.wait_for_timeout(50)
    assert frames[-1:] == [{"type": "unsubscribe", "project_id": project["id"]}]
    assert {"type": "subscribe", "project_id": project["id"]} in frames


def test_a_person_removed_from_the_team_is_told_on_the_board(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team, project = team_project(app, ada, (grace, 2))
    seed(app, ada, project, {"To Do": ["A"]})
    page = open_board(open_page, grace, project)

    assert app.api("DELETE", f"/api/teams/{team['id']}/members/{grace.id}", ada).status_code == 200
    expect(page.get_by_role("alert").filter(has_text="You no longer have access to this board.")).to_be_visible()
    # The page reads the project again, which is closed to her now.
    expect(page.locator("section.column")).to_have_count(0)


def test_a_notification_arriving_live_raises_the_unread_count(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    own = app.api("POST", "/api/projects", grace, json={"name": "Notes", "description": ""}).json()
    # Her own board shows when her event socket is in (its subscription admitted).
    page = open_board(open_page, grace, own)
    inbox = page.get_by_role("navigation", name="Main").get_by_role("link", name=re.compile(r"^Inbox"))
    expect(inbox).to_have_accessible_name("Inbox")
    reads = Reads(page, "/api/notifications")

    team = app.api("POST", "/api/teams", ada, json={"name": "Engines", "workspace_id": ""}).json()
    r = app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 2})
    assert r.status_code == 201, r.text
    expect(inbox).to_have_accessible_name("Inbox, 1 unread")

    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada, json={"name": "Mill", "description": ""}).json()
    todo = board(app, ada, project)["columns"][0]
    r = app.api("POST", f"/api/projects/{project['id']}/columns/{todo['id']}/cards", ada,
                json={"title": "Punch the cards", "assignees": [grace.email]})
    assert r.status_code == 201, r.text
    expect(inbox).to_have_accessible_name("Inbox, 2 unread")
    # Both came over the socket: the inbox was not asked.
    assert reads.seen == []
