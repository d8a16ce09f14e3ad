"""Calendars as people use them: a month of a team's or a project's events,
events added by clicking a day, changed and deleted in a dialog, months paged
through, today as the browser's zone has it, and what a viewer may do."""
import datetime
import re
from zoneinfo import ZoneInfo

from playwright.sync_api import expect


def day(page, date):
    return page.locator(f'td[data-date="{date}"]')


def team_of(app, owner, name="Engines"):
    return app.api("POST", "/api/teams", owner, json={"name": name, "workspace_id": ""}).json()


def events(app, account, path, month):
    return app.api("GET", f"{path}/events", account, params={"month": month}).json()


def test_add_change_and_delete_events_by_clicking_days(app, open_page):
    ada = app.register("Ada Lovelace")
    team = team_of(app, ada)
    path = f"/api/teams/{team['id']}"
    app.api("POST", f"{path}/events", ada, json={"title": "April fool", "date": "2025-04-01"})
    page = open_page(ada, f"/teams/{team['id']}/calendar?month=2025-03")
    expect(page.get_by_role("heading", name="March 2025")).to_be_visible()
    expect(page.get_by_role("button", name="April fool")).to_have_count(0)

    day(page, "2025-03-14").click()
    dialog = page.get_by_role("dialog", name="New event")
    expect(dialog.get_by_label("Day")).to_have_value("2025-03-14")
    dialog.get_by_label("Title").fill("Release")
    dialog.get_by_label("Time").fill("10:00")
    dialog.get_by_label("Colour").select_option("Green")
    dialog.get_by_label("Description").fill("Ship it.\nThen rest.")
    dialog.get_by_role("button", name="Add event").click()
    expect(dialog).to_have_count(0)
    expect(day(page, "2025-03-14").get_by_role("button", name="10:00 Release")).to_be_visible()
    # The last day of the month is a day of it like any other.
    day(page, "2025-03-31").click()
    page.get_by_role("dialog").get_by_label("Title").fill("Quarter ends")
    page.get_by_role("dialog").get_by_role("button", name="Add event").click()
    expect(day(page, "2025-03-31").get_by_role("button", name="Quarter ends")).to_be_visible()

    stored = {e["title"]: e for e in events(app, ada, path, "2025-03")}
    assert set(stored) == {"Release", "Quarter ends"}
    release = stored["Release"]
    assert (release["date"], release["time"], release["color"], release["description"], release["scope"]) == (
        "2025-03-14", "10:00", "#2b8a3e", "Ship it.\nThen rest.", "org")

    # Moved to another day, renamed.
    page.get_by_role("button", name="10:00 Release").click()
    dialog = page.get_by_role("dialog", name="Edit event")
    expect(dialog.get_by_label("Description")).to_have_value("Ship it.\nThen rest.")
    dialog.get_by_label("Title").fill("Release 1.0")
    dialog.get_by_label("Day").fill("2025-03-20")
    # What the store would keep anyway is said before anything is sent.
    dialog.get_by_label("Description").fill("")
    dialog.get_by_role("button", name="Save").click()
    expect(dialog.get_by_role("alert")).to_contain_text("description can be changed but not removed")
    dialog.get_by_label("Description").fill("Ship it on Thursday.")
    dialog.get_by_role("button", name="Save").click()
    expect(day(page, "2025-03-20").get_by_role("button", name="10:00 Release 1.0")).to_be_visible()
    expect(day(page, "2025-03-14").get_by_role("button")).to_have_count(1)  # only its add button
    assert app.api("GET", f"{path}/events", ada, params={"month": "2025-03"}).json()[0]["date"] == "2025-03-20"

    page.get_by_role("button", name="Quarter ends").click()
    dialog = page.get_by_role("dialog", name="Edit event")
    dialog.get_by_role("button", name="Delete…").click()
    dialog.get_by_role("button", name="Delete event").click()
    expect(page.get_by_role("button", name="Quarter ends")).to_have_count(0)
    assert [e["title"] for e in events(app, ada, path, "2025-03")] == ["Release 1.0"]

    # Paging through months, across the turn of a year, and back.
    page.get_by_role("link", name="Next month").click()
    expect(page.get_by_role("heading", name="April 2025")).to_be_visible()
    expect(page).to_have_url(re.compile(r"\?month=2025-04$"))
    expect(day(page, "2025-04-01").get_by_role("button", name="April fool")).to_be_visible()
    page.goto(f"/teams/{team['id']}/calendar?month=2025-01")
    page.get_by_role("link", name="Previous month").click()
    expect(page.get_by_role("heading", name="December 2024")).to_be_visible()
    expect(day(page, "2024-12-31")).to_be_visible()
    page.go_back()
    expect(page.get_by_role("heading", name="January 2025")).to_be_visible()


def test_an_event_without_a_proper_day_is_still_shown(app, open_page):
    ada = app.register("Ada Lovelace")
    team = team_of(app, ada)
    app.api("POST", f"/api/teams/{team['id']}/events", ada, json={"title": "Sometime", "date": "2025-03-7"})
    page = open_page(ada, f"/teams/{team['id']}/calendar?month=2025-03")
    undated = page.get_by_role("list", name="Also in March 2025, without a day")
    expect(undated).to_contain_text("Sometime")
    expect(undated).to_contain_text("2025-03-7")


def test_today_is_the_day_of_the_browsers_zone(app, open_page):
    ada = app.register("Ada Lovelace")
    team = team_of(app, ada)
    # A day apart at most hours of the day: UTC+14 and UTC-11.
    for zone in ["Pacific/Kiritimati", "Pacific/Pago_Pago"]:
        today = datetime.datetime.now(ZoneInfo(zone)).date()
        page = open_page(ada, f"/teams/{team['id']}/calendar?month=2000-01", timezone_id=zone, locale="en-GB")
        page.get_by_role("link", name="This month").click()
        expect(page.get_by_role("heading", name=today.strftime("%B %Y"))).to_be_visible()
        expect(page.locator('td[aria-current="date"]')).to_have_attribute("data-date", today.isoformat())


def test_project_calendar_follows_the_project_role(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = team_of(app, ada)
    app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 1})
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada,
                      json={"name": "Website", "description": ""}).json()
    path = f"/api/projects/{project['id']}"
    app.api("POST", f"{path}/events", ada,
            json={"title": "Launch", "date": "2025-06-02", "time": "9:00", "description": "Go live."})

    # A viewer reads the event; there is nothing to add or change.
    page = open_page(grace, f"/projects/{project['id']}/calendar?month=2025-06")
    expect(page.get_by_role("button", name=re.compile("^Add an event"))).to_have_count(0)
    page.get_by_role("button", name="9:00 Launch").click()
    dialog = page.get_by_role("dialog", name="Launch")
    expect(dialog).to_contain_text("Go live.")
    expect(dialog.get_by_label("Title")).to_have_count(0)
    dialog.get_by_role("button", name="Done").click()
    expect(dialog).to_have_count(0)

    # An editor of the team adds and changes the project's events, but deletes none.
    app.api("PUT", f"/api/teams/{team['id']}/members/{grace.id}", ada, json={"role_flags": 2})
    page.reload()
    day(page, "2025-06-30").click()
    page.get_by_role("dialog").get_by_label("Title").fill("Retro")
    page.get_by_role("dialog").get_by_role("button", name="Add event").click()
    expect(day(page, "2025-06-30").get_by_role("button", name="Retro")).to_be_visible()
    page.get_by_role("button", name="Retro").click()
    expect(page.get_by_role("dialog", name="Edit event").get_by_role("button", name="Delete…")).to_have_count(0)
    assert {(e["title"], e["scope"]) for e in events(app, ada, path, "2025-06")} == {
        ("Launch", "project"), ("Retro", "project")}
