"""What a first visit to the web client costs: the scripts and styles Chromium
loads, as its network log records them, on a first visit (empty cache) to the
sign-in page, and to the teams page and a board of someone signed in. The server sends them
as they are; their gzip size (level 6, the usual setting of web servers) is what a
compressing server or proxy would send.

    .venv/bin/python bench/client_bench.py      (after building server and client)

make bench runs it too.
"""
import gzip
import base64

from client_site import Site, chromium

GOAL_KIB = 150
KINDS = {"Script": "js", "Stylesheet": "css"}


def first_visit(browser, site, path, person=None, ready="main h1"):
    """The JS and CSS loaded by opening path in a new browser (empty cache) until
    ready shows and the network is quiet: [(url, kind, wire bytes, body bytes)]."""
    options = {"storage_state": site.storage_state(person)} if person else {}
    context = browser.new_context(base_url=site.base, viewport={"width": 1280, "height": 800}, **options)
    try:
        page = context.new_page()
        cdp = context.new_cdp_session(page)
        cdp.send("Network.enable")
        seen, wire = {}, {}
        cdp.on("Network.responseReceived",
               lambda e: e["type"] in KINDS and seen.setdefault(e["requestId"], (e["response"]["url"], KINDS[e["type"]])))
        cdp.on("Network.loadingFinished", lambda e: wire.__setitem__(e["requestId"], e["encodedDataLength"]))
        page.goto(path)
        page.locator(ready).first.wait_for()
        page.wait_for_load_state("networkidle")
        loaded = []
        for rid, (url, kind) in seen.items():
            got = cdp.send("Network.getResponseBody", {"requestId": rid})
            body = base64.b64decode(got["body"]) if got["base64Encoded"] else got["body"].encode()
            loaded.append((url, kind, wire.get(rid, 0), body))
        return loaded
    finally:
        context.close()


def report(name, loaded):
    gz = {"js": 0, "css": 0}
    raw = {"js": 0, "css": 0}
    on_wire = 0
    for _url, kind, wire, body in loaded:
        gz[kind] += len(gzip.compress(body, 6))
        raw[kind] += len(body)
        on_wire += wire
    total = gz["js"] + gz["css"]
    verdict = "within" if total <= GOAL_KIB * 1024 else "OVER"
    print(f"{name:44} {len(loaded):3} files  JS {raw['js'] / 1024:7.1f} KiB ({gz['js'] / 1024:6.1f} gzip)  "
          f"CSS {raw['css'] / 1024:6.1f} KiB ({gz['css'] / 1024:5.1f} gzip)  "
          f"gzip total {total / 1024:6.1f} KiB, {verdict} the goal of {GOAL_KIB} KiB; "
          f"{on_wire / 1024:.1f} KiB on the wire as served")
    return total


def run(store_uri=None):
    with Site(store_uri) as site:
        ada = site.register("Ada Lovelace")
        team = site.api("POST", "/api/teams", ada, json={"name": "Analytical Engines", "workspace_id": ""})
        project = site.api("POST", f"/api/teams/{team['id']}/projects", ada, json={"name": "Mill", "description": ""})
        with chromium() as browser:
            print("client: JS and CSS of a first visit (empty cache), from Chromium's network log")
            sign_in = first_visit(browser, site, "/login")
            report("first visit: sign-in page", sign_in)
            teams = first_visit(browser, site, "/teams", ada)
            report("first visit: teams page, signed in", teams)
            known = {url for url, *_ in sign_in}
            report("  of which not loaded by the sign-in page", [x for x in teams if x[0] not in known])
            board = first_visit(browser, site, f"/projects/{project['id']}", ada, ready="main h2")
            report("first visit: a project's board, signed in", board)
            docs = first_visit(browser, site, "/reference", ready=".swagger-ui .opblock")
            report("first visit: API reference (for scale)", docs)


if __name__ == "__main__":
    run()
