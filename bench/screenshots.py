"""Screenshots of the web client's main pages for the README, taken in Chromium from
a running VOKT with a team at work in it, written to docs/screenshots/<name>.png.

    make screenshots                          every page
    make screenshots PAGES="board inbox"      only those

Pages that need more than their address to show something (an open dialog, a
chosen day) do it in their step below. A page whose heading does not show is
left out with a message instead of stopping the others.
"""
import argparse
import math
import os
import sys

from client_site import ROOT, Site, chromium

OUT = os.path.join(ROOT, "docs", "screenshots")
VIEWPORT = {"width": 1280, "height": 800}


def open_first_card(page):
    page.get_by_role("button", name="Bernoulli numbers: note G").click()
    page.get_by_role("dialog", name="Edit card").wait_for()


def draw(page):
    """A few strokes in several colours: an engine's wheel and its axle."""
    box = page.locator("canvas").first.bounding_box()
    colours = page.get_by_role("group", name="Pen colour").get_by_role("button")
    cx, cy = box["x"] + box["width"] * 0.35, box["y"] + box["height"] * 0.45
    for i, (r, colour) in enumerate(((120, 0), (70, 2), (20, 1))):
        colours.nth(colour).click()
        page.mouse.move(cx + r, cy)
        page.mouse.down()
        for step in range(1, 41):
            a = 2 * math.pi * step / 40
            page.mouse.move(cx + r * math.cos(a), cy + r * math.sin(a))
        page.mouse.up()
    colours.nth(3).click()
    page.mouse.move(cx + 140, cy)
    page.mouse.down()
    for step in range(1, 21):
        page.mouse.move(cx + 140 + step * 15, cy - 40 * math.sin(step / 3))
    page.mouse.up()


def show_webhooks(page):
    # Below the sticky header, which would hide the heading.
    page.get_by_role("region", name="Webhooks").evaluate("e => scrollTo(0, e.getBoundingClientRect().top + scrollY - 72)")


def show_operations(page):
    # The long introduction aside: the routes of the first groups.
    page.locator(".swagger-ui .opblock-tag-section").first.evaluate("e => scrollTo(0, e.getBoundingClientRect().top + scrollY - 16)")


# name, who is signed in (None: nobody), the address, a step before the picture
PAGES = [
    ("sign-in", None, "/login", None),
    ("teams", "ada", "/teams", None),
    ("team", "ada", "/teams/{team}", None),
    ("board", "ada", "/projects/{project}", None),
    ("card", "ada", "/projects/{project}", open_first_card),
    ("chat", "grace", "/teams/{team}/chat", None),
    ("docs", "ada", "/teams/{team}/docs", None),
    ("calendar", "ada", "/teams/{team}/calendar", None),
    ("files", "ada", "/teams/{team}/files", None),
    ("whiteboard", "ada", "/projects/{project}/whiteboard", draw),
    ("webhooks", "ada", "/projects/{project}/settings", show_webhooks),
    ("inbox", "ada", "/inbox", None),
    ("profile", "ada", "/profile", None),
    ("api-reference", None, "/reference", show_operations),
]


def shoot(browser, site, world, name, who, path, step):
    options = {"storage_state": site.storage_state(world[who])} if who else {}
    context = browser.new_context(base_url=site.base, viewport=VIEWPORT, **options)
    try:
        page = context.new_page()
        page.goto(path.format(**world))
        page.wait_for_load_state("networkidle")
        if name == "api-reference":
            page.locator(".swagger-ui .opblock").first.wait_for(timeout=20_000)
        else:
            page.locator("main h1, main h2").first.wait_for(timeout=10_000)
        if step:
            step(page)
        page.wait_for_timeout(300)  # transitions and fonts settle
        target = os.path.join(OUT, f"{name}.png")
        page.screenshot(path=target)
        print(f"screenshots: {os.path.relpath(target, ROOT)} ({os.path.getsize(target) / 1024:.0f} KiB)")
        return True
    except Exception as e:  # noqa: BLE001 - one page's trouble must not cost the others
        print(f"screenshots: {name} left out: {e}", file=sys.stderr)
        return False
    finally:
        context.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pages", nargs="*", help="names of the pages to take (default: all)")
    args = ap.parse_args()
    chosen = [p for p in PAGES if not args.pages or p[0] in args.pages]
    unknown = set(args.pages) - {p[0] for p in PAGES}
    if unknown:
        sys.exit(f"screenshots: no such page: {', '.join(sorted(unknown))}")
    os.makedirs(OUT, exist_ok=True)
    with Site() as site:
        world = site.seed()
        with chromium() as browser:
            done = [shoot(browser, site, world, *p) for p in chosen]
    if not all(done):
        sys.exit(1)


if __name__ == "__main__":
    main()
