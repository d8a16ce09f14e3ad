"""The profile page: name, e-mail, picture, password and personal API keys."""
import re

from playwright.sync_api import expect

from pictures import PNG_1X1


def test_profile_details_picture_and_password(app, open_page, tmp_path):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/profile")
    you = page.get_by_role("region", name="You")
    you.get_by_label("Name", exact=True).fill("Augusta Ada King")
    you.get_by_role("button", name="Save").click()
    expect(page.get_by_role("button", name="Account menu of Augusta Ada King")).to_be_visible()
    assert app.api("GET", "/api/users/me", ada).json()["name"] == "Augusta Ada King"

    picture = tmp_path / "portrait.png"
    picture.write_bytes(PNG_1X1)
    area = page.get_by_role("region", name="Picture")
    area.get_by_label("Your picture").set_input_files(str(picture))
    expect(area.get_by_role("img", name="Chosen, not yet uploaded")).to_have_attribute("src", re.compile("^blob:"))
    area.get_by_role("button", name="Upload").click()
    expect(area.get_by_role("img", name="Your picture: as it is now")).to_have_attribute(
        "src", re.compile(rf"^/api/avatar/{ada.id}\?v="))
    header_picture = page.get_by_role("button", name="Account menu of Augusta Ada King").locator("img")
    expect(header_picture).to_have_js_property("naturalWidth", 1)

    password = page.get_by_role("region", name="Password")
    password.get_by_label("Current password").fill("not my password")
    password.get_by_label("New password", exact=True).fill("poetical science")
    password.get_by_label("Repeat the new password").fill("poetical science")
    password.get_by_role("button", name="Change password").click()
    # The server's own answer, and the person is still signed in with what she typed.
    expect(password.get_by_role("alert")).to_have_text("Current password is incorrect")
    expect(password.get_by_label("New password", exact=True)).to_have_value("poetical science")
    expect(page).to_have_url(app.url("/profile"))

    password.get_by_label("Current password").fill(ada.password)
    password.get_by_role("button", name="Change password").click()
    expect(page.get_by_role("status").filter(has_text="Your password is changed.")).to_be_visible()
    login = app.api("POST", "/api/auth/login", json={"email": ada.email, "password": "poetical science"})
    assert login.status_code == 200


def test_api_key_is_shown_once_copied_and_revoked(app, open_page):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/profile", permissions=["clipboard-read", "clipboard-write"])
    keys = page.get_by_role("region", name="API keys")
    keys.get_by_label("Key name").fill("Build server")
    keys.get_by_role("button", name="Create key").click()
    expect(keys.get_by_role("alert")).to_have_text("Choose at least one scope.")
    keys.get_by_label("read:boards").check()
    keys.get_by_label("write:boards").check()
    keys.get_by_role("button", name="Create key").click()

    dialog = page.get_by_role("dialog", name="Your new key")
    key = dialog.get_by_label("Key").input_value()
    assert re.fullmatch(r"vokt_[0-9a-f]{64}", key)
    dialog.get_by_role("button", name="Copy key").click()
    expect(dialog.get_by_role("status")).to_have_text("Copied.")
    assert page.evaluate("navigator.clipboard.readText()") == key
    dialog.get_by_role("button", name="Done").click()

    listed = keys.get_by_role("list", name="Your API keys").get_by_role("listitem")
    expect(listed).to_have_count(1)
    expect(listed).to_contain_text(key[:10] + "…")
    expect(listed).to_contain_text("read:boards")
    assert key not in page.content()
    page.reload()
    expect(listed).to_have_count(1)
    assert key not in page.content()

    keys.get_by_role("button", name="Revoke the key Build server").click()
    page.get_by_role("dialog", name="Revoke this key?").get_by_role("button", name="Revoke key").click()
    expect(keys.get_by_text("You have no API keys.")).to_be_visible()
    assert app.api("GET", "/api/users/me/api-keys", ada).json() == []


def test_a_picture_over_the_size_limit_is_refused_in_words(app, open_page, tmp_path):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/profile")
    big = tmp_path / "huge.png"
    big.write_bytes(PNG_1X1 + bytes(5 * 1024 * 1024))
    area = page.get_by_role("region", name="Picture")
    area.get_by_label("Your picture").set_input_files(str(big))
    area.get_by_role("button", name="Upload").click()
    expect(area.get_by_role("alert")).to_have_text("The file is too large: at most 4 MiB can be sent at once.")
    # The chosen picture stays, for another try.
    expect(area.get_by_role("img", name="Chosen, not yet uploaded")).to_be_visible()
