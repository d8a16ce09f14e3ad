"""Signing up, in and out, and staying signed in."""
import re

from playwright.sync_api import expect


def test_sign_up_create_team_and_project_then_reload(app, open_page):
    page = open_page(path="/register")
    page.get_by_label("Name", exact=True).fill("Ada Lovelace")
    page.get_by_label("E-mail").fill("ada-signup@example.com")
    page.get_by_label("Password", exact=True).fill("analytical engine")
    page.get_by_label("Repeat the password").fill("analytical engine")
    page.get_by_role("button", name="Create account").click()
    expect(page).to_have_url(app.url("/teams"))

    page.get_by_label("Team name").fill("Difference Engines")
    page.get_by_role("button", name="Create team").click()
    expect(page).to_have_url(re.compile(r"/teams/[0-9a-f]{24}$"))
    expect(page.get_by_role("heading", name="Difference Engines", level=1)).to_be_visible()

    page.get_by_text("New project in this team").click()
    page.get_by_label("Project name").fill("Engine No. 2")
    page.get_by_label("Description").fill("Built from the 1849 drawings")
    page.get_by_role("button", name="Create project").click()
    expect(page).to_have_url(re.compile(r"/projects/[0-9a-f]{24}$"))
    expect(page.get_by_role("heading", name="Engine No. 2", level=1)).to_be_visible()
    project_url = page.url

    page.reload()
    expect(page).to_have_url(project_url)
    expect(page.get_by_role("heading", name="Engine No. 2", level=1)).to_be_visible()
    expect(page.get_by_role("button", name="Account menu of Ada Lovelace")).to_be_visible()

    page.get_by_role("navigation", name="Main").get_by_role("link", name="Projects").click()
    team_section = page.get_by_role("region", name="Difference Engines")
    expect(team_section.get_by_role("link", name="Engine No. 2")).to_be_visible()


def test_sign_out_then_sign_in_returns_to_the_page_asked_for(app, open_page):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/profile")
    page.get_by_role("button", name="Account menu of Ada Lovelace").click()
    page.get_by_role("button", name="Sign out").click()
    expect(page).to_have_url(app.url("/login"))
    expect(page.get_by_text("You are signed out.")).to_be_visible()
    assert app.stored_session(page) is None

    page.goto("/profile")
    expect(page).to_have_url(app.url("/login?next=%2Fprofile"))
    page.get_by_label("E-mail").fill(ada.email)
    page.get_by_label("Password").fill("not the password")
    page.get_by_role("button", name="Sign in").click()
    expect(page.get_by_role("alert")).to_have_text("Invalid credentials")
    # What was typed stays for the next try.
    expect(page.get_by_label("E-mail")).to_have_value(ada.email)

    page.get_by_label("Password").fill(ada.password)
    page.get_by_role("button", name="Sign in").click()
    expect(page).to_have_url(app.url("/profile"))
    expect(page.get_by_label("Name", exact=True)).to_have_value("Ada Lovelace")


def test_header_at_phone_width_works_by_keyboard(app, open_page):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/teams", viewport={"width": 390, "height": 800})
    nav = page.get_by_role("navigation", name="Main")
    expect(nav.get_by_role("link", name="Projects")).to_be_hidden()

    menu = page.get_by_role("button", name="Menu", exact=True)
    menu.focus()
    page.keyboard.press("Enter")
    expect(menu).to_have_attribute("aria-expanded", "true")
    projects = nav.get_by_role("link", name="Projects")
    expect(projects).to_be_visible()
    projects.focus()
    page.keyboard.press("Enter")
    expect(page).to_have_url(app.url("/projects"))
    expect(projects).to_be_hidden()  # the menu folds again after moving on
    assert page.evaluate("document.documentElement.scrollWidth") <= 390


def test_a_server_failure_keeps_what_was_typed(app, open_page):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/teams")
    expect(page.get_by_text("You are in no team yet")).to_be_visible()
    page.get_by_label("Team name").fill("Analytical Society")
    app.server.store.pause()  # the server's store call runs into its deadline
    try:
        page.get_by_role("button", name="Create team").click()
        expect(page.get_by_role("alert")).to_have_text("Could not create the team, try again.", timeout=30_000)
    finally:
        app.server.store.resume()
    expect(page.get_by_label("Team name")).to_have_value("Analytical Society")
    page.get_by_role("button", name="Create team").click()
    expect(page.get_by_role("heading", name="Analytical Society", level=1)).to_be_visible()
