"""A project's whiteboard as people use it, each in a browser of his own: strokes
drawn with the mouse appear for the others while they are drawn, the eraser and
undo, saving and loading the drawing, what a viewer may do, and a page whose
network came back."""
import json
import re

from playwright.sync_api import expect

from rooms_network import Network

RED = (224, 49, 49)
BLUE = (25, 113, 194)
GREEN = (47, 158, 68)


def project_of_three(app):
    """Ada's team project; Grace edits it, Linus only views it."""
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    linus = app.register("Linus Viewer")
    team = app.api("POST", "/api/teams", ada, json={"name": "Engines", "workspace_id": ""}).json()
    for person, flags in ((grace, 2), (linus, 1)):
        r = app.api("POST", f"/api/teams/{team['id']}/members/invite", ada,
                    json={"email": person.email, "role_flags": flags})
        assert r.status_code in (200, 201), r.text
    r = app.api("POST", f"/api/teams/{team['id']}/projects", ada, json={"name": "Difference Engine"})
    assert r.status_code in (200, 201), r.text
    return ada, grace, linus, r.json()["id"]


def board(page):
    return page.get_by_role("img", name=re.compile("^Whiteboard drawing"))


def strokes(n):
    return f"Whiteboard drawing, {n} stroke" + ("" if n == 1 else "s")


def live(page):
    return page.get_by_role("status").filter(has_text=re.compile(r"^\s*Live\s*$"))


def open_board(open_page, account, project_id, network=False):
    page = open_page(account, None)
    net = Network(page) if network else None
    page.goto(f"/projects/{project_id}/whiteboard")
    expect(live(page)).to_be_visible()
    return (page, net) if network else page


def at(page, fx, fy):
    """The page point at the fractions fx, fy of the board's width and height."""
    box = page.locator("canvas").bounding_box()
    return box["x"] + fx * box["width"], box["y"] + fy * box["height"]


def draw(page, *points, lift=True):
    """Drags the mouse through the points (fractions of the board)."""
    page.mouse.move(*at(page, *points[0]))
    page.mouse.down()
    for p in points[1:]:
        page.mouse.move(*at(page, *p), steps=6)
    if lift:
        page.mouse.up()


def pen(page, colour=None, width="Marker", eraser=False):
    tools = page.get_by_role("toolbar", name="Drawing tools")
    if colour:
        tools.get_by_role("button", name=colour).click()
    if eraser:
        tools.get_by_role("button", name="Eraser").click()
    tools.get_by_label("Width").select_option(width)


PIXEL = """([fx, fy, rgb]) => {
    const c = document.querySelector('canvas');
    const d = c.getContext('2d').getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
    if (rgb === null) return d[3] === 0;
    return d[3] === 255 && rgb.every((v, i) => Math.abs(d[i] - v) <= 4);
}"""


def expect_pixel(page, fx, fy, rgb):
    """Waits until the board shows the colour rgb (None: nothing) at fx, fy."""
    page.wait_for_function(PIXEL, arg=[fx, fy, list(rgb) if rgb else None], timeout=10_000)


def test_strokes_appear_live_and_come_off_by_eraser_and_undo(app, open_page):
    ada, grace, _, pid = project_of_three(app)
    ada_page = open_board(open_page, ada, pid)
    grace_page = open_board(open_page, grace, pid)
    for page in (ada_page, grace_page):
        expect(page.get_by_role("list", name="Here now")).to_contain_text("Ada Lovelace")
        expect(page.get_by_role("list", name="Here now")).to_contain_text("Grace Hopper")

    # Grace sees Ada's stroke while Ada is still drawing it, and whole at the end.
    pen(ada_page, "Red")
    draw(ada_page, (0.2, 0.3), (0.4, 0.3), lift=False)
    expect_pixel(grace_page, 0.3, 0.3, RED)
    draw(ada_page, (0.4, 0.3), (0.6, 0.3))
    expect(board(grace_page)).to_have_accessible_name(strokes(1))
    expect_pixel(grace_page, 0.55, 0.3, RED)

    pen(grace_page, "Blue")
    draw(grace_page, (0.8, 0.2), (0.8, 0.6))
    expect(board(ada_page)).to_have_accessible_name(strokes(2))
    expect_pixel(ada_page, 0.8, 0.4, BLUE)

    # Grace's eraser takes a piece out of Ada's line, for both.
    pen(grace_page, eraser=True)
    draw(grace_page, (0.4, 0.2), (0.4, 0.4))
    for page in (ada_page, grace_page):
        expect_pixel(page, 0.4, 0.3, None)
        expect_pixel(page, 0.3, 0.3, RED)

    # Undo takes back one's own last stroke only: Grace's eraser, then Ada's line.
    grace_page.get_by_role("button", name="Undo").click()
    expect_pixel(ada_page, 0.4, 0.3, RED)
    ada_page.keyboard.press("Control+z")
    expect(board(grace_page)).to_have_accessible_name(strokes(1))
    expect_pixel(grace_page, 0.3, 0.3, None)
    expect_pixel(grace_page, 0.8, 0.4, BLUE)
    expect(ada_page.get_by_role("button", name="Undo")).to_be_disabled()


def test_saved_drawing_is_loaded_again_and_shown_to_viewers(app, open_page):
    ada, _, linus, pid = project_of_three(app)
    page = open_board(open_page, ada, pid)
    status = page.get_by_role("toolbar", name="Drawing tools").get_by_role("status")
    expect(status).to_have_text("Not saved yet")
    pen(page, "Green")
    draw(page, (0.1, 0.7), (0.5, 0.7), (0.5, 0.9))
    expect(status).to_have_text("Unsaved changes")
    page.get_by_role("button", name="Save").click()
    expect(status).to_have_text(re.compile("^Saved "))

    saved = app.api("GET", f"/api/projects/{pid}/whiteboard", ada).json()
    drawing = json.loads(saved["data"])
    assert [(s["color"], s["by"], s["erase"]) for s in drawing["strokes"]] == [("#2f9e44", ada.id, False)]

    page.reload()
    expect(board(page)).to_have_accessible_name(strokes(1))
    expect_pixel(page, 0.3, 0.7, GREEN)
    expect_pixel(page, 0.5, 0.8, GREEN)
    expect(status).to_have_text(re.compile("^Saved "))

    # A viewer sees the drawing and no tools; his mouse draws nothing.
    viewer = open_board(open_page, linus, pid)
    expect_pixel(viewer, 0.3, 0.7, GREEN)
    expect(viewer.get_by_text("You can watch this whiteboard")).to_be_visible()
    expect(viewer.get_by_role("toolbar", name="Drawing tools")).to_have_count(0)
    draw(viewer, (0.2, 0.2), (0.6, 0.2))
    expect(board(viewer)).to_have_accessible_name(strokes(1))
    expect(board(page)).to_have_accessible_name(strokes(1))


def test_page_whose_network_came_back_catches_up_both_ways(app, open_page):
    ada, grace, _, pid = project_of_three(app)
    ada_page = open_board(open_page, ada, pid)
    grace_page, grace_net = open_board(open_page, grace, pid, network=True)

    grace_net.cut()
    expect(grace_page.get_by_role("status").filter(has_text="Connection lost")).to_be_visible()
    expect(ada_page.get_by_role("list", name="Here now")).not_to_contain_text("Grace Hopper")
    pen(ada_page, "Red")
    draw(ada_page, (0.2, 0.5), (0.6, 0.5))
    pen(grace_page, "Blue")
    draw(grace_page, (0.8, 0.1), (0.8, 0.9))
    expect_pixel(grace_page, 0.8, 0.5, BLUE)
    expect(board(grace_page)).to_have_accessible_name(strokes(1))

    grace_net.restore()
    expect(live(grace_page)).to_be_visible()
    for page in (ada_page, grace_page):
        expect(board(page)).to_have_accessible_name(strokes(2))
        expect_pixel(page, 0.4, 0.5, RED)
        expect_pixel(page, 0.8, 0.3, BLUE)


def test_deleted_project_ends_the_whiteboard_with_a_reason(app, open_page):
    ada, grace, _, pid = project_of_three(app)
    grace_page = open_board(open_page, grace, pid)
    upgrades = app.server.stdout().count(f"/ws/whiteboard/{pid}")
    assert app.api("DELETE", f"/api/projects/{pid}", ada).status_code == 200
    expect(grace_page.get_by_role("alert")).to_have_text(
        "Your access to this whiteboard has ended: you no longer have a role in this project, or it was deleted.")
    expect(grace_page.get_by_role("list", name="Here now")).not_to_contain_text("Grace Hopper")
    # No try to come back: the access log gains no upgrade request.
    grace_page.wait_for_timeout(3000)
    assert app.server.stdout().count(f"/ws/whiteboard/{pid}") == upgrades
