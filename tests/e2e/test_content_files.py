"""File areas as people use them: several uploads at once with their progress,
downloads that arrive with their bytes and names, awkward names shown exactly,
folders, deletion, and the controls a viewer does not get."""
import os
import re

from playwright.sync_api import expect


def payload(name, data, mime="application/octet-stream"):
    return {"name": name, "mimeType": mime, "buffer": data}


def choose_files(page, files):
    """Uploads files as a person does: the button opens the file chooser."""
    with page.expect_file_chooser() as chooser:
        page.get_by_role("button", name="Upload files…").click()
    assert chooser.value.is_multiple()
    chooser.value.set_files(files)


def slow_uploads(page, bytes_per_second):
    """Holds the page's uploads to a rate, so that their progress can be seen."""
    cdp = page.context.new_cdp_session(page)
    cdp.send("Network.enable")
    cdp.send("Network.emulateNetworkConditions", {
        "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": bytes_per_second})
    return cdp


def shown_names(page):
    """The entries' names as the page renders them (innerText keeps the blanks)."""
    return page.locator("tbody .name").evaluate_all("els => els.map(e => e.innerText)")


def team_with_owner(app, name="Ada Lovelace", team="Engines"):
    ada = app.register(name)
    t = app.api("POST", "/api/teams", ada, json={"name": team, "workspace_id": ""}).json()
    return ada, t


def test_several_uploads_show_their_progress_and_download_as_they_were(app, open_page, tmp_path):
    ada, team = team_with_owner(app)
    page = open_page(ada, f"/teams/{team['id']}/files")
    expect(page.get_by_text("Nothing in this area yet.")).to_be_visible()

    files = {
        "plan.pdf": os.urandom(300_000),
        "notes.txt": "first line\nsecond line\n".encode() * 4000,
        "drawing.png": os.urandom(200_000),
    }
    slow_uploads(page, 250_000)
    choose_files(page, [payload(n, b) for n, b in files.items()])

    uploads = page.get_by_role("list", name="Uploads")
    bars = {n: page.get_by_role("progressbar", name=f"Upload of {n}") for n in files}
    # While the bytes go out, a bar stands part of the way.
    page.wait_for_function(
        """() => [...document.querySelectorAll('progress')].some(p => p.value > 0 && p.value < p.max)""")
    for n, bar in bars.items():
        expect(uploads.get_by_role("listitem").filter(has=bar)).to_contain_text("Uploaded", timeout=30_000)
        assert bar.evaluate("p => p.value === p.max && p.max > 0")

    expect(page.locator("tbody tr")).to_have_count(3)
    assert shown_names(page) == sorted(files)
    stored = {f["name"]: f for f in app.api("GET", f"/api/teams/{team['id']}/files", ada).json()}
    assert {n: f["size_bytes"] for n, f in stored.items()} == {n: len(b) for n, b in files.items()}

    for n, data in files.items():
        with page.expect_download() as dl:
            page.get_by_role("button", name=f"Download {n}").click()
        assert dl.value.suggested_filename == n
        target = tmp_path / n
        dl.value.save_as(target)
        assert target.read_bytes() == data

    page.get_by_role("button", name="Delete notes.txt").click()
    page.get_by_role("dialog").get_by_role("button", name="Delete").click()
    expect(page.locator("tbody tr")).to_have_count(2)
    assert shown_names(page) == ["drawing.png", "plan.pdf"]
    assert app.api("GET", f"/api/files/{stored['notes.txt']['id']}/download", ada).status_code == 404


AWKWARD = [
    "  two  blanks  around.txt",
    ".env",
    "résumé – 日本語 🎉.txt",
    'say "hi" to it\'s owner.txt',
    "<img src=x onerror=window.__pwned=1>.html",
    "back\\slash & 100% sure; #1?.md",
    "long " + "x" * 230 + ".tar.gz",
]
# Names that the browser saves as they are (it puts "_" for what file systems
# refuse, such as quotes and a leading blank, and drops a leading dot).
SAVED_AS_IS = {AWKWARD[2], AWKWARD[6]}


def test_awkward_names_are_shown_and_saved_exactly(app, open_page, tmp_path):
    ada = app.register("Ada Lovelace")
    page = open_page(ada, "/files")
    choose_files(page, [payload(n, n.encode()) for n in AWKWARD])
    expect(page.locator("tbody tr")).to_have_count(len(AWKWARD))

    stored = app.api("GET", "/api/users/me/files", ada).json()
    assert sorted(f["name"] for f in stored) == sorted(AWKWARD)
    assert sorted(shown_names(page)) == sorted(AWKWARD)
    assert page.evaluate("window.__pwned") is None

    for n in AWKWARD:
        with page.expect_download() as dl:
            page.get_by_role("button", name=f"Download {n}", exact=True).click()
        dl.value.save_as(tmp_path / "saved")
        assert (tmp_path / "saved").read_bytes() == n.encode()
        if n in SAVED_AS_IS:
            assert dl.value.suggested_filename == n
