"""Projects as people use them: personal and team projects made, edited, archived
and deleted, and the people given a role of their own in one."""
import re

from playwright.sync_api import expect


def test_personal_project_settings_members_and_deletion(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    page = open_page(ada, "/projects")
    new = page.get_by_role("region", name="New personal project")
    new.get_by_label("Project name").fill("Notes on the Engine")
    new.get_by_role("button", name="Create project").click()
    expect(page).to_have_url(re.compile(r"/projects/[0-9a-f]{24}$"))
    project_id = page.url.rsplit("/", 1)[1]

    page.get_by_role("navigation", name="Project").get_by_role("link", name="Settings").click()
    details = page.get_by_role("region", name="Details")
    details.get_by_label("Project name").fill("Notes by Ada")
    details.get_by_label("Description").fill("Translations, with notes A to G")
    details.get_by_label("Visibility").select_option("public")
    details.get_by_role("button", name="Save").click()
    expect(page.get_by_role("heading", name="Notes by Ada", level=1)).to_be_visible()
    stored = app.api("GET", f"/api/projects/{project_id}", ada).json()
    assert (stored["description"], stored["visibility"], stored["is_public"]) == (
        "Translations, with notes A to G", "public", True)

    page.get_by_role("button", name="Archive project").click()
    expect(page.locator(".project-head").get_by_text("Archived", exact=True)).to_be_visible()
    page.get_by_role("button", name="Take out of the archive").click()
    expect(page.locator(".project-head").get_by_text("Archived", exact=True)).to_be_hidden()

    # Grace joins as an editor, chosen with the keyboard from the search.
    members = page.get_by_role("region", name="Members")
    members.get_by_label("Find a person").fill(grace.email[:12])
    expect(members.get_by_role("option", name=re.compile("Grace Hopper"))).to_be_visible()
    members.get_by_label("Find a person").press("ArrowDown")
    members.get_by_label("Find a person").press("Enter")
    expect(members.get_by_text("Choose someone else")).to_be_visible()
    members.get_by_label("Role in the project").select_option("Editor")
    members.get_by_role("button", name="Add").click()
    expect(members.get_by_label("Role of Grace Hopper in the project")).to_have_value("2")

    grace_page = open_page(grace, "/projects")
    personal = grace_page.get_by_role("region", name="Personal projects")
    expect(personal.get_by_role("listitem").filter(has_text="Notes by Ada")).to_contain_text("Editor")

    members.get_by_label("Role of Grace Hopper in the project").select_option("Viewer")
    expect(page.get_by_role("status").filter(has_text="Grace Hopper is now Viewer in this project.")).to_be_visible()
    grace_page.goto(f"/projects/{project_id}/settings")
    expect(grace_page.get_by_text("Admins of the project can change its details.")).to_be_visible()
    expect(grace_page.get_by_role("button", name="Archive project")).to_have_count(0)
    expect(grace_page.get_by_text("Only owners of the project can delete it.")).to_be_visible()

    members.get_by_role("button", name="Remove Grace Hopper from the project").click()
    page.get_by_role("dialog", name="Remove this member?").get_by_role("button", name="Remove").click()
    expect(members.get_by_label("Role of Grace Hopper in the project")).to_have_count(0)
    grace_page.reload()
    expect(grace_page.get_by_role("alert")).to_have_text("Access denied")

    page.get_by_role("button", name="Delete project…").click()
    page.get_by_role("dialog", name="Delete Notes by Ada?").get_by_role("button", name="Delete project").click()
    expect(page).to_have_url(app.url("/projects"))
    expect(page.get_by_role("link", name="Notes by Ada")).to_have_count(0)
    assert app.api("GET", "/api/projects", ada).json() == []


def test_team_project_controls_follow_the_project_role(app, open_page):
    ada = app.register("Ada Lovelace")
    team = app.api("POST", "/api/teams", ada, json={"name": "Engines", "workspace_id": ""}).json()
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada,
                      json={"name": "Mill", "description": ""}).json()
    # A role of her own in the project replaces Ada's team role there: owner of
    # the team, she is only a viewer of this project.
    app.api("POST", f"/api/projects/{project['id']}/members", ada, json={"user_id": ada.id, "role_flags": 1})

    page = open_page(ada, f"/teams/{team['id']}")
    listed = page.get_by_role("region", name="Projects").get_by_role("listitem").filter(has_text="Mill")
    expect(listed).to_contain_text("Viewer")
    listed.get_by_role("link", name="Mill").click()
    expect(page.locator(".project-head")).to_contain_text("Viewer")
    page.get_by_role("link", name="Settings").click()
    expect(page.get_by_text("Admins of the project can change its details.")).to_be_visible()
    expect(page.get_by_role("button", name="Delete project…")).to_have_count(0)
