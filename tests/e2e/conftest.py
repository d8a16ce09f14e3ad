"""Fixtures of the browser journeys: the real server and store serving the real
client build, and Debian's Chromium driven by Playwright.

One store and one browser serve the whole run. Each test module gets its own server
(its own tree, port and database) whose build/ is the client that `make test` built
into the repository's build/. Each page a test opens lives in a browser context of
its own, so two pages are two people; a page that throws an uncaught error fails
its test.

    def test_something(app, open_page):
        ada = app.register("Ada Lovelace")
        page = open_page(ada, "/teams")          # signed in as Ada
        expect(page.get_by_role("heading", name="Teams")).to_be_visible()

`app.api(...)` calls the API directly, for setting things up and for checking what
the page did.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass

import pytest
import requests
from playwright.sync_api import expect, sync_playwright

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "api"))

from servers import Server, Store, server_env  # noqa: E402
import tokens  # noqa: E402

BUILD = os.path.join(ROOT, "build")
PASSWORD = "correct horse battery"
SESSION_KEY = "vokt.session"

# Chromium on a machine without a network beyond loopback: no background traffic.
CHROMIUM_ARGS = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--disable-quic", "--disable-gpu"]

# The ASan server answers more slowly than a release build.
expect.set_options(timeout=10_000)


@dataclass
class Account:
    id: str
    name: str
    email: str
    password: str
    access_token: str
    refresh_token: str

    def headers(self):
        return tokens.bearer(self.access_token)


class App:
    """A server of one test module, serving the client build, with API helpers."""

    def __init__(self, server):
        self.server = server
        self.base = server.base
        self.db = server.db

    def url(self, path="/"):
        return self.base + path

    def api(self, method, path, account=None, **kw):
        """A request to the API, as account when given."""
        headers = dict(kw.pop("headers", {}))
        if account is not None:
            headers.update(account.headers())
        return requests.request(method, self.url(path), headers=headers, timeout=30, **kw)

    def register(self, name="Ada Lovelace", email=None, password=PASSWORD):
        """A new account, made through the API."""
        email = email or f"{name.split()[0].lower()}-{uuid.uuid4().hex[:10]}@example.com"
        r = self.api("POST", "/api/auth/register", json={"name": name, "email": email, "password": password})
        assert r.status_code == 201, r.text
        body = r.json()
        return Account(body["user"]["id"], name, email, password, body["access_token"], body["refresh_token"])

    def storage_state(self, account, access_token=None, refresh_token=None, received_at=None):
        """A browser storage state in which the client holds account's session: its
        tokens (or others given), received at received_at (seconds, default now)."""
        received = time.time() if received_at is None else received_at
        value = {"access": access_token or account.access_token,
                 "refresh": refresh_token or account.refresh_token,
                 "receivedAt": int(received * 1000),
                 "user": {"id": account.id, "name": account.name, "email": account.email}}
        return {"cookies": [], "origins": [
            {"origin": self.base, "localStorage": [{"name": SESSION_KEY, "value": json.dumps(value)}]}]}

    @staticmethod
    def stored_session(page):
        """What the client keeps in its storage now (None when signed out)."""
        raw = page.evaluate(f"localStorage.getItem({json.dumps(SESSION_KEY)})")
        return json.loads(raw) if raw else None


@pytest.fixture(scope="session")
def workdir():
    d = tempfile.mkdtemp(prefix="vokt-e2e-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def store(workdir):
    s = Store(workdir)
    yield s
    s.stop()


@pytest.fixture(scope="session")
def browser():
    if not os.path.isfile(os.path.join(BUILD, "index.html")):
        pytest.exit("build/index.html is missing: `make test` builds the web client first", 2)
    chromium = shutil.which("chromium")
    if not chromium:
        pytest.exit("chromium is not installed (scripts/bootstrap.sh installs Debian's package)", 2)
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=chromium, args=CHROMIUM_ARGS)
        yield b
        b.close()


@pytest.fixture(scope="module")
def app(request, store, workdir):
    """A server of this module's own whose build/ is the real client build."""
    name = request.module.__name__.split(".")[-1]
    db_name = f"e2e_{name}_{uuid.uuid4().hex[:8]}"
    root = tempfile.mkdtemp(prefix=name + "-", dir=workdir)
    os.symlink(BUILD, os.path.join(root, "build"))
    srv = Server(root, server_env(store.uri, db_name), index=False)
    srv.db = store.client[db_name]
    srv.store = store
    yield App(srv)
    srv.stop()
    problem = srv.stop_problem()
    assert not problem, problem


@pytest.fixture
def open_page(app, browser):
    """open_page(account=None, path="/", **context_options): a page in a new
    browser context (a person of its own), signed in as account when given, at
    path (None: not loaded yet, for setting up the page first). storage_state in
    the options replaces the signed-in state."""
    contexts, errors = [], []

    def open_(account=None, path="/", **options):
        if account is not None and "storage_state" not in options:
            options["storage_state"] = app.storage_state(account)
        options.setdefault("viewport", {"width": 1280, "height": 800})
        context = browser.new_context(base_url=app.base, **options)
        contexts.append(context)
        page = context.new_page()
        page.on("pageerror", lambda e: errors.append(f"{page.url}: {e}"))
        if path is not None:
            page.goto(path)
        return page

    yield open_
    for c in contexts:
        c.close()
    assert not errors, "uncaught errors in the page:\n" + "\n".join(errors)
