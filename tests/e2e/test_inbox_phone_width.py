"""The pages at a phone's width (390 px): what a person needs stays in sight."""
import pytest
from playwright.sync_api import expect

PHONE = {"width": 390, "height": 844}


@pytest.fixture(scope="module")
def world(app):
    ada = app.register("Ada Lovelace")
    team = app.api("POST", "/api/teams", ada, json={"name": "Analytical Engines", "workspace_id": ""}).json()
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada, json={"name": "Engine"}).json()
    return {"ada": ada, "team": team["id"], "project": project["id"]}


def in_view(strip, link):
    """Whether link shows whole inside the visible part of strip."""
    outer, inner = strip.bounding_box(), link.bounding_box()
    return outer["x"] <= inner["x"] and inner["x"] + inner["width"] <= outer["x"] + outer["width"]


# The last tabs of each strip are wider than a phone shows at first.
@pytest.mark.parametrize("path, strip, tab", [
    pytest.param("/projects/{project}/settings", "Project", "Settings", id="project-settings"),
    pytest.param("/teams/{team}/files", "Team", "Files", id="team-files"),
])
def test_the_current_tab_is_scrolled_into_view(open_page, world, path, strip, tab):
    page = open_page(world["ada"], path.format(**world), viewport=PHONE)
    tabs = page.get_by_role("navigation", name=strip)
    current = tabs.get_by_role("link", name=tab, exact=True)
    expect(current).to_have_attribute("aria-current", "page")
    page.wait_for_function("nav => nav.scrollLeft > 0", arg=tabs.element_handle())
    assert in_view(tabs, current)
    # Going back to the first tab brings the strip back to its start, and the page
    # itself never scrolled sideways or down for it.
    tabs.get_by_role("link").first.click()
    page.wait_for_function("nav => nav.scrollLeft === 0", arg=tabs.element_handle())
    assert page.evaluate("[scrollX, scrollY]") == [0, 0]


def test_the_chat_composer_shows_its_whole_hint(open_page, world):
    page = open_page(world["ada"], f"/teams/{world['team']}/chat", viewport=PHONE)
    field = page.get_by_label("Message", exact=True)
    expect(field).to_have_attribute("placeholder", "Write a message (Enter sends, Shift+Enter starts a new line)")
    # An empty field's height comes from its hint: nothing of it is cut off.
    assert field.evaluate("t => t.scrollHeight <= t.clientHeight"), "the hint overflows the message field"
