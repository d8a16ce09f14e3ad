"""How a board's page starts: its project and board are asked for as the page
starts, before the app's scripts have run (a refused token is then refreshed and
the board read again); a board shown before its live connection is in catches up
with what changed meanwhile; a long column has every card, past the ones its first
frame draws."""
import json
import time

import pytest
from playwright.sync_api import expect

import tokens
from rooms_network import Network
from test_board_journeys import board, column, expect_cards, seed, team_project
from test_live_board import live


@pytest.mark.parametrize("late", [None, "", "/board"])
def test_a_board_opened_with_a_refused_token_shows_after_one_refresh(app, open_page, late):
    """late: the read (of the project, or of its board) whose refusal comes back
    only after the other's refresh is done; it is sent again with the new token,
    without a second refresh."""
    ada = app.register("Ada Lovelace")
    _, project = team_project(app, ada)
    seed(app, ada, project, {"To Do": ["Grease the gears"]})
    now = int(time.time())
    # Unexpired by its own claims, so the page sends it as it starts; the server refuses it.
    forged = tokens.sign({"user_id": ada.id, "email": ada.email, "exp": now + 900, "iat": now},
                         secret="a secret the server does not have")
    page = open_page(ada, None, storage_state=app.storage_state(ada, access_token=forged))
    reads = []
    page.on("response", lambda r: r.url.endswith(f"/api/projects/{project['id']}/board") and reads.append(r.status))
    refreshes = []
    page.on("request", lambda r: r.url.endswith("/api/auth/refresh") and refreshes.append(r.url))
    if late is not None:
        # In the page, so that nothing else waits: the first fetch of that path
        # (the one asked for as the page starts) hands its answer on 1.5 s late.
        page.add_init_script("""(() => {
            const own = window.fetch, late = %s;
            let held = false;
            window.fetch = (input, init) => {
                const answer = own(input, init);
                if (held || !String(input).endsWith(late)) return answer;
                held = true;
                return answer.then((r) => new Promise((done) => setTimeout(() => done(r), 1500)));
            };
        })()""" % json.dumps(f"/api/projects/{project['id']}{late}"))
    page.goto(f"/projects/{project['id']}")
    expect_cards(page, "To Do", ["Grease the gears"])
    expect(page.get_by_role("heading", name="Mill")).to_be_visible()
    assert reads[:2] == [401, 200], reads
    assert len(refreshes) == 1
    assert app.stored_session(page)["access"] != forged


def test_a_board_shown_before_its_live_connection_catches_up(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    _, project = team_project(app, ada, (grace, 2))
    seed(app, ada, project, {"To Do": ["A", "B", "C"]})
    page = open_page(grace, None)
    network = Network(page, only=r"/ws/events")
    network.down = True  # the event socket cannot connect; the board's reads go through
    page.goto(f"/projects/{project['id']}")
    expect_cards(page, "To Do", ["A", "B", "C"])

    # Changed while no event can reach her.
    cards = {c["title"]: c for c in board(app, ada, project)["columns"][0]["cards"]}
    r = app.api("PUT", f"/api/cards/{cards['B']['id']}", ada, json={"title": "B, sharpened"})
    assert r.status_code == 200, r.text
    assert app.api("DELETE", f"/api/cards/{cards['C']['id']}", ada).status_code == 200
    page.wait_for_timeout(300)
    expect_cards(page, "To Do", ["A", "B", "C"])  # no event has reached her
    network.down = False
    expect(live(page)).to_be_visible(timeout=30_000)
    expect_cards(page, "To Do", ["A", "B, sharpened"])


def test_a_long_column_has_every_card_past_its_first_frame(app, open_page):
    ada = app.register("Ada Lovelace")
    _, project = team_project(app, ada)
    titles = [f"Task {i:02d}" for i in range(1, 41)]
    seed(app, ada, project, {"To Do": titles})
    page = open_page(ada, f"/projects/{project['id']}", viewport={"width": 1280, "height": 600})
    expect_cards(page, "To Do", titles)
    expect(column(page, "To Do").locator("header")).to_contain_text("40")
    # The keys reach the last card.
    page.get_by_role("button", name="Task 01", exact=True).focus()
    for _ in range(39):
        page.keyboard.press("ArrowDown")
    expect(page.get_by_role("button", name="Task 40", exact=True)).to_be_focused()
