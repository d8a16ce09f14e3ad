"""axe-core, injected into the client's main pages as people see them (with data
in them), finds no serious or critical violation of accessibility rules."""
import datetime
import json
import os

import pytest
from playwright.sync_api import expect

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

AXE = os.path.join(ROOT, "web", "node_modules", "axe-core", "axe.min.js")

RUN_AXE = """async () => {
  // The rule that a control's name holds its visible text is off by default.
  const result = await axe.run(document, {
    resultTypes: ['violations'],
    rules: { 'label-content-name-mismatch': { enabled: true } }
  });
  return result.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' '))
  }));
}"""


@pytest.fixture(scope="module")
def world(app):
    """Two people with a team, a project with a board, a webhook, a doc, an event,
    and notifications in the second one's inbox."""
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = app.api("POST", "/api/teams", ada, json={"name": "Analytical Engines", "workspace_id": "Babbage"}).json()
    app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 2})
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada,
                      json={"name": "Mill", "description": "The arithmetic unit"}).json()
    pid = project["id"]
    column = app.api("POST", f"/api/projects/{pid}/columns", ada, json={"title": "To do"}).json()
    app.api("POST", f"/api/projects/{pid}/columns/{column['id']}/cards", ada,
            json={"title": "Punch the cards", "priority": "High", "due_date": "2030-01-15",
                  "assignees": [grace.email], "subtasks": [{"id": 1, "text": "Design", "done": True}]})
    app.api("POST", f"/api/projects/{pid}/webhooks", ada,
            json={"name": "Build server", "url": "https://ci.example.com/hook", "type": "ci"})
    doc = app.api("POST", f"/api/teams/{team['id']}/docs", ada,
                  json={"title": "Notes", "content": "# Notes\n\nOn the *Engine*, with [a link](https://example.com)."}).json()
    app.api("POST", f"/api/teams/{team['id']}/events", ada,
            json={"title": "Review", "date": datetime.date.today().isoformat(), "time": "10:00"})
    app.api("PUT", "/api/notifications/read-all", grace)
    app.api("POST", f"/api/projects/{pid}/columns/{column['id']}/cards", ada,
            json={"title": "Oil the gears", "assignees": [grace.email]})
    app.api("POST", f"/api/teams/{team['id']}/files/upload", ada, files={"file": ("plan (final).txt", b"plan")})
    return {"ada": ada, "grace": grace, "team": team["id"], "project": pid, "doc": doc["id"]}


def open_delete_dialog(page):
    page.get_by_role("button", name="Delete project…").click()
    expect(page.get_by_role("dialog")).to_be_visible()


def open_event_dialog(page):
    page.get_by_role("button", name="Add an event on").first.click()
    expect(page.get_by_role("dialog")).to_be_visible()


def edit_doc(page):
    page.get_by_role("button", name="Edit", exact=True).click()
    expect(page.get_by_role("heading", name="Editing Notes")).to_be_visible()


def say_hello(page):
    page.get_by_role("form", name="Write a message").get_by_role("textbox").fill("Good morning")
    page.keyboard.press("Enter")
    expect(page.get_by_text("Good morning")).to_be_visible()


def open_card(page):
    page.get_by_role("button", name="Punch the cards").click()
    expect(page.get_by_role("dialog", name="Edit card")).to_be_visible()


def show_board_keys(page):
    page.get_by_role("button", name="Punch the cards").focus()
    page.keyboard.press("?")
    expect(page.get_by_role("dialog", name="Keys of the board")).to_be_visible()


def show_reference(page):
    expect(page.locator(".opblock").first).to_be_visible(timeout=20_000)


def open_phone_menu(page):
    page.get_by_role("button", name="Menu", exact=True).click()
    expect(page.get_by_role("navigation", name="Main")).to_be_visible()


# (who is signed in, the address, what to do before the check, context options)
PAGES = [
    pytest.param(None, "/login", None, {}, id="sign-in"),
    pytest.param(None, "/register", None, {}, id="sign-up"),
    pytest.param("ada", "/teams", None, {}, id="teams"),
    pytest.param("ada", "/teams/{team}", None, {}, id="team"),
    pytest.param("ada", "/projects", None, {}, id="projects"),
    pytest.param("ada", "/projects/{project}/settings", None, {}, id="project-settings"),
    pytest.param("ada", "/projects/{project}/settings", open_delete_dialog, {}, id="confirm-dialog"),
    pytest.param("ada", "/profile", None, {}, id="profile"),
    pytest.param("grace", "/inbox", None, {}, id="inbox"),
    pytest.param("grace", "/teams", open_phone_menu, {"viewport": {"width": 390, "height": 800}}, id="phone-menu"),
    pytest.param("ada", "/projects/{project}", None, {}, id="board"),
    pytest.param("ada", "/projects/{project}", open_card, {}, id="card-dialog"),
    pytest.param("ada", "/projects/{project}", show_board_keys, {}, id="board-keys"),
    pytest.param("ada", "/teams/{team}/chat", say_hello, {}, id="chat"),
    pytest.param("ada", "/teams/{team}/docs", None, {}, id="docs"),
    pytest.param("ada", "/teams/{team}/docs/{doc}", None, {}, id="doc"),
    pytest.param("ada", "/teams/{team}/docs/{doc}", edit_doc, {}, id="doc-editor"),
    pytest.param("ada", "/teams/{team}/calendar", None, {}, id="team-calendar"),
    pytest.param("ada", "/teams/{team}/calendar", open_event_dialog, {}, id="event-dialog"),
    pytest.param("ada", "/teams/{team}/files", None, {}, id="team-files"),
    pytest.param("ada", "/projects/{project}/calendar", None, {}, id="project-calendar"),
    pytest.param("ada", "/projects/{project}/files", None, {}, id="project-files"),
    pytest.param("ada", "/projects/{project}/whiteboard", None, {}, id="whiteboard"),
    pytest.param("ada", "/files", None, {}, id="my-files"),
    pytest.param(None, "/reference", show_reference, {}, id="api-reference"),
]


@pytest.mark.parametrize("who,path,before,options", PAGES)
def test_page_has_no_serious_accessibility_violation(world, open_page, who, path, before, options):
    page = open_page(world[who] if who else None, None, **options)
    page.goto(path.format(**world))
    page.wait_for_load_state("networkidle")
    expect(page.get_by_role("heading").first).to_be_visible()
    if before:
        before(page)
    page.add_script_tag(path=AXE)
    found = page.evaluate(RUN_AXE)
    grave = [v for v in found if v["impact"] in ("serious", "critical")]
    assert not grave, json.dumps(grave, indent=1)
