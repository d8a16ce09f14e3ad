"""A project's webhooks in its settings: an admin registers, switches and deletes
them; the project's other people only see them."""
from playwright.sync_api import expect


def test_an_admin_registers_switches_and_deletes_a_webhook(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    project = app.api("POST", "/api/projects", ada, json={"name": "Engine", "description": ""}).json()
    app.api("POST", f"/api/projects/{project['id']}/members", ada, json={"user_id": grace.id, "role_flags": 2})
    hooks = f"/api/projects/{project['id']}/webhooks"

    page = open_page(ada, f"/projects/{project['id']}/settings")
    section = page.get_by_role("region", name="Webhooks")
    expect(section.get_by_text("This project has no webhooks.")).to_be_visible()

    section.get_by_label("Webhook name").fill("Build server")
    section.get_by_label("Address").fill("ftp://ci.example.com/hook")
    section.get_by_label("Type").fill("ci")
    section.get_by_label("Secret").fill("s3cret-value")
    section.get_by_role("button", name="Add webhook").click()
    # A refused address keeps what was typed and sends nothing.
    expect(section.get_by_text("Give a web address starting with https:// or http://.")).to_be_visible()
    assert app.api("GET", hooks, ada).json() == []
    expect(section.get_by_label("Webhook name")).to_have_value("Build server")

    section.get_by_label("Address").fill("https://ci.example.com/hook?project=engine")
    section.get_by_role("button", name="Add webhook").click()
    listed = section.get_by_role("list", name="Webhooks of Engine").get_by_role("listitem")
    expect(listed).to_have_count(1)
    expect(listed.first).to_contain_text("https://ci.example.com/hook?project=engine")
    expect(listed.first).to_contain_text("Active")
    expect(section.get_by_label("Webhook name")).to_have_value("")
    expect(section.get_by_label("Secret")).to_have_value("")
    [stored] = app.api("GET", hooks, ada).json()
    assert (stored["name"], stored["type"], stored["url"], stored["status"]) == (
        "Build server", "ci", "https://ci.example.com/hook?project=engine", "active")

    section.get_by_role("button", name="Disable the webhook Build server").click()
    expect(listed.first).to_contain_text("Inactive")
    assert app.api("GET", hooks, ada).json()[0]["status"] == "inactive"
    section.get_by_role("button", name="Enable the webhook Build server").click()
    expect(section.get_by_role("button", name="Disable the webhook Build server")).to_be_visible()
    assert app.api("GET", hooks, ada).json()[0]["status"] == "active"

    # An editor sees the webhook and none of the controls.
    grace_page = open_page(grace, f"/projects/{project['id']}/settings")
    theirs = grace_page.get_by_role("region", name="Webhooks")
    expect(theirs.get_by_role("listitem")).to_contain_text("Build server")
    expect(theirs.get_by_text("Admins of the project can add, switch and delete webhooks.")).to_be_visible()
    expect(theirs.get_by_role("button")).to_have_count(0)
    expect(theirs.get_by_label("Webhook name")).to_have_count(0)

    section.get_by_role("button", name="Delete the webhook Build server").click()
    dialog = page.get_by_role("dialog", name="Delete this webhook?")
    dialog.get_by_role("button", name="Cancel").click()
    expect(listed).to_have_count(1)
    section.get_by_role("button", name="Delete the webhook Build server").click()
    dialog.get_by_role("button", name="Delete webhook").click()
    expect(section.get_by_text("This project has no webhooks.")).to_be_visible()
    assert app.api("GET", hooks, ada).json() == []


def test_an_admin_demoted_meanwhile_is_told_the_refusal(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    project = app.api("POST", "/api/projects", ada, json={"name": "Engine", "description": ""}).json()
    members = f"/api/projects/{project['id']}/members"
    app.api("POST", members, ada, json={"user_id": grace.id, "role_flags": 4})
    hooks = f"/api/projects/{project['id']}/webhooks"
    app.api("POST", hooks, ada, json={"name": "Build server", "url": "https://ci.example.com/hook", "type": "ci"})

    page = open_page(grace, f"/projects/{project['id']}/settings")
    section = page.get_by_role("region", name="Webhooks")
    expect(section.get_by_role("button", name="Disable the webhook Build server")).to_be_visible()
    assert app.api("PUT", f"{members}/{grace.id}", ada, json={"role_flags": 2}).status_code == 200

    section.get_by_role("button", name="Disable the webhook Build server").click()
    expect(section.get_by_role("alert")).to_contain_text("Insufficient permissions")
    # The page now shows the role she has: no controls, the refusal still in sight.
    expect(section.get_by_text("Admins of the project can add, switch and delete webhooks.")).to_be_visible()
    expect(section.get_by_role("button")).to_have_count(0)
    expect(section.get_by_role("alert")).to_contain_text("Insufficient permissions")
    assert app.api("GET", hooks, ada).json()[0]["status"] == "active"
