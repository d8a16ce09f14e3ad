"""A project's board as people use it: columns and cards made, edited and deleted,
cards moved by dragging and with the keyboard, a move the server refuses taken
back, and the board on a phone."""
import re

from playwright.sync_api import expect


def team_project(app, owner, *members, name="Mill"):
    """A team of owner's with members (account, role flags) and a project of it.
    The project's board starts with To Do, In Progress and Done."""
    team = app.api("POST", "/api/teams", owner, json={"name": "Engines", "workspace_id": ""}).json()
    for account, flags in members:
        r = app.api("POST", f"/api/teams/{team['id']}/members/invite", owner,
                    json={"email": account.email, "role_flags": flags})
        assert r.status_code == 201, r.text
    project = app.api("POST", f"/api/teams/{team['id']}/projects", owner,
                      json={"name": name, "description": ""}).json()
    return team, project


def board(app, account, project):
    r = app.api("GET", f"/api/projects/{project['id']}/board", account)
    assert r.status_code == 200, r.text
    return r.json()


def stored_order(app, account, project):
    """Column titles with their card titles, in the order the server reads them."""
    return [(c["title"], [card["title"] for card in c["cards"]]) for c in board(app, account, project)["columns"]]


def seed(app, account, project, cards):
    """Cards made through the API: {column title: [card titles]}."""
    columns = {c["title"]: c["id"] for c in board(app, account, project)["columns"]}
    for column, titles in cards.items():
        for title in titles:
            r = app.api("POST", f"/api/projects/{project['id']}/columns/{columns[column]}/cards", account,
                        json={"title": title})
            assert r.status_code == 201, r.text


def column(page, title):
    return page.get_by_role("region", name=title, exact=True)


def expect_cards(page, title, titles):
    expect(column(page, title).locator("[data-card-id] .title")).to_have_text(titles)


def settled(page):
    """Waits until no move of the page waits for the server."""
    expect(page.locator(".board")).to_have_attribute("aria-busy", "false")


def shown_order(page):
    names = page.locator("section.column h2").all_inner_texts()
    return [(name, column(page, name).locator("[data-card-id] .title").all_inner_texts()) for name in names]


def test_columns_and_cards_made_edited_and_deleted(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    _, project = team_project(app, ada, (grace, 2))
    page = open_page(ada, f"/projects/{project['id']}")
    expect(page.locator("section.column h2")).to_have_text(["To Do", "In Progress", "Done"])

    # A column added at the end, renamed, moved one to the left.
    page.get_by_label("Title of the new column").fill("Review")
    page.get_by_role("button", name="Add column").click()
    expect(page.locator("section.column h2")).to_have_text(["To Do", "In Progress", "Done", "Review"])
    page.get_by_role("button", name="Actions of the column Review").click()
    page.get_by_role("button", name="Rename").click()
    page.get_by_label("Title of the column").fill("Checked")
    page.get_by_label("Title of the column").press("Enter")
    page.get_by_role("button", name="Actions of the column Checked").click()
    page.get_by_role("button", name="Move left").click()
    expect(page.locator("section.column h2")).to_have_text(["To Do", "In Progress", "Checked", "Done"])
    settled(page)
    assert [c for c, _ in stored_order(app, ada, project)] == ["To Do", "In Progress", "Checked", "Done"]

    # Cards added one after the other keep the form open for the next.
    todo = column(page, "To Do")
    todo.get_by_role("button", name="Add a card").click()
    for title in ("Write the README", "Fix the build", "Plan the release"):
        todo.get_by_label("Title of the new card in To Do").fill(title)
        todo.get_by_label("Title of the new card in To Do").press("Enter")
        expect(todo.locator(".title").last).to_have_text(title)
    expect_cards(page, "To Do", ["Write the README", "Fix the build", "Plan the release"])

    # Every field of a card, edited in its dialog.
    page.get_by_role("button", name="Write the README").click()
    dialog = page.get_by_role("dialog", name="Edit card")
    dialog.get_by_label("Title").fill("Write the README & guide")
    dialog.get_by_label("Description").fill("For people new to the Engine.\nWith pictures.")
    dialog.get_by_label("Priority").select_option("High")
    dialog.get_by_role("radio", name="Green").check()
    dialog.get_by_label("Due date").fill("2025-03-14")
    dialog.get_by_role("checkbox", name=re.compile("Grace Hopper")).check()
    dialog.get_by_label("New subtask").fill("Outline")
    dialog.get_by_label("New subtask").press("Enter")
    dialog.get_by_label("New subtask").fill("Draft")
    dialog.get_by_role("button", name="Add subtask").click()
    dialog.get_by_role("checkbox", name="Done: Outline").check()
    dialog.get_by_role("button", name="Save").click()
    expect(dialog).to_be_hidden()
    tile = todo.locator("[data-card-id]").first
    expect(tile.locator(".title")).to_have_text("Write the README & guide")
    expect(tile).to_contain_text("High")
    expect(tile.locator("time")).to_have_attribute("datetime", "2025-03-14")
    expect(tile).to_contain_text("1/2")

    card = board(app, ada, project)["columns"][0]["cards"][0]
    assert {k: card.get(k) for k in ("title", "description", "priority", "color", "due_date", "assignees",
                                     "subtasks")} == {
        "title": "Write the README & guide",
        "description": "For people new to the Engine.\nWith pictures.",
        "priority": "High",
        "color": "green",
        "due_date": "2025-03-14T00:00:00Z",
        "assignees": [grace.email],
        "subtasks": [{"id": 1, "text": "Outline", "done": True}, {"id": 2, "text": "Draft", "done": False}],
    }
    notes = app.api("GET", "/api/notifications", grace).json()
    assert [n["message"] for n in notes if n["type"] == "assign"] == ['You have been assigned to the task "Write the README & guide"']

    # The dialog shows what is stored; the due date and a subtask taken off again.
    page.get_by_role("button", name="Write the README & guide").click()
    expect(dialog.get_by_label("Due date")).to_have_value("2025-03-14")
    expect(dialog.get_by_role("checkbox", name=re.compile("Grace Hopper"))).to_be_checked()
    dialog.get_by_role("button", name="No due date").click()
    dialog.get_by_role("button", name="Remove the subtask Draft").click()
    dialog.get_by_role("button", name="Save").click()
    expect(dialog).to_be_hidden()
    expect(tile.locator("time")).to_have_count(0)
    card = board(app, ada, project)["columns"][0]["cards"][0]
    assert "due_date" not in card
    assert card["subtasks"] == [{"id": 1, "text": "Outline", "done": True}]
    assert (card["title"], card["assignees"]) == ("Write the README & guide", [grace.email])

    # A card deleted from its dialog, after a question.
    page.get_by_role("button", name="Fix the build").click()
    dialog.get_by_role("button", name="Delete card…").click()
    page.get_by_role("dialog", name="Delete this card?").get_by_role("button", name="Delete card").click()
    expect_cards(page, "To Do", ["Write the README & guide", "Plan the release"])

    # A column with its cards, also after a question; Cancel keeps it.
    page.get_by_role("button", name="Actions of the column To Do").click()
    page.get_by_role("button", name="Delete column…").click()
    confirm = page.get_by_role("dialog", name="Delete the column To Do?")
    expect(confirm).to_contain_text("Its 2 cards are deleted with it.")
    confirm.get_by_role("button", name="Cancel").click()
    page.get_by_role("button", name="Actions of the column To Do").click()
    page.get_by_role("button", name="Delete column…").click()
    confirm.get_by_role("button", name="Delete column").click()
    expect(page.locator("section.column h2")).to_have_text(["In Progress", "Checked", "Done"])
    assert stored_order(app, ada, project) == [("In Progress", []), ("Checked", []), ("Done", [])]

    # A new column after the deletion goes to the end, although its position is
    # the number of columns, which another column has.
    page.get_by_label("Title of the new column").fill("Later")
    page.get_by_role("button", name="Add column").click()
    expect(page.locator("section.column h2")).to_have_text(["In Progress", "Checked", "Done", "Later"])
    settled(page)
    page.reload()
    expect(page.locator("section.column h2")).to_have_text(["In Progress", "Checked", "Done", "Later"])


def test_cards_dragged_and_moved_by_keys_keep_their_order(app, open_page):
    ada = app.register("Ada Lovelace")
    _, project = team_project(app, ada)
    seed(app, ada, project, {"To Do": ["A", "B", "C", "D"], "In Progress": ["E"]})
    page = open_page(ada, f"/projects/{project['id']}")
    expect_cards(page, "To Do", ["A", "B", "C", "D"])

    def tile(title):
        return page.locator("[data-card-id]").filter(has=page.get_by_role("button", name=title, exact=True))

    # Within a column: D dropped on the upper half of B lands before it.
    tile("D").drag_to(tile("B"), target_position={"x": 40, "y": 4})
    expect_cards(page, "To Do", ["A", "D", "B", "C"])
    # Into an empty column, and before a card of another column.
    tile("A").drag_to(column(page, "Done").locator("[data-card-list]"))
    tile("C").drag_to(tile("E"), target_position={"x": 40, "y": 4})
    expect_cards(page, "To Do", ["D", "B"])
    expect_cards(page, "In Progress", ["C", "E"])
    expect_cards(page, "Done", ["A"])

    # With the keyboard: B to the next column, at its place there, then up one.
    page.get_by_role("button", name="B", exact=True).focus()
    page.keyboard.press("Shift+ArrowRight")
    expect_cards(page, "In Progress", ["C", "B", "E"])
    expect(page.get_by_role("button", name="B", exact=True)).to_be_focused()
    page.keyboard.press("Shift+ArrowUp")
    expect_cards(page, "In Progress", ["B", "C", "E"])
    # Arrows alone go from card to card; Shift+Left takes E back to To Do.
    page.keyboard.press("ArrowDown")
    page.keyboard.press("ArrowDown")
    expect(page.get_by_role("button", name="E", exact=True)).to_be_focused()
    page.keyboard.press("Shift+ArrowLeft")
    expect_cards(page, "To Do", ["D", "E"])
    expect(page.locator("[aria-live=polite]").filter(has_text="Moved E")).to_have_text(
        re.compile(r"Moved E to To Do, 2 of 2\."))

    want = [("To Do", ["D", "E"]), ("In Progress", ["B", "C"]), ("Done", ["A"])]
    settled(page)
    assert stored_order(app, ada, project) == want
    page.reload()
    expect_cards(page, "In Progress", ["B", "C"])
    assert shown_order(page) == want

    # The keys, on "?".
    page.get_by_role("button", name="D", exact=True).focus()
    page.keyboard.press("?")
    keys = page.get_by_role("dialog", name="Keys of the board")
    expect(keys.get_by_role("row", name=re.compile("Move the card to the previous or next column"))).to_be_visible()
    expect(keys.get_by_role("row", name=re.compile("Shift"))).to_have_count(2)
    page.keyboard.press("Escape")
    expect(keys).to_be_hidden()
    expect(page.get_by_role("button", name="D", exact=True)).to_be_focused()


def test_a_refused_move_is_taken_back_with_the_reason(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team, project = team_project(app, ada, (grace, 2))
    seed(app, ada, project, {"To Do": ["Write the README", "Fix the build"]})
    page = open_page(grace, f"/projects/{project['id']}")
    expect_cards(page, "To Do", ["Write the README", "Fix the build"])

    # Grace is made a viewer while her board is open. Her next move is held on its
    # way to the server, to see it shown before the answer; a second move made
    # meanwhile waits for the first.
    r = app.api("PUT", f"/api/teams/{team['id']}/members/{grace.id}", ada, json={"role_flags": 1})
    assert r.status_code == 200, r.text
    held = []
    page.route("**/api/cards/*/move", lambda route: held.append(route))
    page.get_by_role("button", name="Fix the build").focus()
    with page.expect_request("**/api/cards/*/move"):
        page.keyboard.press("Shift+ArrowRight")
    expect_cards(page, "In Progress", ["Fix the build"])
    expect_cards(page, "To Do", ["Write the README"])
    page.keyboard.press("Shift+ArrowRight")
    expect_cards(page, "Done", ["Fix the build"])
    expect_cards(page, "In Progress", [])
    assert len(held) == 1
    held[0].continue_()

    expect(page.get_by_role("alert").filter(has_text="Insufficient permissions")).to_have_text(
        re.compile(r"The card is back where it was: Insufficient permissions"))
    expect_cards(page, "To Do", ["Write the README", "Fix the build"])
    expect_cards(page, "Done", [])
    # The second move was taken back with the first, unsent.
    assert len(held) == 1
    assert stored_order(app, ada, project) == [("To Do", ["Write the README", "Fix the build"]),
                                               ("In Progress", []), ("Done", [])]

    # The page now knows her role: no more moving, adding or column actions, and
    # the keys it lists are those of reading.
    expect(page.locator(".project-head")).to_contain_text("Viewer")
    expect(page.get_by_role("button", name="Add a card")).to_have_count(0)
    expect(page.get_by_role("button", name=re.compile("Actions of the column"))).to_have_count(0)
    page.get_by_role("button", name="Fix the build").focus()
    page.keyboard.press("Shift+ArrowRight")
    page.keyboard.press("?")
    keys = page.get_by_role("dialog", name="Keys of the board")
    expect(keys.get_by_role("row", name=re.compile("Open the card"))).to_be_visible()
    expect(keys.get_by_role("row", name=re.compile("Shift"))).to_have_count(0)
    page.keyboard.press("Escape")
    expect_cards(page, "To Do", ["Write the README", "Fix the build"])

    # She still reads a card, without being able to change it.
    page.get_by_role("button", name="Fix the build").click()
    dialog = page.get_by_role("dialog", name="Card")
    expect(dialog.get_by_label("Title")).to_be_disabled()
    expect(dialog.get_by_role("button", name="Save")).to_have_count(0)


def test_a_move_into_a_column_deleted_meanwhile_shows_the_board_anew(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    _, project = team_project(app, ada, (grace, 2))
    seed(app, ada, project, {"To Do": ["Write the README", "Fix the build"]})
    page = open_page(grace, f"/projects/{project['id']}")
    expect_cards(page, "To Do", ["Write the README", "Fix the build"])

    # Grace moves a card to In Progress and on, her first move held on its way; Ada
    # deletes In Progress meanwhile, which Grace's board shows as it happens.
    in_progress = next(c["id"] for c in board(app, ada, project)["columns"] if c["title"] == "In Progress")
    held = []
    page.route("**/api/cards/*/move", lambda route: held.append(route))
    page.get_by_role("button", name="Write the README").focus()
    with page.expect_request("**/api/cards/*/move"):
        page.keyboard.press("Shift+ArrowRight")
    page.keyboard.press("Shift+ArrowRight")
    expect_cards(page, "Done", ["Write the README"])
    assert app.api("DELETE", f"/api/projects/{project['id']}/columns/{in_progress}", ada).status_code == 200
    expect(page.locator("section.column h2")).to_have_text(["To Do", "Done"])
    held[0].continue_()
    page.unroute("**/api/cards/*/move")

    expect(page.get_by_role("alert").filter(has_text="Invalid column_id")).to_have_text(
        re.compile(r"The card could not be moved: Invalid column_id\. The board is shown as it is now\."))
    expect(page.locator("section.column h2")).to_have_text(["To Do", "Done"])
    expect_cards(page, "To Do", ["Write the README", "Fix the build"])
    expect_cards(page, "Done", [])

    # The moves taken back stay unsent; the next one goes alone.
    page.get_by_role("button", name="Fix the build").focus()
    page.keyboard.press("Shift+ArrowUp")
    expect_cards(page, "To Do", ["Fix the build", "Write the README"])
    settled(page)
    assert stored_order(app, ada, project) == [("To Do", ["Fix the build", "Write the README"]), ("Done", [])]


def test_columns_scroll_sideways_on_a_phone(app, open_page):
    ada = app.register("Ada Lovelace")
    _, project = team_project(app, ada)
    page = open_page(ada, f"/projects/{project['id']}", viewport={"width": 390, "height": 844}, has_touch=True)
    scroller = page.locator(".board")
    expect(column(page, "To Do")).to_be_in_viewport()
    expect(column(page, "Done")).not_to_be_in_viewport()
    column(page, "Done").get_by_role("button", name="Add a card").scroll_into_view_if_needed()
    expect(column(page, "Done")).to_be_in_viewport()
    assert scroller.evaluate("el => el.scrollLeft") > 0
    # The board scrolls, not the page.
    assert page.evaluate("document.documentElement.scrollWidth <= window.innerWidth")
