"""The client keeps its session across the 15-minute life of an access token:
refreshing before expiry, once more after a refused token, and back to sign-in when
the refresh token is refused too."""
import time

from playwright.sync_api import expect

import tokens

OTHER_SECRET = "a secret the server does not have"


def watch(page):
    """The refresh calls and the 401 answers the page sees."""
    seen = {"refresh": 0, "401": []}
    page.on("request", lambda r: seen.__setitem__("refresh", seen["refresh"] + r.url.endswith("/api/auth/refresh")))
    page.on("response", lambda r: r.status == 401 and seen["401"].append(r.url))
    return seen


def test_an_expired_access_token_is_refreshed_before_use(app, open_page):
    ada = app.register("Ada Lovelace")
    issued = time.time() - 1000
    expired = tokens.access_token(ada.id, ada.email, lifetime=900, now=int(issued))
    page = open_page(ada, None, storage_state=app.storage_state(ada, access_token=expired, received_at=issued))
    seen = watch(page)
    page.goto("/profile")
    expect(page.get_by_label("Name", exact=True)).to_have_value("Ada Lovelace")
    assert seen == {"refresh": 1, "401": []}
    fresh = app.stored_session(page)["access"]
    assert fresh != expired and tokens.payload(fresh)["exp"] > time.time() + 800


def test_a_refused_access_token_is_refreshed_and_the_call_sent_again(app, open_page):
    ada = app.register("Ada Lovelace")
    # Unexpired by its own claims, so the client sends it; the server refuses it.
    now = int(time.time())
    forged = tokens.sign({"user_id": ada.id, "email": ada.email, "exp": now + 900, "iat": now}, secret=OTHER_SECRET)
    page = open_page(ada, None, storage_state=app.storage_state(ada, access_token=forged))
    seen = watch(page)
    page.goto("/profile")
    expect(page.get_by_label("Name", exact=True)).to_have_value("Ada Lovelace")
    assert seen["refresh"] == 1 and len(seen["401"]) >= 1
    assert all(url.startswith(app.url("/api/")) for url in seen["401"])
    assert app.stored_session(page)["access"] != forged


def test_a_refused_refresh_sends_back_to_sign_in_with_a_message(app, open_page):
    ada = app.register("Ada Lovelace")
    now = int(time.time())
    forged = tokens.sign({"user_id": ada.id, "email": ada.email, "exp": now + 900, "iat": now}, secret=OTHER_SECRET)
    page = open_page(ada, None, storage_state=app.storage_state(
        ada, access_token=forged, refresh_token=tokens.sign({"user_id": ada.id}, secret=OTHER_SECRET)))
    page.goto("/profile")
    expect(page).to_have_url(app.url("/login?next=%2Fprofile"))
    expect(page.get_by_text("Your session has ended. Please sign in again.")).to_be_visible()
    assert app.stored_session(page) is None
    page.get_by_label("E-mail").fill(ada.email)
    page.get_by_label("Password").fill(ada.password)
    page.get_by_role("button", name="Sign in").click()
    expect(page).to_have_url(app.url("/profile"))


def test_the_access_token_is_refreshed_before_it_runs_out(app, open_page):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, None)
    page.clock.install()
    seen = watch(page)
    page.goto("/teams")
    expect(page.get_by_role("heading", name="Your teams")).to_be_visible()
    # The new pair may equal the old one (issued within the same second), so the
    # time of receipt tells that it came.
    first = app.stored_session(page)["receivedAt"]

    # Fourteen and a half minutes on: the page has traded its token by itself.
    with page.expect_response(lambda r: r.url.endswith("/api/auth/refresh")) as refreshed:
        page.clock.fast_forward("14:30")
    assert refreshed.value.status == 200
    # The page's own timers run on the installed clock, so wait from here.
    deadline = time.monotonic() + 10
    while app.stored_session(page)["receivedAt"] == first:
        assert time.monotonic() < deadline, "the new token was not stored"
        time.sleep(0.05)
    assert seen["refresh"] == 1

    page.get_by_label("Team name").fill("Still Signed In")
    page.get_by_role("button", name="Create team").click()
    expect(page.get_by_role("heading", name="Still Signed In", level=1)).to_be_visible()
    assert seen["401"] == []
