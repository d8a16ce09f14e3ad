"""The live rooms when their server restarts: the pages say the connection is
lost, come back by themselves once the server is there again, and go on live."""
import re

from playwright.sync_api import expect

from servers import Server


def live(page):
    return page.get_by_role("status").filter(has_text=re.compile(r"^\s*Live\s*$"))


def stop(server):
    """The server's orderly stop, which must end cleanly."""
    server.stop()
    assert server.stop_status == 0 and not server.stop_problem(), server.stop_problem()


def start_again(app, old):
    """The stopped server started again on its port, store and folders."""
    new = Server(old.root, old.env, index=False)
    new.db, new.store = old.db, old.store
    app.server = new
    return new


def test_chat_and_whiteboard_come_back_after_a_restart(app, open_page, request):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = app.api("POST", "/api/teams", ada, json={"name": "Engines", "workspace_id": ""}).json()
    app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 2})
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada, json={"name": "Analytical"}).json()
    ada_chat = open_page(ada, f"/teams/{team['id']}/chat")
    grace_chat = open_page(grace, f"/teams/{team['id']}/chat")
    board = open_page(ada, f"/projects/{project['id']}/whiteboard")
    for page in (ada_chat, grace_chat, board):
        expect(live(page)).to_be_visible()

    old = app.server
    stop(old)
    for page in (ada_chat, grace_chat, board):
        expect(page.get_by_role("status").filter(has_text=re.compile("Reconnecting"))).to_be_visible()

    server = start_again(app, old)
    request.addfinalizer(lambda: stop(server))

    # The waits grow while the server is away; a minute covers them.
    for page in (ada_chat, grace_chat, board):
        expect(live(page)).to_be_visible(timeout=60_000)
    expect(ada_chat.get_by_role("list", name="Online now")).to_contain_text("Grace Hopper")
    grace_chat.get_by_label("Message", exact=True).fill("Back again")
    grace_chat.get_by_label("Message", exact=True).press("Enter")
    expect(ada_chat.get_by_role("log", name="Messages").get_by_role("listitem").filter(has_text="Back again")).to_be_visible()
