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


def trail(page):
    return page.get_by_role("navigation", name="Folder path").get_by_role("listitem")


def make_folder(page, name):
    page.get_by_role("button", name="New folder…").click()
    page.get_by_role("dialog").get_by_label("Folder name").fill(name)
    page.get_by_role("dialog").get_by_role("button", name="Make folder").click()
    expect(page.get_by_role("link", name=name, exact=True)).to_be_visible()


def test_folders_of_a_project_and_what_a_viewer_may_do(app, open_page, tmp_path):
    ada, team = team_with_owner(app)
    grace = app.register("Grace Hopper")
    app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 1})
    project = app.api("POST", f"/api/teams/{team['id']}/projects", ada, json={"name": "Website", "description": ""}).json()
    files_path = f"/projects/{project['id']}/files"
    page = open_page(ada, files_path)

    outer, inner = 'Q1  "draft"', "Deep"
    make_folder(page, outer)
    page.get_by_role("link", name=outer, exact=True).click()
    expect(trail(page)).to_have_text(["All files", outer])
    expect(page.get_by_text("Nothing in this folder yet.")).to_be_visible()
    choose_files(page, [payload("inside.txt", b"in the folder")])
    expect(page.get_by_role("button", name="Download inside.txt")).to_be_visible()
    make_folder(page, inner)
    page.get_by_role("link", name=inner, exact=True).click()
    expect(trail(page)).to_have_text(["All files", outer, inner])
    # The way down stays after a reload: the page's address names the folder.
    page.reload()
    expect(trail(page)).to_have_text(["All files", outer, inner])
    assert trail(page).get_by_role("link", name=outer).evaluate("e => e.innerText") == outer

    entries = app.api("GET", f"/api/projects/{project['id']}/files", ada, params={"parent_id": "all"}).json()
    by_name = {e["name"]: e for e in entries}
    assert by_name["inside.txt"]["parent_id"] == by_name[outer]["id"]
    assert by_name[inner]["parent_id"] == by_name[outer]["id"]

    trail(page).get_by_role("link", name=outer).click()
    expect(page.locator("tbody tr")).to_have_count(2)
    page.go_back()
    expect(trail(page)).to_have_text(["All files", outer, inner])
    trail(page).get_by_role("link", name="All files").click()
    expect(page.get_by_role("table", name="Contents of the top level").locator("tbody tr")).to_have_count(1)
    assert shown_names(page) == [outer]

    # A viewer looks and downloads; nothing to change.
    viewer = open_page(grace, files_path)
    expect(viewer.get_by_role("link", name=outer, exact=True)).to_be_visible()
    expect(viewer.get_by_role("button", name="Upload files…")).to_have_count(0)
    expect(viewer.get_by_role("button", name="New folder…")).to_have_count(0)
    expect(viewer.get_by_role("button", name=re.compile("^Delete"))).to_have_count(0)
    viewer.get_by_role("link", name=outer, exact=True).click()
    with viewer.expect_download() as dl:
        viewer.get_by_role("button", name="Download inside.txt").click()
    dl.value.save_as(tmp_path / "inside.txt")
    assert (tmp_path / "inside.txt").read_bytes() == b"in the folder"

    # The folder goes with what it holds directly; its address then says so.
    page.get_by_role("button", name=f"Delete {outer}").click()
    expect(page.get_by_role("dialog")).to_contain_text("the files and folders directly in it")
    page.get_by_role("dialog").get_by_role("button", name="Delete").click()
    expect(page.get_by_text("Nothing in this area yet.")).to_be_visible()
    viewer.reload()
    expect(viewer.get_by_role("alert")).to_have_text("This folder is not there: it may have been deleted.")
    viewer.get_by_role("link", name="Back to all files").click()
    expect(viewer.get_by_text("Nothing in this area yet.")).to_be_visible()


def test_a_file_too_large_is_refused_before_it_is_sent_and_a_refusal_is_shown(app, open_page):
    ada, team = team_with_owner(app)
    page = open_page(ada, f"/teams/{team['id']}/files")
    sent = []
    page.on("request", lambda r: sent.append(r.url) if r.method == "POST" else None)
    choose_files(page, [payload("big.bin", b"\0" * (4 * 1024 * 1024 + 1)), payload("small.txt", b"ok")])
    uploads = page.get_by_role("list", name="Uploads")
    expect(uploads.get_by_role("listitem").filter(has_text="big.bin")).to_contain_text(
        "The file is too large: at most 4 MiB can be sent at once.")
    expect(uploads.get_by_role("listitem").filter(has_text="small.txt")).to_contain_text("Uploaded")
    assert len(sent) == 1

    # Made a viewer meanwhile: the server's refusal shows on the upload.
    grace = app.register("Grace Hopper")
    app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 2})
    page2 = open_page(grace, f"/teams/{team['id']}/files")
    expect(page2.get_by_role("button", name="Upload files…")).to_be_visible()
    app.api("PUT", f"/api/teams/{team['id']}/members/{grace.id}", ada, json={"role_flags": 1})
    choose_files(page2, [payload("late.txt", b"late")])
    expect(page2.get_by_role("list", name="Uploads")).to_contain_text("Insufficient permissions")
