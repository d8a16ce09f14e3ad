"""The board in Chromium: how soon a board of 10 columns x 50 cards can be used after
navigating to it, and how soon a dragged card settles.

- cold: a new browser context each time (empty cache), the board's address typed in;
- warm: the same page loaded again, its scripts and styles in the HTTP cache;
- in the app: from the projects page, a click on the project's link (the client
  routes there without loading a page).

Each is the time from the start of the navigation (or the click) to the end of the
first frame that draws the board: its columns with the cards a column shows without
scrolling, all of them with their handlers, so that a person sees them and can use
them (the mark "board-ready", set by a message posted from that frame's animation
callback); the median of several runs. Beside it the moment those cards were put
in the page, before that frame ("board-mounted"), and the end of the frame after,
which draws every card of the board ("board-complete"; the bench checks that all
500 are there). A reload is made once the board has been shown for a second, as a
person's would be, not while the page is still busy with its start; and the page is
left alone while it loads (see HANDS_OFF_S).

The drag is made with the mouse from the first column into the middle of the
fourth: shown is the time from the release to the end of the first frame drawn with
the card at its new place, answered the time until the server's answer to the move
has arrived.

To compare two builds of the client on a loaded machine, VOKT_CLIENT_COMPARE=dir
measures only warm reloads, alternately of the build and of that one (each served by
its own server on the same store and board), so that the load falls on both alike;
beside the two medians the median of the differences of each pair of reloads.

The server is the optimised build serving the real client from build/ (the web
client's build must be there); run() is called by bench/run.py with the running
store, or run this file alone for these figures only (it starts its own store).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import requests

import processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# VOKT_CLIENT_BUILD names another build of the client to measure, for comparing two.
BUILD = os.environ.get("VOKT_CLIENT_BUILD") or os.path.join(ROOT, "build")
# VOKT_CLIENT_COMPARE names a second build whose warm reloads alternate with BUILD's.
COMPARE = os.environ.get("VOKT_CLIENT_COMPARE")
COMPARE_RUNS = 21
COLUMNS, CARDS = 10, 50
COLD_RUNS, WARM_RUNS, DRAGS = 10, 11, 9
SETTLE_MS = 1000
CHROMIUM_ARGS = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--disable-quic", "--disable-gpu"]


def start_server(tmp, uri, build=BUILD, settings=None):
    """A server of the client build on the store; settings (the database's name and the
    token secrets) shared by two servers make them serve the same board and sessions."""
    tree = tempfile.mkdtemp(prefix="client-tree-", dir=tmp)
    os.makedirs(os.path.join(tree, "server"), exist_ok=True)
    os.makedirs(os.path.join(tree, "data"), exist_ok=True)
    os.symlink(build, os.path.join(tree, "build"))
    port = processes.free_port()
    settings = settings or {"MONGO_DB_NAME": f"client_{uuid.uuid4().hex[:8]}", "JWT_SECRET": uuid.uuid4().hex * 2,
                            "JWT_REFRESH_SECRET": uuid.uuid4().hex * 2}
    env = dict(os.environ, MONGO_URI=uri, PORT=str(port), **settings)
    proc = subprocess.Popen([os.path.join(ROOT, "out/release/vokt")], cwd=os.path.join(tree, "server"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not processes.wait_port(port, proc):
        proc.kill()
        sys.exit("client bench: the server did not start")
    return proc, f"http://127.0.0.1:{port}", settings


def seed(base):
    """An account with a personal project whose board has 10 columns of 50 cards that
    look like real ones; its session as the client keeps it, and the project."""
    s = requests.Session()
    email = f"bench-{uuid.uuid4().hex[:10]}@example.com"
    r = s.post(base + "/api/auth/register", json={"name": "Ada Bench", "email": email, "password": "bench password"})
    r.raise_for_status()
    auth = r.json()
    s.headers["Authorization"] = f"Bearer {auth['access_token']}"
    project = s.post(base + "/api/projects", json={"name": "Bench board", "description": ""}).json()
    board = s.get(base + f"/api/projects/{project['id']}/board").json()
    columns = [c["id"] for c in board["columns"]]
    while len(columns) < COLUMNS:
        columns.append(s.post(base + f"/api/projects/{project['id']}/columns",
                              json={"title": f"Stage {len(columns) + 1}"}).json()["id"])
    for c, column in enumerate(columns):
        for i in range(CARDS):
            r = s.post(base + f"/api/projects/{project['id']}/columns/{column}/cards", json={
                "title": f"Task {c}.{i}: look into the part of the engine that turns the {i}th wheel",
                "description": "Notes on what is to be done and why, a few lines long. " * 3,
                "priority": ["Low", "Medium", "High", "Urgent"][i % 4],
                "color": ["neutral", "red", "green", "blue"][i % 4],
                "due_date": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}" if i % 3 else "",
                "assignees": [email] if i % 2 else [],
                "subtasks": [{"id": k, "text": f"step {k}", "done": k < i % 4} for k in range(1, 1 + i % 5)],
            })
            r.raise_for_status()
    session = {"access": auth["access_token"], "refresh": auth["refresh_token"], "receivedAt": int(time.time() * 1000),
               "user": {"id": auth["user"]["id"], "name": "Ada Bench", "email": email}}
    return session, project


def storage_state(base, session):
    import json
    return {"cookies": [], "origins": [{"origin": base, "localStorage": [
        {"name": "vokt.session", "value": json.dumps(session)}]}]}


READY = "performance.getEntriesByName('board-ready').length > 0"
COMPLETE = "performance.getEntriesByName('board-complete').length > 0"
MARK = "performance.getEntriesByName('board-ready').at(-1).startTime"
MOUNTED = "performance.getEntriesByName('board-mounted').at(-1).startTime"
FULL = "performance.getEntriesByName('board-complete').at(-1).startTime"
# Playwright's first call into a page puts its own script there (about 17 ms of the
# page's main thread): a page being measured is left alone this long first.
HANDS_OFF_S = 1.5


def loaded(page):
    """The marks of a board being loaded: ready, mounted and complete."""
    time.sleep(HANDS_OFF_S)
    page.wait_for_function(COMPLETE)
    count = page.locator("[data-card-id]").count()
    assert count == COLUMNS * CARDS, count
    return page.evaluate(f"[{MARK}, {MOUNTED}, {FULL}]")


def median(values):
    return statistics.median(values), min(values), max(values)


def show(name, values, unit="ms"):
    mid, low, high = median(values)
    print(f"  {name:44} median {mid:7.1f} {unit}   (min {low:.1f}, max {high:.1f}, {len(values)} runs)")


def measure(base, session, project):
    from playwright.sync_api import sync_playwright

    url = f"{base}/projects/{project['id']}"
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=shutil.which("chromium"), args=CHROMIUM_ARGS)
        options = {"storage_state": storage_state(base, session), "viewport": {"width": 1440, "height": 900}}

        cold = []
        for _ in range(COLD_RUNS):
            context = browser.new_context(**options)
            page = context.new_page()
            page.goto(url, wait_until="commit")
            cold.append(loaded(page))
            context.close()

        context = browser.new_context(**options)
        page = context.new_page()
        page.goto(url)
        loaded(page)
        warm = []
        for _ in range(WARM_RUNS):
            page.wait_for_timeout(SETTLE_MS)
            page.reload(wait_until="commit")
            warm.append(loaded(page))

        within = []
        for _ in range(WARM_RUNS):
            page.goto(base + "/projects")
            link = page.get_by_role("link", name="Bench board").first
            link.wait_for()
            page.evaluate("""() => { performance.clearMarks();
                addEventListener('click', () => { window.clickedAt = performance.now(); }, { capture: true, once: true }); }""")
            link.click()
            time.sleep(HANDS_OFF_S)
            page.wait_for_function(COMPLETE)
            within.append(page.evaluate(f"[{MARK} - window.clickedAt, {MOUNTED} - window.clickedAt, {FULL} - window.clickedAt]"))

        shown, settled = [], []
        for i in range(DRAGS):
            page.wait_for_function("document.querySelector('.board')?.getAttribute('aria-busy') === 'false'")
            source = page.locator("section.column").nth(0).locator("[data-card-id]").first
            card_id = source.get_attribute("data-card-id")
            target = page.locator("section.column").nth(3).locator("[data-card-id]").nth(20)
            target.scroll_into_view_if_needed()
            a = source.bounding_box()
            b = target.bounding_box()
            page.evaluate("""(id) => {
                window.drag = {};
                performance.clearResourceTimings();
                addEventListener('pointerup', () => {
                    const up = performance.now();
                    window.drag.up = up;
                    // The first frame that has the card at its new place; the message
                    // arrives once that frame is drawn.
                    const drawn = new MessageChannel();
                    drawn.port1.onmessage = () => { window.drag.shown = performance.now() - up; };
                    const check = () => {
                        if (document.querySelectorAll('section.column')[3].querySelector(`[data-card-id="${id}"]`)) {
                            drawn.port2.postMessage(null);
                        } else requestAnimationFrame(check);
                    };
                    requestAnimationFrame(check);
                }, { capture: true, once: true });
            }""", card_id)
            page.mouse.move(a["x"] + 30, a["y"] + 10)
            page.mouse.down()
            page.mouse.move(a["x"] + 60, a["y"] + 30, steps=3)
            page.mouse.move(b["x"] + 40, b["y"] + 4, steps=8)
            page.mouse.up()
            page.wait_for_function("window.drag.shown !== undefined")
            page.wait_for_function("document.querySelector('.board').getAttribute('aria-busy') === 'false'")
            shown.append(page.evaluate("window.drag.shown"))
            settled.append(page.evaluate("""() => {
                const move = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/move')).at(-1);
                return move.responseEnd - window.drag.up;
            }"""))
        browser.close()

    print(f"client board: {COLUMNS} columns x {CARDS} cards in Chromium (headless), "
          f"from navigation to the board in use (goal: cold < 1000 ms, warm < 300 ms)")
    for name, runs in (("cold (empty cache)", cold), ("warm (reload, scripts cached)", warm),
                       ("warm (link within the app)", within)):
        show(name, [r[0] for r in runs])
        show("  its first cards in the page, not yet drawn", [r[1] for r in runs])
        show("  all its cards in the page and drawn", [r[2] for r in runs])
    print("client board: a card dragged from the first column into the fourth")
    show("shown at its new place, after the release", shown)
    show("answered by the server, after the release", settled)


def compare(bases, session, project):
    """Warm reloads of the two builds' pages, one after the other, COMPARE_RUNS each."""
    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=shutil.which("chromium"), args=CHROMIUM_ARGS)
        pages = []
        for base in bases:
            context = browser.new_context(storage_state=storage_state(base, session), viewport={"width": 1440, "height": 900})
            page = context.new_page()
            page.goto(f"{base}/projects/{project['id']}")
            loaded(page)
            pages.append(page)
        runs = [[], []]
        for _ in range(COMPARE_RUNS):
            for page, marks in zip(pages, runs):
                page.wait_for_timeout(SETTLE_MS)
                page.reload(wait_until="commit")
                marks.append(loaded(page))
        browser.close()
    print(f"client board: warm reloads of two client builds, taken in turns (load {os.getloadavg()[0]:.1f} at the end)")
    for build, marks in zip((BUILD, COMPARE), runs):
        print(f"  {build}")
        show("warm (reload, scripts cached)", [r[0] for r in marks])
        show("  all its cards in the page and drawn", [r[2] for r in marks])
    show("second build minus first, each pair of reloads", [b[0] - a[0] for a, b in zip(*runs)])


def run(tmp, uri):
    for build in (BUILD, COMPARE) if COMPARE else (BUILD,):
        if not os.path.isfile(os.path.join(build, "index.html")):
            print(f"client board: skipped, {build}/index.html is missing (the web client is not built)")
            return
    server, base, settings = start_server(tmp, uri)
    servers = [server]
    try:
        session, project = seed(base)
        if COMPARE:
            other, other_base, _ = start_server(tmp, uri, COMPARE, settings)
            servers.append(other)
            compare([base, other_base], session, project)
        else:
            measure(base, session, project)
    finally:
        for server in servers:
            processes.stop(server, 10)


def main():
    tmp = tempfile.mkdtemp(prefix="vokt-client-bench-")
    store, uri = processes.start_store(tmp, who="client bench")
    try:
        run(tmp, uri)
    finally:
        processes.stop(store, 10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
