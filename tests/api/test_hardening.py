"""What a hostile or broken client cannot do: smuggle a request past strict framing,
make the body readers spend many times a body's size, crowd out other clients with
slow or idle connections, and what an orderly stop promises (requests in flight
finish, exit status 0, a second signal ends at once), and that the server outlives a
store that goes away and finds it again. The time limits themselves
are tested with scaled-down values in the server's unit tests."""
import json
import os
import signal
import socket
import tempfile
import time

import pytest
import requests
from bson import ObjectId

import rawhttp
from servers import Server, Store, server_env
from helpers import auth, register, unique_email

HEALTH = b'{"message":"VOKT API is running","status":"ok"}'
SMUGGLED = b"GET /api/health?smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


def exchange(port, data, wait=3.0):
    """Sends data on a new connection and reads until the server closes it (or wait
    passes); returns every byte received."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


# --- strict framing -------------------------------------------------------------------------

@pytest.mark.parametrize("name,head,body", [
    ("gzip coding", "Transfer-Encoding: gzip", SMUGGLED),
    ("chunked not final", "Transfer-Encoding: chunked, identity", SMUGGLED),
    ("chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", b"0\r\n\r\n" + SMUGGLED),
    ("xchunked with a length", f"Transfer-Encoding: xchunked\r\nContent-Length: {len(SMUGGLED)}", SMUGGLED),
    ("length before xchunked", f"Content-Length: {len(SMUGGLED)}\r\nTransfer-Encoding: xchunked", SMUGGLED),
    ("chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5", b"0\r\n\r\n" + SMUGGLED),
    ("folded header line", "X-Folded: one\r\n two", SMUGGLED),
    ("folded with a tab", "Content-Type: application/json\r\n\tcharset=utf-8", SMUGGLED),
], ids=["gzip coding", "chunked not final", "chunked twice", "xchunked with a length",
        "length before xchunked", "chunked with a length", "folded header line",
        "folded with a tab"])
def test_faulty_framing_is_400_and_nothing_after_it_is_read(server, name, head, body):
    req = b"POST /api/health HTTP/1.1\r\nHost: x\r\n" + head.encode() + b"\r\n\r\n" + body
    got = exchange(server.port, req)
    assert got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (name, got)
    assert got.count(b"HTTP/1.1") == 1, (name, got)  # no answer to the smuggled request
    assert got.endswith(b"Bad Request")
    time.sleep(0.2)
    assert "smuggled" not in server.stdout()


@pytest.mark.parametrize("name,request_bytes", [
    ("HTTP/1.1 without Host", b"GET /api/health HTTP/1.1\r\n\r\n" + SMUGGLED),
    ("two Host fields", b"GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + SMUGGLED),
], ids=["HTTP/1.1 without Host", "two Host fields"])
def test_host_rules(server, name, request_bytes):
    got = exchange(server.port, request_bytes)
    assert got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (name, got)
    assert got.count(b"HTTP/1.1") == 1, (name, got)


def test_sound_framing_is_unchanged(server):
    # Chunked bodies, pipelined requests and HTTP/1.0 without Host are read as before.
    chunked = (b"POST /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n0\r\n\r\n")
    got = exchange(server.port, chunked + b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n")
    assert got.count(b"HTTP/1.1 200 OK") == 1 and got.endswith(HEALTH)
    status, _, _, body = rawhttp.request(server.port, "GET", "/api/health", version="HTTP/1.0")
    assert status == 200 and body == HEALTH
    got = exchange(server.port, b"GET /api/health HTTP/1.0\r\n\r\n")
    assert got.startswith(b"HTTP/1.0 200 OK\r\n") and got.endswith(HEALTH)


def test_http10_chunked_is_read_then_the_connection_closes(server):
    req = (b"POST /api/health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\nhello\r\n0\r\n\r\n" + b"GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    got = exchange(server.port, req)
    assert got.startswith(b"HTTP/1.0 405 Method Not Allowed\r\n")
    assert got.count(b"HTTP/1.0") == 1


# --- bounded readers ------------------------------------------------------------------------

def login(server, body, content_type):
    return requests.post(server.url("/api/auth/login"), data=body,
                         headers={"Content-Type": content_type}, timeout=60)


def test_xml_of_a_million_empty_elements_is_an_unreadable_body(server):
    body = b"<login>" + b"<a/>" * 1_000_000 + b"</login>"
    assert len(body) < 4194304
    r = login(server, body, "application/xml")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    deep = b"<a>" * 100 + b"x" + b"</a>" * 100
    r = login(server, deep, "text/xml")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request body"})
    # An ordinary XML body is read as before: the credentials are checked.
    ordinary = f"<login><email>{unique_email()}</email><password>pw</password></login>"
    r = login(server, ordinary, "application/xml")
    assert (r.status_code, r.json()) == (401, {"error": "Invalid credentials"})


def test_multipart_part_headers_have_a_limit(server):
    account = register(server)
    url = server.url("/api/users/me/avatar")

    def upload(pad):
        body = (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                b"X-Pad: " + b"p" * pad + b"\r\n\r\nPNGDATA\r\n--B--\r\n")
        return requests.post(url, data=body, timeout=30, headers={
            **auth(account), "Content-Type": "multipart/form-data; boundary=B"})

    r = upload(6000)
    assert r.status_code == 200, r.text
    r = upload(9000)
    assert (r.status_code, r.json()) == (400, {"error": "No file provided"})


# --- slow and idle clients ------------------------------------------------------------------

def test_health_answers_while_many_slow_clients_hold_connections(server, http):
    held = []
    try:
        for i in range(300):
            s = socket.create_connection(("127.0.0.1", server.port))
            if i % 3 == 0:
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ")  # a head that stalls
            elif i % 3 == 1:
                s.sendall(b"POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n"
                          + b"x" * 65536)  # a body that stalls
            held.append(s)
        for _ in range(20):
            r = http.get(server.url("/api/health"), timeout=5)
            assert r.status_code == 200 and r.content == HEALTH
    finally:
        for s in held:
            s.close()


def test_logins_whose_clients_left_before_their_turn_are_not_hashed(server):
    email = register(server)["user"]["email"]
    logged_before = len(server.stdout())
    body = json.dumps({"email": email, "password": "wrong password"}).encode()
    login = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n" % len(body)) + body
    # A flood of logins far beyond the hashing threads, each client gone at once.
    for _ in range(60):
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(login)
    # A client that waits is answered as ever.
    r = requests.post(server.url("/api/auth/login"),
                      json={"email": email, "password": "wrong password"}, timeout=60)
    assert r.status_code == 401 and r.json() == {"error": "Invalid credentials"}

    def logins():
        return [line for line in server.stdout()[logged_before:].splitlines()
                if "/api/auth/login" in line]

    deadline = time.monotonic() + 30
    while len(logins()) < 61 and time.monotonic() < deadline:
        time.sleep(0.1)
    statuses = [line.split(" | ")[1].strip() for line in logins()]
    assert len(statuses) == 61
    # Those whose turn came after their client had left were not run.
    assert statuses.count("499") >= 20, statuses
    assert set(statuses) == {"401", "499"}
    assert "the client closed the connection before its turn" in server.stdout()[logged_before:]


def test_connection_ceiling_closes_the_oldest_idle_connections(launch):
    # 600 descriptors: a ceiling of 344 connections, the rest kept in reserve.
    srv = launch(nofile=600)
    conns = []
    try:
        for _ in range(450):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            conns.append(s)
        r = requests.get(srv.url("/api/health"), timeout=10)
        assert r.status_code == 200 and r.content == HEALTH

        def closed(s):
            s.settimeout(2)
            try:
                return s.recv(1) == b""
            except (socket.timeout, BlockingIOError):
                return False
            except ConnectionResetError:
                return True

        # The oldest made room; the newest are still open and served.
        assert closed(conns[0])
        assert closed(conns[50])
        newest = conns[-1]
        newest.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        newest.settimeout(10)
        assert newest.recv(65536).startswith(b"HTTP/1.1 200 OK")
        # The store-bound routes still have descriptors.
        account = register(srv)
        assert requests.get(srv.url("/api/users/me"), headers=auth(account), timeout=10).status_code == 200
    finally:
        for s in conns:
            s.close()


# --- the orderly stop -----------------------------------------------------------------------

def multipart_avatar(data):
    return (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"me.png\"\r\n"
            b"Content-Type: image/png\r\n\r\n" + data + b"\r\n--B--\r\n")


def test_stop_lets_the_request_in_flight_finish(launch, store):
    srv = launch()
    account = register(srv)
    uid = account["user"]["id"]
    idle = socket.create_connection(("127.0.0.1", srv.port))
    body = multipart_avatar(b"\x89PNG" + b"i" * 200000)
    c = rawhttp.Conn(srv.port, timeout=30)
    try:
        c.send(b"POST /api/users/me/avatar HTTP/1.1\r\nHost: x\r\n"
               + f"Authorization: Bearer {account['access_token']}\r\n".encode()
               + b"Content-Type: multipart/form-data; boundary=B\r\n"
               + f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:100000])
        time.sleep(0.3)
        srv.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        # Stopped accepting; the idle connection is closed; the upload goes on.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", srv.port), timeout=2).close()
        idle.settimeout(5)
        assert idle.recv(1) == b""
        c.send(body[100000:])
        status, headers, _, answer = c.response("POST")
        assert status == 200, answer
        assert headers.get("connection") == "close"
    finally:
        c.close()
        idle.close()
    assert srv.wait(30) == 0
    assert "Server stopped" in srv.stderr()
    # The file and the record were both written.
    assert os.path.exists(os.path.join(srv.data, "users", uid, "avatar.png"))
    stored = store.client[srv.env["MONGO_DB_NAME"]].users.find_one({"_id": ObjectId(uid)})
    assert stored["avatar_url"] == "/api/avatar/" + uid


def test_a_second_signal_ends_at_once(launch):
    srv = launch()
    stalled = socket.create_connection(("127.0.0.1", srv.port))
    try:
        # A request in flight that never completes keeps the stop waiting.
        stalled.sendall(b"POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
        time.sleep(0.3)
        srv.proc.send_signal(signal.SIGTERM)
        time.sleep(1.0)
        assert srv.proc.poll() is None
        srv.proc.send_signal(signal.SIGINT)
        assert srv.wait(5) == 128 + signal.SIGINT
    finally:
        stalled.close()


def test_sigint_stops_like_sigterm(launch):
    srv = launch()
    assert requests.get(srv.url("/api/health"), timeout=10).status_code == 200
    srv.proc.send_signal(signal.SIGINT)
    assert srv.wait(30) == 0
    assert not srv.sanitizer_report()


# --- a store that goes away -----------------------------------------------------------------

def test_the_server_outlives_its_store_and_finds_it_again(workdir):
    own = tempfile.mkdtemp(prefix="own-store-", dir=workdir)
    store = Store(own)
    srv = Server(tempfile.mkdtemp(prefix="outlives-", dir=workdir), server_env(store.uri, "t_outlives"))
    try:
        account = register(srv)
        me = lambda: requests.get(srv.url("/api/users/me"), headers=auth(account), timeout=30)
        assert me().status_code == 200

        store.proc.terminate()
        store.proc.wait(10)
        # Without a store: answers that need it fail as answers, the rest is served.
        r = me()
        assert r.status_code >= 400 and "error" in r.json()
        assert requests.get(srv.url("/api/health"), timeout=5).content == HEALTH
        assert srv.proc.poll() is None

        # The same store back on its port, with its data: served again, nothing lost.
        assert store.start()
        deadline = time.monotonic() + 60
        while me().status_code != 200:
            assert time.monotonic() < deadline, "the server did not find the store again"
            time.sleep(0.5)
        assert me().json()["email"] == account["user"]["email"]
        assert register(srv)["user"]["id"]
    finally:
        srv.stop()
        problem = srv.stop_problem()
        store.stop()
    assert not problem, problem


# --- stopping with open sockets -------------------------------------------------------------

def silent_socket(port, path):
    """A socket client that completes its handshake, then never reads nor answers
    anything again (a close frame included)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
              .encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


@pytest.mark.parametrize("store_state", ["store running", "store stopped"])
def test_stop_with_sockets_that_never_answer_the_close(workdir, store_state):
    from rooms_fixtures import seed_project, seed_team, token_of
    own = tempfile.mkdtemp(prefix="stop-store-", dir=workdir)
    store = Store(own)
    srv = Server(tempfile.mkdtemp(prefix="stop-sockets-", dir=workdir),
                 server_env(store.uri, "t_stop_sockets"))
    srv.db = store.client["t_stop_sockets"]
    conns = []
    try:
        users = [ObjectId() for _ in range(5)]
        team = seed_team(srv, {u: 1 for u in users})
        project = seed_project(srv, team)
        for u in users:
            conns.append(silent_socket(srv.port, f"/ws/team/{team}/chat?token={token_of(u)}"))
            conns.append(silent_socket(srv.port, f"/ws/whiteboard/{project}?token={token_of(u)}"))
        time.sleep(0.5)
        if store_state == "store stopped":
            store.proc.terminate()
            store.proc.wait(10)
        started = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        try:
            status = srv.wait(25)
        except Exception:
            status = "still running 25 s after SIGTERM"
        took = time.monotonic() - started
    finally:
        for s in conns:
            s.close()
        srv.stop()
        problem = srv.sanitizer_report()
        store.stop()
    assert not problem, problem
    assert status == 0, (status, srv.stderr())
    assert "Server stopped" in srv.stderr()
    assert took < 10, took  # within the drain
