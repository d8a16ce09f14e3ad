"""The inbox as its owner uses it: notifications that others' actions leave there,
the unread count in the header, reading, deleting, and the links to the card's
board or the team."""
import re

from playwright.sync_api import expect


def make_team(app, owner, name):
    return app.api("POST", "/api/teams", owner, json={"name": name, "workspace_id": ""}).json()


def invite(app, owner, team, person, role_flags=2):
    r = app.api("POST", f"/api/teams/{team['id']}/members/invite", owner,
                json={"email": person.email, "role_flags": role_flags})
    assert r.status_code == 201, r.text


def board_with_column(app, owner, team, name="Engine"):
    project = app.api("POST", f"/api/teams/{team['id']}/projects", owner,
                      json={"name": name, "description": ""}).json()
    column = app.api("POST", f"/api/projects/{project['id']}/columns", owner, json={"title": "To do"}).json()
    return project, column


def assign(app, actor, project, column, title, person):
    r = app.api("POST", f"/api/projects/{project['id']}/columns/{column['id']}/cards", actor,
                json={"title": title, "assignees": [person.email]})
    assert r.status_code == 201, r.text
    return r.json()


def inbox_link(page):
    return page.get_by_role("navigation", name="Main").get_by_role("link", name=re.compile(r"^Inbox"))


def unread_on_server(app, person):
    return sorted(n["message"] for n in app.api("GET", "/api/notifications?read=false", person).json())


def test_an_assignment_reaches_the_assignee_and_leads_to_the_card_board(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = make_team(app, ada, "Analytical Engines")
    invite(app, ada, team, grace)
    project, column = board_with_column(app, ada, team)

    page = open_page(grace, "/teams")
    expect(inbox_link(page)).to_have_accessible_name("Inbox, 1 unread")

    card = assign(app, ada, project, column, "Punch the cards", grace)
    page.reload()
    expect(inbox_link(page)).to_have_accessible_name("Inbox, 2 unread")

    inbox_link(page).click()
    notes = page.get_by_role("list", name="Your notifications")
    expect(notes.get_by_role("listitem")).to_have_count(2)
    # Newest first: the assignment, then the invitation.
    expect(notes.get_by_role("listitem").first).to_contain_text('You have been assigned to the task "Punch the cards"')
    notes.get_by_role("link", name='You have been assigned to the task "Punch the cards"').click()

    # The link opens the card itself on its board.
    dialog = page.get_by_role("dialog", name="Edit card")
    expect(dialog.get_by_label("Title")).to_have_value("Punch the cards")
    expect(page.get_by_role("heading", name="Engine", level=1)).to_be_visible()
    expect(page.get_by_role("navigation", name="Project").get_by_role("link", name="Board", exact=True)).to_have_attribute(
        "aria-current", "page")
    # Opening it read it.
    expect(inbox_link(page)).to_have_accessible_name("Inbox, 1 unread")
    assert unread_on_server(app, grace) == ['You have been invited to team "Analytical Engines"']
    # Closed, the address is the board's again: a reload shows the board alone.
    page.keyboard.press("Escape")
    expect(dialog).to_be_hidden()
    expect(page).to_have_url(app.url(f"/projects/{project['id']}"))
    expect(page.get_by_role("button", name="Punch the cards")).to_be_focused()
    page.reload()
    expect(page.get_by_role("button", name="Punch the cards")).to_be_visible()
    expect(dialog).to_have_count(0)

    # A card deleted since its notification was made: the board says so.
    assert app.api("DELETE", f"/api/cards/{card['id']}", ada).status_code == 200
    page.goto("/inbox")
    page.get_by_role("link", name='You have been assigned to the task "Punch the cards"').click()
    expect(page.get_by_text("That card is no longer on this board.")).to_be_visible()
    expect(dialog).to_have_count(0)


def test_an_invitation_leads_to_its_team_and_a_lost_team_to_nowhere(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    kept = make_team(app, ada, "Difference Engine")
    gone = make_team(app, ada, "Jacquard Looms")
    # Grace has a team of the name of the one she is then invited to: both are
    # older than the invitation, so the name alone does not decide.
    hers = make_team(app, grace, "Difference Engine")
    invite(app, ada, kept, grace)
    invite(app, ada, gone, grace)
    assert app.api("DELETE", f"/api/teams/{gone['id']}/members/{grace.id}", ada).status_code == 200

    page = open_page(grace, "/inbox")
    notes = page.get_by_role("list", name="Your notifications")
    lost = notes.get_by_role("listitem").filter(has_text="Jacquard Looms")
    expect(lost.get_by_role("link")).to_have_count(0)
    expect(lost).to_contain_text("You are no longer in this team.")

    both = notes.get_by_role("listitem").filter(has_text="Difference Engine")
    expect(both).to_contain_text("Several of your teams have this name.")
    both.get_by_role("link", name='You have been invited to team "Difference Engine"').click()
    expect(page).to_have_url(app.url("/teams"))

    # Grace's own team of that name goes: the invitation now names one team.
    assert app.api("DELETE", f"/api/teams/{hers['id']}", grace).status_code == 200
    page.goto("/inbox")
    page.get_by_role("link", name='You have been invited to team "Difference Engine"').click()
    expect(page).to_have_url(app.url(f"/teams/{kept['id']}"))
    expect(page.get_by_role("heading", name="Difference Engine", level=1)).to_be_visible()


def test_reading_and_deleting_follow_in_the_header_count(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = make_team(app, ada, "Engines")
    invite(app, ada, team, grace)
    project, column = board_with_column(app, ada, team)
    for title in ("Gears", "Levers"):
        assign(app, ada, project, column, title, grace)

    page = open_page(grace, "/inbox")
    header = inbox_link(page)
    expect(header).to_have_accessible_name("Inbox, 3 unread")
    expect(page.get_by_role("status").filter(has_text="3 unread")).to_be_visible()

    notes = page.get_by_role("list", name="Your notifications")
    gears = 'You have been assigned to the task "Gears"'
    page.get_by_role("button", name=f"Mark as read: {gears}").click()
    expect(header).to_have_accessible_name("Inbox, 2 unread")
    expect(page.get_by_role("button", name=f"Mark as read: {gears}")).to_have_count(0)
    # The button that went away leaves the focus on the notification.
    expect(page.get_by_role("button", name=f"Delete: {gears}")).to_be_focused()
    assert gears not in unread_on_server(app, grace)

    page.get_by_label("Unread only").check()
    expect(notes.get_by_role("listitem")).to_have_count(2)
    expect(notes).not_to_contain_text(gears)
    page.get_by_label("All").check()
    expect(notes.get_by_role("listitem")).to_have_count(3)

    # A notification made while the page is open shows when the window gets the focus.
    assign(app, ada, project, column, "Cams", grace)
    page.evaluate("window.dispatchEvent(new Event('focus'))")
    expect(header).to_have_accessible_name("Inbox, 3 unread")
    expect(notes.get_by_role("listitem").first).to_contain_text('"Cams"')

    page.get_by_role("button", name="Mark all as read").click()
    expect(header).to_have_accessible_name("Inbox")
    expect(page.get_by_role("button", name="Mark all as read")).to_be_disabled()
    assert unread_on_server(app, grace) == []

    page.get_by_role("button", name=f"Delete: {gears}").click()
    expect(notes.get_by_role("listitem")).to_have_count(3)
    expect(notes).not_to_contain_text(gears)
    expect(notes.get_by_role("link", name='You have been invited to team "Engines"')).to_be_focused()
    page.reload()
    expect(page.get_by_role("list", name="Your notifications").get_by_role("listitem")).to_have_count(3)
    messages = [n["message"] for n in app.api("GET", "/api/notifications", grace).json()]
    assert gears not in messages and len(messages) == 3
    expect(inbox_link(page)).to_have_accessible_name("Inbox")


def test_a_card_given_in_one_browser_reaches_the_other_persons_inbox(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = make_team(app, ada, "Analytical Engines")
    invite(app, ada, team, grace)
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada,
                      json={"name": "Engine", "description": ""}).json()

    theirs = open_page(grace, "/teams")
    expect(inbox_link(theirs)).to_have_accessible_name("Inbox, 1 unread")

    mine = open_page(ada, f"/projects/{project['id']}")
    todo = mine.get_by_role("region", name="To Do", exact=True)
    todo.get_by_role("button", name="Add a card").click()
    todo.get_by_label("Title of the new card in To Do").fill("Oil the gears")
    todo.get_by_label("Title of the new card in To Do").press("Enter")
    mine.get_by_role("button", name="Oil the gears").click()
    dialog = mine.get_by_role("dialog", name="Edit card")
    dialog.get_by_role("checkbox", name=re.compile("Grace Hopper")).check()
    dialog.get_by_role("button", name="Save").click()
    expect(dialog).to_be_hidden()

    theirs.reload()
    expect(inbox_link(theirs)).to_have_accessible_name("Inbox, 2 unread")
    inbox_link(theirs).click()
    theirs.get_by_role("link", name='You have been assigned to the task "Oil the gears"').click()
    given = theirs.get_by_role("dialog", name="Edit card")
    expect(given.get_by_label("Title")).to_have_value("Oil the gears")
    expect(given.get_by_role("checkbox", name=re.compile("Grace Hopper"))).to_be_checked()
