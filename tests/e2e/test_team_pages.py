"""Teams as people use them: members invited and given roles, the controls each
role sees, settings, pictures and deletion."""
import re

from playwright.sync_api import expect

from pictures import PNG_1X1


def members_list(page, team):
    return page.get_by_role("list", name=f"Members of {team}")


def test_invite_a_second_person_and_change_his_role(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = app.api("POST", "/api/teams", ada, json={"name": "Compilers", "workspace_id": ""}).json()
    ada_page = open_page(ada, f"/teams/{team['id']}")

    # Find Grace by part of her name; choosing her fills in her address.
    ada_page.get_by_label("Find a person").fill("grace hop")
    ada_page.get_by_role("option", name=re.compile("Grace Hopper")).click()
    expect(ada_page.get_by_label("E-mail address")).to_have_value(grace.email)
    ada_page.get_by_label("Role", exact=True).select_option("Viewer")
    ada_page.get_by_role("button", name="Invite", exact=True).click()
    expect(ada_page.get_by_role("status").filter(has_text="Grace Hopper is now a member, as Viewer.")).to_be_visible()
    expect(ada_page.get_by_label("Role of Grace Hopper")).to_have_value("1")

    # Grace, in a browser of her own, sees the team as a viewer: no admin controls.
    grace_page = open_page(grace, "/teams")
    grace_page.get_by_role("link", name="Compilers").click()
    expect(members_list(grace_page, "Compilers").locator(f'[data-member="{grace.email}"]')).to_contain_text("Viewer")
    expect(grace_page.get_by_role("heading", name="Invite someone")).to_have_count(0)
    expect(grace_page.get_by_role("button", name="Remove Ada Lovelace from the team")).to_have_count(0)
    expect(grace_page.get_by_role("heading", name="Settings")).to_have_count(0)

    ada_page.get_by_label("Role of Grace Hopper").select_option("Admin")
    expect(ada_page.get_by_role("status").filter(has_text="Grace Hopper is now Admin.")).to_be_visible()
    grace_page.reload()
    expect(grace_page.get_by_role("heading", name="Invite someone")).to_be_visible()
    expect(grace_page.get_by_label("Role of Ada Lovelace")).to_have_value("8")
    expect(grace_page.get_by_role("heading", name="Delete the team")).to_be_visible()
    expect(grace_page.get_by_text("Only owners can delete the team.")).to_be_visible()

    # Ada takes the role back while Grace's page still shows her admin controls:
    # the server's refusal is what Grace then sees.
    ada_page.get_by_label("Role of Grace Hopper").select_option("Viewer")
    expect(ada_page.get_by_role("status").filter(has_text="Grace Hopper is now Viewer.")).to_be_visible()
    grace_page.get_by_label("E-mail address").fill(ada.email)
    grace_page.get_by_role("button", name="Invite", exact=True).click()
    expect(grace_page.get_by_role("alert")).to_have_text("Insufficient permissions")


def test_remove_a_member_and_leave_a_team(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    alan = app.register("Alan Turing")
    team = app.api("POST", "/api/teams", ada, json={"name": "Compilers", "workspace_id": ""}).json()
    for person, flags in ((grace, 4), (alan, 2)):
        app.api("POST", f"/api/teams/{team['id']}/members/invite", ada,
                json={"email": person.email, "role_flags": flags}).raise_for_status()

    # An admin removes someone else: asked first, in words about that person.
    grace_page = open_page(grace, f"/teams/{team['id']}")
    members = members_list(grace_page, "Compilers")
    grace_page.get_by_role("button", name="Remove Alan Turing from the team").click()
    dialog = grace_page.get_by_role("dialog", name="Remove this member?")
    expect(dialog).to_contain_text("Alan Turing will no longer be a member of Compilers.")
    dialog.get_by_role("button", name="Cancel").click()
    expect(dialog).to_be_hidden()
    expect(members.locator(f'[data-member="{alan.email}"]')).to_be_visible()
    grace_page.get_by_role("button", name="Remove Alan Turing from the team").click()
    dialog.get_by_role("button", name="Remove", exact=True).click()
    expect(grace_page.get_by_role("status").filter(has_text="Alan Turing was removed from the team.")).to_be_visible()
    expect(members.locator(f'[data-member="{alan.email}"]')).to_have_count(0)
    assert alan.id not in [m["user_id"] for m in app.api("GET", f"/api/teams/{team['id']}/members", ada).json()]

    # Her own row's button asks whether she means to leave, and leaving takes her out.
    expect(members.locator(f'[data-member="{grace.email}"]')).to_contain_text("(you)")
    grace_page.get_by_role("button", name="Remove Grace Hopper from the team").click()
    leave = grace_page.get_by_role("dialog", name="Leave the team?")
    expect(leave).to_contain_text("You will no longer see Compilers and its projects, unless someone invites you again.")
    leave.get_by_role("button", name="Leave team").click()
    expect(grace_page).to_have_url(app.url("/teams"))
    expect(grace_page.get_by_role("status").filter(has_text="You left Compilers.")).to_be_visible()
    assert app.api("GET", f"/api/teams/{team['id']}", grace).status_code == 403


def test_rename_pictures_and_delete_a_team(app, open_page, tmp_path):
    ada = app.register("Ada Lovelace")
    team = app.api("POST", "/api/teams", ada, json={"name": "Old Name", "workspace_id": ""}).json()
    page = open_page(ada, f"/teams/{team['id']}")
    settings = page.get_by_role("region", name="Settings")

    settings.get_by_label("Team name").fill("Analytical Engines")
    settings.get_by_role("button", name="Save").click()
    expect(page.get_by_role("heading", name="Analytical Engines", level=1)).to_be_visible()

    picture = tmp_path / "Logo.PNG"
    picture.write_bytes(PNG_1X1)
    settings.get_by_label("Team picture").set_input_files(str(picture))
    preview = settings.get_by_role("img", name="Chosen, not yet uploaded")
    expect(preview).to_have_attribute("src", re.compile("^blob:"))
    settings.get_by_role("button", name="Upload").first.click()
    current = settings.get_by_role("img", name="Team picture: as it is now")
    expect(current).to_have_attribute("src", re.compile(rf"^/api/team-media/{team['id']}/avatar\?v="))
    expect(current).to_have_js_property("naturalWidth", 1)

    # A file that is no picture is turned down before anything is sent.
    text = tmp_path / "notes.txt"
    text.write_text("not a picture")
    settings.get_by_label("Banner").set_input_files(str(text))
    expect(settings.get_by_role("alert")).to_have_text("Choose a .jpg, .jpeg, .png, .gif or .webp picture.")

    settings.get_by_role("button", name="Delete team…").click()
    dialog = page.get_by_role("dialog", name="Delete Analytical Engines?")
    expect(dialog).to_be_visible()
    # Focus starts on Cancel and stays inside the dialog; Escape closes it.
    expect(dialog.get_by_role("button", name="Cancel")).to_be_focused()
    for _ in range(4):
        page.keyboard.press("Tab")
        assert dialog.evaluate("d => d.contains(document.activeElement)")
    page.keyboard.press("Escape")
    expect(dialog).to_be_hidden()
    assert app.api("GET", f"/api/teams/{team['id']}", ada).status_code == 200

    settings.get_by_role("button", name="Delete team…").click()
    dialog.get_by_role("button", name="Delete team").click()
    expect(page).to_have_url(app.url("/teams"))
    expect(page.get_by_text("You are in no team yet")).to_be_visible()
    assert app.api("GET", f"/api/teams/{team['id']}", ada).status_code == 403
