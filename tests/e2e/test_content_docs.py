"""Team docs as people use them: written with a live preview, edited, deleted;
and a hostile document that runs nothing while its harmless parts still read."""
from playwright.sync_api import expect

# Each trick, if it ran, would leave its name in window.__pwned.
HOSTILE = "\n\n".join([
    "# Safe heading",
    "Some **bold words** and `inline <script>` code.",
    "- first item\n- second item",
    "| Col A | Col B |\n|---|---|\n| a1 | b1 |",
    "```\n<script>window.__pwned = 'code block'</script>\n```",
    "[A safe link](https://example.com/page)",
    "<script>window.__pwned = 'script'</script>",
    "<img src=\"x\" onerror=\"window.__pwned = 'img onerror'\">",
    "![markdown image](x\" onerror=\"window.__pwned='md image')",
    "<svg onload=\"window.__pwned = 'svg onload'\"><circle r=\"5\"/></svg>",
    "<svg><script>window.__pwned = 'svg script'</script></svg>",
    "<svg><a xlink:href=\"javascript:window.__pwned='svg link'\"><text y=\"20\">svg link</text></a></svg>",
    "<iframe src=\"javascript:parent.__pwned = 'iframe src'\"></iframe>",
    "<iframe srcdoc=\"<script>parent.__pwned = 'iframe srcdoc'</script>\"></iframe>",
    "<object data=\"javascript:window.__pwned = 'object'\"></object>",
    "<embed src=\"javascript:window.__pwned = 'embed'\">",
    "<math><mtext><table><mglyph><style><img src=x onerror=\"window.__pwned = 'mutation'\"></style></mglyph></table></mtext></math>",
    "<details open ontoggle=\"window.__pwned = 'ontoggle'\"><summary>More</summary>Inside</details>",
    "<input autofocus onfocus=\"window.__pwned = 'autofocus'\">",
    "<video><source onerror=\"window.__pwned = 'source'\"></video>",
    "<a href=\"javascript:window.__pwned = 'raw link'\">raw link</a>",
    "[markdown link](javascript:window.__pwned='markdown%20link')",
    "<a href=\" JaVaScRiPt:window.__pwned = 'mixed case'\">mixed case link</a>",
    "<a href=\"&#106;avascript:window.__pwned = 'entity'\">entity link</a>",
    "<a href=\"data:text/html,<script>parent.__pwned = 'data'</script>\">data link</a>",
    "<form action=\"javascript:window.__pwned = 'form'\"><button>Send form</button></form>",
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:window.__pwned = 'meta'\">",
    "<div id=\"cover\" style=\"position: fixed; inset: 0; background: red\">cover</div>",
    "<style>body { display: none }</style>",
])

# What the trick links above are called, to click each one.
TRICK_LINKS = ["raw link", "markdown link", "mixed case link", "entity link", "data link"]

SAFE_URI_CHECK = """region => {
    const bad = [];
    for (const el of region.querySelectorAll('*')) {
        if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'svg', 'math', 'FORM', 'STYLE', 'META', 'BUTTON']
                .includes(el.tagName)) bad.push('element ' + el.tagName);
        for (const a of el.attributes) {
            const v = a.value.replace(/[\\s\\u0000-\\u001f]/g, '').toLowerCase();
            if (a.name.startsWith('on')) bad.push(el.tagName + ' ' + a.name);
            if (a.name === 'style') bad.push(el.tagName + ' style');
            if (v.startsWith('javascript:') || v.startsWith('data:text')) bad.push(el.tagName + ' ' + a.name + '=' + v);
        }
    }
    return bad;
}"""


def team_of(app, owner, name="Engines"):
    return app.api("POST", "/api/teams", owner, json={"name": name, "workspace_id": ""}).json()


def images_settled(region):
    """Waits until every image in the region has loaded or failed, so that an
    error handler would have run by now."""
    region.evaluate("r => Promise.all([...r.querySelectorAll('img')].map(i => i.complete ? null :"
                    " new Promise(ok => { i.addEventListener('load', ok); i.addEventListener('error', ok); })))")


def assert_harmless(page, region):
    expect(region.get_by_role("heading", name="Safe heading")).to_be_visible()
    images_settled(region)
    assert region.evaluate(SAFE_URI_CHECK) == []
    expect(region.locator("strong")).to_have_text("bold words")
    expect(region.locator("li")).to_have_text(["first item", "second item"])
    expect(region.get_by_role("cell", name="b1")).to_be_visible()
    expect(region.locator("pre code")).to_have_text("<script>window.__pwned = 'code block'</script>")
    safe = region.get_by_role("link", name="A safe link")
    expect(safe).to_have_attribute("href", "https://example.com/page")
    expect(safe).to_have_attribute("rel", "noopener noreferrer nofollow")
    # The trick links are left as plain text: clicking them does nothing.
    for name in TRICK_LINKS:
        region.get_by_text(name, exact=True).click()
    expect(page.locator("#cover")).to_have_count(0)
    assert page.evaluate("window.__pwned") is None


def test_a_hostile_doc_runs_nothing_in_the_page_or_the_preview(app, open_page):
    ada = app.register("Ada Lovelace")
    team = team_of(app, ada)
    doc = app.api("POST", f"/api/teams/{team['id']}/docs", ada,
                  json={"title": "<b>Not bold</b> title", "content": HOSTILE}).json()
    page = open_page(ada, f"/teams/{team['id']}/docs")
    page.get_by_role("link", name="<b>Not bold</b> title").click()
    expect(page).to_have_url(app.url(f"/teams/{team['id']}/docs/{doc['id']}"))
    expect(page.get_by_role("heading", name="<b>Not bold</b> title")).to_be_visible()
    assert_harmless(page, page.get_by_role("region", name="Text of <b>Not bold</b> title"))

    # The same text typed into the editor, whose preview follows each change.
    page.get_by_role("button", name="Edit").click()
    text = page.get_by_label("Text (Markdown)")
    text.fill("")
    text.press_sequentially("*typing* ")
    preview = page.get_by_role("region", name="Preview")
    expect(preview.locator("em")).to_have_text("typing")
    text.fill(HOSTILE)
    assert_harmless(page, preview)
    # Typed in pieces, half-written tags get no chance either.
    text.fill("")
    text.press_sequentially("<img src=x onerror=\"window.__pwned='typed'\"> <a href=\"javascript:1\">t</a>", delay=5)
    images_settled(preview)
    assert preview.evaluate(SAFE_URI_CHECK) == []
    assert page.evaluate("window.__pwned") is None


def test_write_edit_and_delete_a_doc(app, open_page):
    ada = app.register("Ada Lovelace")
    team = team_of(app, ada)
    page = open_page(ada, f"/teams/{team['id']}/docs")
    expect(page.get_by_text("No docs yet.")).to_be_visible()

    page.get_by_role("button", name="New doc").click()
    page.get_by_label("Title").fill("Plan")
    page.get_by_label("Text (Markdown)").fill("# Goals\n\n- ship\n- **celebrate**")
    preview = page.get_by_role("region", name="Preview")
    expect(preview.get_by_role("heading", name="Goals")).to_be_visible()
    expect(preview.locator("strong")).to_have_text("celebrate")
    page.get_by_role("button", name="Create doc").click()

    expect(page.get_by_role("heading", name="Plan", level=2)).to_be_visible()
    body = page.get_by_role("region", name="Text of Plan")
    expect(body.get_by_role("heading", name="Goals")).to_be_visible()
    doc_id = page.url.rsplit("/", 1)[1]
    assert app.api("GET", f"/api/docs/{doc_id}", ada).json()["content"] == "# Goals\n\n- ship\n- **celebrate**"

    page.get_by_role("button", name="Edit").click()
    text = page.get_by_label("Text (Markdown)")
    expect(text).to_have_value("# Goals\n\n- ship\n- **celebrate**")
    # The store would keep the old text for an empty one: the editor says so.
    text.fill("")
    page.get_by_role("button", name="Save").click()
    expect(page.get_by_role("alert")).to_have_text("A doc cannot be emptied: keep some text, or delete the doc.")
    page.get_by_label("Title").fill("Plan for March")
    text.fill("## Done\n\nShipped on *time*.")
    expect(page.get_by_role("region", name="Preview").get_by_role("heading", name="Done")).to_be_visible()
    page.get_by_role("button", name="Save").click()
    body = page.get_by_role("region", name="Text of Plan for March")
    expect(body.locator("em")).to_have_text("time")
    stored = app.api("GET", f"/api/docs/{doc_id}", ada).json()
    assert (stored["title"], stored["content"]) == ("Plan for March", "## Done\n\nShipped on *time*.")

    # A second doc comes first in the list: most recently changed first.
    app.api("POST", f"/api/teams/{team['id']}/docs", ada, json={"title": "Later", "content": "x"})
    page.get_by_role("link", name="All docs of Engines").click()
    expect(page.get_by_role("list", name="Docs of Engines").get_by_role("link")).to_have_text(
        ["Later", "Plan for March"])

    page.get_by_role("link", name="Plan for March").click()
    page.get_by_role("button", name="Delete…").click()
    page.get_by_role("dialog").get_by_role("button", name="Delete doc").click()
    expect(page).to_have_url(app.url(f"/teams/{team['id']}/docs"))
    expect(page.get_by_role("list", name="Docs of Engines").get_by_role("link")).to_have_text(["Later"])
    assert app.api("GET", f"/api/docs/{doc_id}", ada).status_code == 404


def test_roles_decide_who_writes_and_who_deletes(app, open_page):
    ada = app.register("Ada Lovelace")
    grace = app.register("Grace Hopper")
    team = team_of(app, ada)
    app.api("POST", f"/api/teams/{team['id']}/members/invite", ada, json={"email": grace.email, "role_flags": 1})
    doc = app.api("POST", f"/api/teams/{team['id']}/docs", ada, json={"title": "Rules", "content": "Be kind."}).json()

    page = open_page(grace, f"/teams/{team['id']}/docs")
    expect(page.get_by_role("link", name="Rules")).to_be_visible()
    expect(page.get_by_role("button", name="New doc")).to_have_count(0)
    page.get_by_role("link", name="Rules").click()
    expect(page.get_by_role("region", name="Text of Rules")).to_have_text("Be kind.")
    expect(page.get_by_role("button", name="Edit")).to_have_count(0)
    expect(page.get_by_role("button", name="Delete…")).to_have_count(0)

    # As an editor she writes but does not delete; a refusal the page did not
    # foresee shows the server's words.
    app.api("PUT", f"/api/teams/{team['id']}/members/{grace.id}", ada, json={"role_flags": 2})
    page.reload()
    expect(page.get_by_role("button", name="Delete…")).to_have_count(0)
    page.get_by_role("button", name="Edit").click()
    app.api("PUT", f"/api/teams/{team['id']}/members/{grace.id}", ada, json={"role_flags": 1})
    page.get_by_label("Text (Markdown)").fill("Be kinder.")
    page.get_by_role("button", name="Save").click()
    expect(page.get_by_role("alert")).to_have_text("Insufficient permissions")
    expect(page.get_by_label("Text (Markdown)")).to_have_value("Be kinder.")
    assert app.api("GET", f"/api/docs/{doc['id']}", ada).json()["content"] == "Be kind."
