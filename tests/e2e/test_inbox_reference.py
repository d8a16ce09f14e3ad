"""The API reference page: reached from the sign-in page, drawn from the
description the server serves, and its drawing library loaded by nobody else."""
from playwright.sync_api import expect


def test_the_reference_is_drawn_only_where_it_is_asked_for(app, open_page):
    page = open_page(None, None)
    bodies = []
    page.on("response", lambda r: bodies.append(r.body()) if r.request.resource_type in ("script", "stylesheet") else None)
    page.goto("/login")
    expect(page.get_by_role("heading", name="Sign in")).to_be_visible()
    page.wait_for_load_state("networkidle")
    first_visit = len(bodies)
    assert first_visit and not any(b"swagger" in b.lower() for b in bodies)

    with page.expect_response("**/api/openapi.json") as described:
        page.get_by_role("link", name="API reference").click()
    assert described.value.status == 200
    expect(page).to_have_url(app.url("/reference"))
    # An operation of every tag is listed, with its path.
    notifications = page.locator(".opblock").filter(has_text="/api/notifications/read-all")
    expect(notifications).to_be_visible(timeout=20_000)
    expect(page.locator(".opblock").filter(has_text="/api/projects/{projectId}/webhooks")).to_have_count(2)
    assert any(b"swagger" in b.lower() for b in bodies[first_visit:])

    # Opened, it shows its answers.
    answer = notifications.get_by_text('"All notifications marked as read".')
    expect(answer).to_have_count(0)
    notifications.locator(".opblock-summary-control").click()
    expect(answer).to_be_visible()


def test_trying_a_route_signed_in_acts_as_the_person(app, open_page):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/reference")
    me = page.locator("#operations-Profile-GetMe")
    expect(me).to_be_visible(timeout=20_000)
    me.locator(".opblock-summary-control").click()
    me.get_by_role("button", name="Try it out").click()
    with page.expect_response("**/api/users/me") as answered:
        me.get_by_role("button", name="Execute").click()
    assert answered.value.status == 200
    assert answered.value.request.headers["authorization"].startswith("Bearer ")
    expect(me.locator(".live-responses-table")).to_contain_text(ada.email)
