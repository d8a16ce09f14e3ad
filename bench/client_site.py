"""A running VOKT that serves the real web client build, with people and work in
it, for the client bench and the README screenshots; and Debian's Chromium to look
at it.

    with Site(store_uri) as site:          # a store of the caller's
        world = site.seed()
        with chromium() as browser:
            ...

Site() without a store URI starts a store of its own. The server is the optimised
build (out/release/vokt) unless VOKT_SERVER_BIN names another.
"""
import contextlib
import datetime
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import uuid

import requests
import websocket

import processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
PASSWORD = "correct horse battery"
SESSION_KEY = "vokt.session"
CHROMIUM_ARGS = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--disable-quic", "--disable-gpu"]


class Person:
    def __init__(self, name, email, body):
        self.name, self.email = name, email
        self.id = body["user"]["id"]
        self.access, self.refresh = body["access_token"], body["refresh_token"]

    def headers(self):
        return {"Authorization": f"Bearer {self.access}"}


class Site:
    def __init__(self, store_uri=None):
        if not os.path.isfile(os.path.join(BUILD, "index.html")):
            raise SystemExit("client bench: build/index.html is missing; build the web client first")
        self.store_uri = store_uri
        self.procs = []

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="vokt-client-")
        try:
            if not self.store_uri:
                store, self.store_uri = processes.start_store(self.tmp, who="client bench")
                self.procs.append(store)
            tree = os.path.join(self.tmp, "tree")
            for d in ("server", "data"):
                os.makedirs(os.path.join(tree, d))
            os.symlink(BUILD, os.path.join(tree, "build"))
            self.port = processes.free_port()
            env = dict(os.environ, MONGO_URI=self.store_uri, MONGO_DB_NAME=f"client_{uuid.uuid4().hex[:8]}",
                       PORT=str(self.port), JWT_SECRET=secrets.token_hex(32),
                       JWT_REFRESH_SECRET=secrets.token_hex(32))
            binary = os.environ.get("VOKT_SERVER_BIN") or os.path.join(ROOT, "out/release/vokt")
            server = subprocess.Popen([binary], cwd=os.path.join(tree, "server"), env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(server)
            if not processes.wait_port(self.port, server):
                raise SystemExit("client bench: the server did not start")
            self.base = f"http://127.0.0.1:{self.port}"
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the API -------------------------------------------------------------------

    def api(self, method, path, person=None, ok=True, **kw):
        headers = dict(kw.pop("headers", {}))
        if person is not None:
            headers.update(person.headers())
        r = requests.request(method, self.base + path, headers=headers, timeout=30, **kw)
        if ok and r.status_code >= 300:
            raise RuntimeError(f"{method} {path}: {r.status_code} {r.text}")
        return r.json() if r.content else None

    def register(self, name):
        email = f"{name.split()[0].lower()}@example.com"
        body = self.api("POST", "/api/auth/register", json={"name": name, "email": email, "password": PASSWORD})
        return Person(name, email, body)

    def storage_state(self, person):
        value = {"access": person.access, "refresh": person.refresh, "receivedAt": int(time.time() * 1000),
                 "user": {"id": person.id, "name": person.name, "email": person.email}}
        return {"cookies": [], "origins": [
            {"origin": self.base, "localStorage": [{"name": SESSION_KEY, "value": json.dumps(value)}]}]}

    def chat(self, person, team_id, texts):
        """Sends chat messages as person through the team's chat socket."""
        query = urllib.parse.urlencode({"token": person.access, "name": person.name})
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.port}/ws/team/{team_id}/chat?{query}", timeout=10)
        try:
            for text in texts:
                ws.send(json.dumps({"type": "message", "content": text}))
            # The history is the store's: wait until the last one is in it.
            end = time.monotonic() + 10
            while time.monotonic() < end:
                history = self.api("GET", f"/api/teams/{team_id}/chat", person)
                if any(m.get("content") == texts[-1] for m in history):
                    break
                time.sleep(0.1)
        finally:
            ws.close()

    def seed(self):
        """A team of three with a project whose board has work on it, chat, docs,
        events, files and webhooks, and an inbox with news for Ada, who looks."""
        ada = self.register("Ada Lovelace")
        grace = self.register("Grace Hopper")
        alan = self.register("Alan Turing")
        team = self.api("POST", "/api/teams", ada, json={"name": "Analytical Engines", "workspace_id": "Babbage & Co"})
        tid = team["id"]
        for person, flags in ((grace, 4), (alan, 2)):
            self.api("POST", f"/api/teams/{tid}/members/invite", ada, json={"email": person.email, "role_flags": flags})
        self.api("POST", f"/api/teams/{tid}/projects", ada,
                 json={"name": "Difference Engine No. 2", "description": "The second, simpler design."})
        project = self.api("POST", f"/api/teams/{tid}/projects", ada,
                           json={"name": "Analytical Engine", "description": "Mill, store and the punched cards."})
        pid = project["id"]
        self.api("POST", "/api/projects", ada, json={"name": "Notes on Menabrea", "description": "Translation"})

        today = datetime.date.today()
        day = lambda n: (today + datetime.timedelta(days=n)).isoformat()  # noqa: E731
        # A new project's board comes with columns of its own: they take these names.
        columns = {}
        made = [c["id"] for c in self.api("GET", f"/api/projects/{pid}/board", ada)["columns"]]
        for i, title in enumerate(("Ideas", "To do", "Doing", "Done")):
            if i < len(made):
                self.api("PUT", f"/api/projects/{pid}/columns/{made[i]}", ada, json={"title": title})
                columns[title] = made[i]
            else:
                columns[title] = self.api("POST", f"/api/projects/{pid}/columns", ada, json={"title": title})["id"]
        cards = [
            ("Ideas", "Music from the engine", "Low", "purple", None, [], []),
            ("Ideas", "Printing apparatus", "Medium", "neutral", None, [], []),
            ("To do", "Bernoulli numbers: note G", "High", "red", day(3), [ada.email],
             [("Table of the steps", True), ("Check the signs", False), ("Fair copy", False)]),
            ("To do", "Punch the operation cards", "Medium", "blue", day(9), [alan.email], []),
            ("To do", "Order brass for the store", "Low", "neutral", None, [], []),
            ("Doing", "Design the anticipating carriage", "High", "orange", day(1), [grace.email, ada.email],
             [("Sketch", True), ("Tolerances", False)]),
            ("Doing", "Mill: division", "Medium", "green", day(14), [alan.email], []),
            ("Done", "Translate Menabrea's paper", "Medium", "green", None, [ada.email], [("French to English", True)]),
        ]
        for column, title, priority, color, due, assignees, subtasks in cards:
            body = {"title": title, "priority": priority, "color": color, "assignees": assignees,
                    "subtasks": [{"id": i + 1, "text": t, "done": d} for i, (t, d) in enumerate(subtasks)],
                    "description": ""}
            if due:
                body["due_date"] = due
            # Grace puts the cards up, so that Ada hears of those given to her.
            self.api("POST", f"/api/projects/{pid}/columns/{columns[column]}/cards", grace, json=body)

        self.api("POST", f"/api/projects/{pid}/webhooks", ada,
                 json={"name": "Build server", "url": "https://ci.example.com/hooks/engine", "type": "ci"})
        hook = self.api("POST", f"/api/projects/{pid}/webhooks", ada,
                        json={"name": "Team chat", "url": "https://chat.example.com/hooks/42", "type": "slack",
                              "secret": "s3cret"})
        self.api("PUT", f"/api/webhooks/{hook['id']}/toggle", ada)

        self.api("POST", f"/api/teams/{tid}/docs", ada, json={
            "title": "Sketch of the Analytical Engine",
            "content": "# Sketch of the Analytical Engine\n\nThe engine has two parts:\n\n"
                       "1. the **store**, where the variables are kept;\n2. the **mill**, where they are operated on.\n\n"
                       "> The Analytical Engine weaves algebraical patterns just as the Jacquard loom weaves flowers and leaves.\n"})
        self.api("POST", f"/api/teams/{tid}/docs", grace, json={"title": "Meeting notes", "content": "## Monday\n\n- brass\n- cards"})
        for offset, title, time_, color in ((1, "Review of note G", "10:00", "blue"), (4, "Visit to the workshop", "14:30", "green"),
                                            (-2, "Letter to Babbage", "", "purple")):
            self.api("POST", f"/api/teams/{tid}/events", ada, json={"title": title, "date": day(offset), "time": time_, "color": color})
        self.api("POST", f"/api/projects/{pid}/events", ada, json={"title": "Cards punched", "date": day(9), "color": "red"})

        folder = self.api("POST", f"/api/teams/{tid}/files/folder", ada, json={"name": "Drawings"})
        for name, data in (("engine plan (final).txt", b"plan\n" * 400), ("note G.md", b"# Note G\n" * 50)):
            self.api("POST", f"/api/teams/{tid}/files/upload", ada, files={"file": (name, data)})
        self.api("POST", f"/api/teams/{tid}/files/upload", ada, files={"file": ("carriage.txt", b"x" * 2048)},
                 data={"parent_id": folder["id"]})

        self.chat(grace, tid, ["Morning! The brass for the store arrives on Thursday."])
        self.chat(ada, tid, ["Splendid. I am writing up note G today.", "Alan, can you take the division in the mill?"])
        self.chat(alan, tid, ["Yes, I will start this afternoon."])

        other = self.api("POST", "/api/teams", grace, json={"name": "Harvard Mark I", "workspace_id": ""})
        self.api("POST", f"/api/teams/{other['id']}/members/invite", grace, json={"email": ada.email, "role_flags": 1})
        return {"ada": ada, "grace": grace, "alan": alan, "team": tid, "project": pid}


@contextlib.contextmanager
def chromium():
    from playwright.sync_api import sync_playwright
    path = shutil.which("chromium")
    if not path:
        raise SystemExit("client bench: chromium is not installed (scripts/bootstrap.sh installs it)")
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=path, args=CHROMIUM_ARGS)
        try:
            yield browser
        finally:
            browser.close()
