"""The team chat as two people use it, each in a browser of his own: messages both
ways, edits and deletions, typing hints and who is online, the history read page
by page upwards, and a chat that comes back by itself after its connection drops."""
import json
import re
import time
from datetime import datetime, timedelta, timezone
from urllib.parse import parse_qs, urlparse

import pytest
from bson import ObjectId
from playwright.sync_api import expect

import tokens

from rooms_network import Network


def team_of_two(app):
    """Ada's team with Grace in it as an editor; (ada, grace, team id)."""
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = app.api("POST", "/api/teams", ada, json={"name": "Engines", "workspace_id": ""}).json()
    r = app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 2})
    assert r.status_code in (200, 201), r.text
    return ada, grace, team["id"]


def messages(page):
    return page.get_by_role("log", name="Messages")


def message(page, text):
    return messages(page).get_by_role("listitem").filter(has_text=text)


def composer(page):
    return page.get_by_label("Message", exact=True)


def online(page):
    return page.get_by_role("list", name="Online now")


def live(page):
    return page.get_by_role("status").filter(has_text=re.compile(r"^\s*Live\s*$"))


def open_chat(open_page, account, team_id):
    page = open_page(account, f"/teams/{team_id}/chat")
    expect(live(page)).to_be_visible()
    return page


def history(app, account, team_id):
    r = app.api("GET", f"/api/teams/{team_id}/chat?limit=200", account)
    assert r.status_code == 200, r.text
    return r.json()


def test_two_people_talk_edit_delete_and_see_each_other(app, open_page):
    ada, grace, tid = team_of_two(app)
    ada_page = open_chat(open_page, ada, tid)
    grace_page = open_chat(open_page, grace, tid)
    for page in (ada_page, grace_page):
        expect(online(page)).to_contain_text("Ada Lovelace")
        expect(online(page)).to_contain_text("Grace Hopper")

    # Typing shows on the other side, and goes once the message is there.
    composer(ada_page).press_sequentially("Hello Gr")
    expect(grace_page.get_by_text("Ada Lovelace is typing…")).to_be_visible()
    expect(ada_page.get_by_text("Ada Lovelace is typing…")).to_have_count(0)
    composer(ada_page).press_sequentially("ace")
    composer(ada_page).press("Enter")
    expect(message(grace_page, "Hello Grace")).to_contain_text("Ada Lovelace")
    expect(grace_page.get_by_text("Ada Lovelace is typing…")).to_have_count(0)
    expect(composer(ada_page)).to_have_value("")
    # The next words are told again at once, not only after a pause.
    composer(ada_page).press_sequentially("Al")
    expect(grace_page.get_by_text("Ada Lovelace is typing…")).to_be_visible()
    composer(ada_page).fill("")

    composer(grace_page).fill("Hi Ada!\nTwo lines.")
    grace_page.get_by_role("button", name="Send").click()
    expect(message(ada_page, "Hi Ada!")).to_contain_text("Grace Hopper")
    expect(message(ada_page, "Hi Ada!").locator("p")).to_have_text("Hi Ada!\nTwo lines.")

    # Only the author gets to change a message.
    expect(message(grace_page, "Hello Grace").get_by_role("button", name="Edit")).to_have_count(0)
    expect(message(grace_page, "Hello Grace").get_by_role("button", name="Delete")).to_have_count(0)
    expect(message(ada_page, "Hi Ada!").get_by_role("button")).to_have_count(0)

    message(ada_page, "Hello Grace").get_by_role("button", name="Edit").click()
    ada_page.get_by_label("Edited message").fill("Hello Grace, welcome aboard")
    ada_page.get_by_label("Edited message").press("Enter")
    edited = message(grace_page, "Hello Grace, welcome aboard")
    expect(edited).to_contain_text("(edited)")
    expect(message(ada_page, "welcome aboard")).to_contain_text("(edited)")

    message(ada_page, "welcome aboard").get_by_role("button", name="Delete").click()
    ada_page.get_by_role("dialog", name="Delete this message?").get_by_role("button", name="Delete message").click()
    expect(messages(grace_page).get_by_text("This message was deleted.")).to_be_visible()
    expect(messages(grace_page)).not_to_contain_text("welcome aboard")
    expect(messages(ada_page).get_by_text("This message was deleted.")).to_be_visible()

    stored = history(app, ada, tid)
    assert [(m["user_name"], m["content"], m.get("deleted", False), "edited_at" in m) for m in stored] == [
        ("Ada Lovelace", "", True, True), ("Grace Hopper", "Hi Ada!\nTwo lines.", False, False)]

    # A reload shows the same conversation from the history.
    grace_page.reload()
    expect(message(grace_page, "Hi Ada!")).to_be_visible()
    expect(messages(grace_page).get_by_text("This message was deleted.")).to_be_visible()

    grace_page.close()
    expect(online(ada_page)).not_to_contain_text("Grace Hopper")
    expect(online(ada_page)).to_contain_text("Ada Lovelace")


def test_history_is_read_page_by_page_upwards(app, open_page):
    ada, grace, tid = team_of_two(app)
    start = datetime.now(timezone.utc) - timedelta(hours=2)
    app.db.chat_messages.insert_many([
        {"_id": ObjectId(), "team_id": ObjectId(tid), "user_id": ObjectId(grace.id), "user_name": "Grace Hopper",
         "content": f"Note {i:03}", "created_at": start + timedelta(seconds=i)}
        for i in range(120)])
    page = open_chat(open_page, ada, tid)
    log = messages(page)

    # The newest page, scrolled to its end.
    expect(message(page, "Note 119")).to_be_in_viewport()
    expect(message(page, "Note 070")).to_have_count(1)
    expect(message(page, "Note 069")).to_have_count(0)

    # Scrolling up reads the older pages, keeping in view what was in view.
    log.hover()
    page.mouse.wheel(0, -100_000)
    expect(message(page, "Note 020")).to_have_count(1)
    expect(message(page, "Note 070")).to_be_in_viewport()
    page.mouse.wheel(0, -100_000)
    expect(page.get_by_text("This is the beginning of the conversation.")).to_be_visible()
    expect(log.get_by_role("listitem")).to_have_count(120)
    texts = log.get_by_role("listitem").locator("p").all_inner_texts()
    assert texts == [f"Note {i:03}" for i in range(120)]


def test_store_refusal_keeps_the_text_to_send_again(app, open_page):
    ada, grace, tid = team_of_two(app)
    ada_page = open_chat(open_page, ada, tid)
    grace_page = open_chat(open_page, grace, tid)
    app.server.store.pause()
    try:
        composer(ada_page).fill("Words worth keeping")
        composer(ada_page).press("Enter")
        # The store gives up after its few seconds; the server says so to the sender.
        expect(ada_page.get_by_role("alert")).to_have_text("Failed to send message", timeout=30_000)
    finally:
        app.server.store.resume()
    expect(composer(ada_page)).to_have_value("Words worth keeping")
    expect(messages(grace_page)).not_to_contain_text("Words worth keeping")
    ada_page.get_by_role("button", name="Send").click()
    expect(message(grace_page, "Words worth keeping")).to_be_visible()
    expect(composer(ada_page)).to_have_value("")
    expect(ada_page.get_by_role("alert")).to_have_count(0)


def test_dropped_connection_comes_back_with_what_was_said_meanwhile(app, open_page):
    ada, grace, tid = team_of_two(app)
    ada_page = open_page(ada, None)
    network = Network(ada_page)
    ada_page.goto(f"/teams/{tid}/chat")
    grace_page = open_chat(open_page, grace, tid)
    composer(ada_page).fill("Before the drop")
    composer(ada_page).press("Enter")
    expect(message(grace_page, "Before the drop")).to_be_visible()

    network.cut()
    expect(ada_page.get_by_role("status").filter(has_text="Connection lost")).to_be_visible()
    expect(online(grace_page)).not_to_contain_text("Ada Lovelace")
    for text in ("Said while you were away", "And once more"):
        composer(grace_page).fill(text)
        composer(grace_page).press("Enter")
        expect(message(grace_page, text)).to_be_visible()
    expect(ada_page.get_by_role("button", name="Send")).to_be_disabled()
    expect(messages(ada_page)).not_to_contain_text("Said while you were away")

    network.restore()
    expect(live(ada_page)).to_be_visible()
    expect(message(ada_page, "Said while you were away")).to_be_visible()
    expect(message(ada_page, "And once more")).to_be_visible()
    expect(online(grace_page)).to_contain_text("Ada Lovelace")
    # Each message once, in order, and the chat goes on live.
    composer(grace_page).fill("Welcome back")
    composer(grace_page).press("Enter")
    expect(message(ada_page, "Welcome back")).to_be_visible()
    assert messages(ada_page).get_by_role("listitem").locator("p").all_inner_texts() == [
        "Before the drop", "Said while you were away", "And once more", "Welcome back"]


def token_of(url):
    return parse_qs(urlparse(url).query)["token"][0]


@pytest.mark.parametrize("case", ["expired", "refused"])
def test_reconnect_signs_in_with_a_fresh_token(app, open_page, case):
    ada, _, tid = team_of_two(app)
    page = open_page(ada, None)
    # (The app's event socket, open beside the chat, stays out of the count.)
    network = Network(page, only=r"/ws/team/")
    page.goto(f"/teams/{tid}/chat")
    expect(live(page)).to_be_visible()

    # Meanwhile the session came to hold an access token that is no good any more:
    # one that ran out, or one the server does not take although it looks fresh.
    now = int(time.time())
    if case == "expired":
        stale = tokens.access_token(ada.id, ada.email, lifetime=900, now=now - 1000)
        received = now - 1000
    else:
        stale = tokens.sign({"user_id": ada.id, "email": ada.email, "exp": now + 900, "iat": now},
                            secret="a secret the server does not have")
        received = now
    stored = app.storage_state(ada, access_token=stale, received_at=received)["origins"][0]["localStorage"][0]
    other_tab = page.context.new_page()
    other_tab.goto("/profile")
    other_tab.evaluate("([key, value]) => localStorage.setItem(key, value)", [stored["name"], stored["value"]])
    other_tab.close()

    before = len(network.reached)
    network.cut()
    expect(page.get_by_role("status").filter(has_text="Connection lost")).to_be_visible()
    network.restore()
    expect(live(page)).to_be_visible()
    used = [token_of(url) for url in network.reached[before:]]
    # An expired token is traded before it is used; a refused one once after.
    assert used[:-1] == ([] if case == "expired" else [stale])
    fresh = used[-1]
    assert fresh != stale and tokens.payload(fresh)["exp"] > time.time() + 800
    assert app.stored_session(page)["access"] == fresh
    composer(page).fill("Signed in again")
    composer(page).press("Enter")
    expect(message(page, "Signed in again")).to_be_visible()


def test_removed_member_is_told_and_not_reconnected(app, open_page):
    ada, grace, tid = team_of_two(app)
    ada_page = open_chat(open_page, ada, tid)
    grace_page = open_chat(open_page, grace, tid)
    expect(online(ada_page)).to_contain_text("Grace Hopper")

    r = app.api("DELETE", f"/api/teams/{tid}/members/{grace.id}", ada)
    assert r.status_code == 200, r.text
    expect(grace_page.get_by_role("alert")).to_have_text(
        "Your access to this chat has ended: you are no longer a member of this team, or it was deleted.")
    expect(composer(grace_page)).to_be_disabled()
    expect(online(ada_page)).not_to_contain_text("Grace Hopper")

    # Her page does not knock again: no new upgrade request reaches the server.
    upgrades = app.server.stdout().count(f"/ws/team/{tid}/chat")
    time.sleep(3)
    assert app.server.stdout().count(f"/ws/team/{tid}/chat") == upgrades
    expect(grace_page.get_by_role("alert")).to_be_visible()
