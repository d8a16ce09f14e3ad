"""The HTTP front: routing, static front end, fallback, limits, cross-origin
headers, the upgrade check and the access log."""
import os
import re
import socket
import time

import pytest
import requests

import rawhttp
from servers import INDEX_HTML

HEALTH = b'{"message":"VOKT API is running","status":"ok"}'


def test_health_answer_exact(server, http):
    r = http.get(server.url("/api/health"))
    assert r.status_code == 200
    assert r.content == HEALTH
    assert r.headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("path", ["/API/Health", "/api/health/", "/Api/HEALTH/"])
def test_routes_ignore_case_and_trailing_slash(server, http, path):
    r = http.get(server.url(path))
    assert r.status_code == 200 and r.content == HEALTH


def test_head_answers_get_routes_without_body(server):
    status, headers, _, body = rawhttp.request(server.port, "HEAD", "/api/health")
    assert status == 200
    assert body == b""
    assert headers["content-length"] == str(len(HEALTH))


def test_method_without_route_is_405_with_allow(server, http):
    r = http.post(server.url("/api/health"))
    assert r.status_code == 405
    assert r.text == "Method Not Allowed"
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["Allow"] == "GET, HEAD"


@pytest.mark.parametrize("path,kind", [
    ("/api", "index"),              # exactly four characters: the front end
    ("/apix", "json404"),
    ("/api/no/such/route", "json404"),
    ("/API/x", "index"),            # the JSON rule is letter-case exact
    ("/teams/123", "index"),
    ("/", "index"),
])
def test_fallback(server, http, path, kind):
    r = http.get(server.url(path))
    if kind == "index":
        assert r.status_code == 200
        assert r.text == INDEX_HTML
        assert r.headers["Content-Type"].startswith("text/html")
    else:
        assert r.status_code == 404
        assert r.json() == {"error": "Not Found"}


def test_static_files(server, http):
    os.makedirs(os.path.join(server.build, "assets", "sub"), exist_ok=True)
    with open(os.path.join(server.build, "assets", "app.js"), "w") as f:
        f.write("console.log(1)")
    with open(os.path.join(server.build, "assets", "sub", "index.html"), "w") as f:
        f.write("<p>sub</p>")
    with open(os.path.join(server.build, "logo.PNG"), "wb") as f:
        f.write(b"\x89PNG\r\n")

    r = http.get(server.url("/assets/app.js"))
    assert r.status_code == 200 and r.text == "console.log(1)"
    assert r.headers["Content-Type"].startswith("text/javascript")
    assert "Cache-Control" not in r.headers and "Last-Modified" not in r.headers
    assert "Accept-Ranges" not in r.headers

    r = http.get(server.url("/logo.PNG"))
    assert r.headers["Content-Type"] == "image/png" and r.content == b"\x89PNG\r\n"

    # A folder sends its own index.html; a folder without one gets no listing.
    assert http.get(server.url("/assets/sub")).text == "<p>sub</p>"
    r = http.get(server.url("/assets"))
    assert r.status_code == 200 and r.text == INDEX_HTML

    # No byte ranges: the whole file.
    r = http.get(server.url("/assets/app.js"), headers={"Range": "bytes=0-3"})
    assert r.status_code == 200 and r.text == "console.log(1)"


IMMUTABLE = "public, max-age=31536000, immutable"


@pytest.mark.parametrize("target,cache_control", [
    ("/_app/immutable/entry/start.Bq3xk1.js", IMMUTABLE),
    ("/_app/version.json", None),              # named the same in every build
    ("/_app/immutable/%2e%2e/outside.js", None),  # resolves outside the hashed folder
    ("/_APP/immutable/entry/start.Bq3xk1.js", None),
    ("/", "no-cache"),
    ("/index.html", "no-cache"),
    ("/teams/123", "no-cache"),                # the fallback's index page
    ("/docs", "no-cache"),                     # a folder's index page
    ("/robots.txt", None),
])
def test_static_cache_control(server, target, cache_control):
    for rel, text in (("_app/immutable/entry/start.Bq3xk1.js", "start()"),
                      ("_APP/immutable/entry/start.Bq3xk1.js", "other()"),
                      ("_app/version.json", '{"version":"1"}'),
                      ("_app/outside.js", "outside()"),
                      ("docs/index.html", "<p>docs</p>"),
                      ("robots.txt", "User-agent: *")):
        path = os.path.join(server.build, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    # Twice: the second answer comes from the server's file cache.
    for _ in range(2):
        status, headers, _, _ = rawhttp.request(server.port, "GET", target)
        assert status == 200
        assert headers.get("cache-control") == cache_control


@pytest.mark.parametrize("target", [
    "/../secret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E/%2e%2e/secret.txt",
    "/assets/..%2f..%2fsecret.txt",
    "/..%5csecret.txt",
    "/link-out/secret.txt",
    "/link-file",
    "/%2fetc%2fpasswd",
    "//etc/passwd",
])
def test_static_never_leaves_the_front_end_folder(server, target):
    # A secret beside the front-end folder, and links from inside pointing to it.
    with open(os.path.join(server.root, "secret.txt"), "w") as f:
        f.write("TOP SECRET")
    for name, dest in (("link-out", server.root), ("link-file", os.path.join(server.root, "secret.txt"))):
        p = os.path.join(server.build, name)
        if not os.path.lexists(p):
            os.symlink(dest, p)
    status, _, _, body = rawhttp.request(server.port, "GET", target)
    assert b"TOP SECRET" not in body
    assert b"root:" not in body
    assert status in (200, 400, 404)


def test_missing_index_gives_plain_404(launch):
    srv = launch(index=False)
    r = requests.get(srv.url("/some/page"))
    assert r.status_code == 404
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.text == "Not Found"
    # The JSON rule does not depend on the file.
    assert requests.get(srv.url("/api/nothing")).json() == {"error": "Not Found"}


def test_preflight_answered_without_token(server, http):
    r = http.options(server.url("/api/teams"), headers={
        "Origin": "http://example.com", "Access-Control-Request-Method": "POST"})
    assert r.status_code == 204
    assert r.content == b""
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Access-Control-Allow-Methods"] == "GET,POST,HEAD,PUT,DELETE,PATCH"
    assert r.headers["Access-Control-Allow-Headers"] == "Origin,Content-Type,Accept,Authorization"
    vary = [v.strip() for v in r.headers["Vary"].split(",")]
    assert set(vary) == {"Access-Control-Request-Method", "Access-Control-Request-Headers", "Origin"}
    assert "Access-Control-Allow-Credentials" not in r.headers
    assert "Access-Control-Max-Age" not in r.headers


def test_cross_origin_header_on_simple_requests(server, http):
    r = http.get(server.url("/api/health"), headers={"Origin": "http://a.example"})
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert "Access-Control-Allow-Origin" not in http.get(server.url("/api/health")).headers
    # OPTIONS with an origin but no requested method is no preflight: it goes on.
    r = http.options(server.url("/api/health"), headers={"Origin": "http://a.example"})
    assert r.status_code == 405
    assert "Origin" in r.headers.get("Vary", "")


@pytest.mark.parametrize("path", ["/ws/team/0123456789abcdef01234567/chat", "/ws/whiteboard/x", "/ws"])
def test_ws_paths_need_an_upgrade(server, http, path):
    r = http.get(server.url(path))
    assert r.status_code == 426
    assert r.text == "Upgrade Required"


BIG = 4194304


def test_body_over_limit_refused_from_content_length(server):
    # The answer comes before any body byte is sent.
    c = rawhttp.Conn(server.port)
    try:
        c.send(b"POST /api/users/me/avatar HTTP/1.1\r\nHost: x\r\n"
               b"Content-Type: application/octet-stream\r\n"
               + f"Content-Length: {BIG + 1}\r\n\r\n".encode())
        status, _, _, body = c.response("POST")
        assert status == 413
        assert body == b"Request Entity Too Large"
    finally:
        c.close()


def test_expect_continue(server):
    # Over the limit: 413 instead of 100 Continue.
    c = rawhttp.Conn(server.port)
    try:
        c.send(b"POST /api/health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               + f"Content-Length: {5 * 1024 * 1024}\r\n\r\n".encode())
        assert c.read_status_line().startswith(b"HTTP/1.1 413")
    finally:
        c.close()
    # Within the limit: 100 Continue, then the body, then the answer.
    c = rawhttp.Conn(server.port)
    try:
        c.send(b"POST /api/health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               b"Content-Length: 5\r\n\r\n")
        assert c.read_status_line().startswith(b"HTTP/1.1 100")
        assert c.read_status_line() == b"\r\n"
        c.send(b"hello")
        status, _, _, _ = c.response("POST")
        assert status == 405
    finally:
        c.close()


def test_large_upload_with_a_client_library_gets_413(server):
    r = requests.post(server.url("/api/users/me/avatar"),
                      files={"file": ("a.png", b"x" * (5 * 1024 * 1024))})
    assert r.status_code == 413


def test_body_at_the_limit_passes(server):
    status, _, _, _ = rawhttp.request(server.port, "POST", "/api/health", body=b"x" * BIG)
    assert status == 405


def test_chunked_body_over_limit(server):
    c = rawhttp.Conn(server.port)
    try:
        c.send(b"POST /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"a" * (1024 * 1024)
        try:
            for _ in range(5):
                c.send(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            c.send(b"0\r\n\r\n")
        except OSError:
            pass
        status, _, _, body = c.response("POST")
        assert status == 413 and body == b"Request Entity Too Large"
    finally:
        c.close()


def test_chunked_body_within_limit(server):
    c = rawhttp.Conn(server.port)
    try:
        c.send(b"POST /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n0\r\n\r\n")
        status, _, _, _ = c.response("POST")
        assert status == 405
    finally:
        c.close()


def test_header_limit(server):
    # Request line plus headers over 4096 bytes: 431, plain text.
    status, headers, _, body = rawhttp.request(server.port, "GET", "/api/health",
                                               headers={"X-Fill": "a" * 4100})
    assert status == 431
    assert body == b"Request Header Fields Too Large"
    assert "access-control-allow-origin" not in headers
    # Comfortably below: answered.
    status, _, _, _ = rawhttp.request(server.port, "GET", "/api/health",
                                      headers={"X-Fill": "a" * 3500})
    assert status == 200


def head_of(size, line_share):
    """A GET /api/health head of exactly size bytes (empty line included), with
    line_share of the filling in the request line and the rest in a header."""
    bare = b"GET /api/health?q= HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: \r\n\r\n"
    fill = size - len(bare)
    in_line = int(fill * line_share)
    head = (b"GET /api/health?q=" + b"a" * in_line + b" HTTP/1.1\r\nHost: x\r\n"
            b"Connection: close\r\nX-Fill: " + b"b" * (fill - in_line) + b"\r\n\r\n")
    assert len(head) == size
    return head


@pytest.mark.parametrize("size,line_share,status", [
    (4096, 0.0, 200),
    (4096, 0.5, 200),
    (4097, 0.0, 431),
    (4097, 1.0, 431),
    (6000, 0.5, 431),   # line and headers each under the limit, together over it
    (8000, 0.5, 431),
], ids=["4096 in headers", "4096 half in the line", "4097 in headers", "4097 in the line",
        "6000 split", "8000 split"])
def test_header_limit_counts_the_whole_head(server, size, line_share, status):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head_of(size, line_share))
        got = s.makefile("rb").readline()
    assert got.startswith(b"HTTP/1.1 %d " % status), got


def test_refusals_are_not_logged(server):
    before = server.stdout()
    rawhttp.request(server.port, "GET", "/api/health?refusal-mark", headers={"X-Fill": "a" * 5000})
    time.sleep(0.2)
    assert server.stdout().count("\n") == before.count("\n")


def test_keep_alive_serves_several_requests_on_one_connection(server):
    c = rawhttp.Conn(server.port)
    try:
        req = b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
        c.send(req + req)  # pipelined
        for _ in range(2):
            status, _, _, body = c.response()
            assert status == 200 and body == HEALTH
        c.send(req)
        assert c.response()[0] == 200
    finally:
        c.close()


@pytest.mark.parametrize("target,status,body", [
    ("http://127.0.0.1/api/health", 200, HEALTH),
    ("HTTP://Example.com:8080/API/Health?x=1", 200, HEALTH),
    ("http://127.0.0.1/api/teams", 401, b'{"error":"Missing authorization header"}'),
    ("http://127.0.0.1/api/absolute-form-mark", 404, b'{"error":"Not Found"}'),
    ("http://127.0.0.1", 200, INDEX_HTML.encode()),
], ids=["health", "upper-case scheme and host with a query", "guarded", "unknown api path",
        "no path"])
def test_absolute_form_targets_are_served_by_their_path(server, target, status, body):
    # Proxies send the whole URL as the target; the path in it picks the route.
    got_status, _, _, got_body = rawhttp.request(server.port, "GET", target)
    assert (got_status, got_body) == (status, body)
    if "mark" in target:
        assert len(log_lines_for(server, "/api/absolute-form-mark")) == 1


@pytest.mark.parametrize("garbage", [
    b"NOT A REQUEST\r\n\r\n",
    b"GET /api/health HTTP/9.9\r\n\r\n",
    b"GET /api/health HTTP/1.1\r\nBad Header Line\r\n\r\n",
    b"POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    b"POST /api/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"\x00\x01\x02\xff\r\n\r\n",
], ids=["no request line", "HTTP/9.9", "header line without colon", "length not a number",
        "bad chunk size", "binary bytes"])
def test_malformed_requests_get_400_and_the_server_lives_on(server, http, garbage):
    c = rawhttp.Conn(server.port)
    try:
        c.send(garbage)
        line = c.read_status_line()
        assert line.startswith(b"HTTP/1.1 400") or line == b""
    finally:
        c.close()
    assert http.get(server.url("/api/health")).status_code == 200


LOG_LINE = re.compile(
    r"^(\d\d):(\d\d):(\d\d) \| (\d{3}) \| (.{13}) \| ([0-9.]+) \| ([A-Z]+) \| (\S*) \| (.*)$")


def log_lines_for(server, path):
    time.sleep(0.2)
    out = []
    for line in server.stdout().splitlines():
        m = LOG_LINE.match(line)
        if m and m.group(8) == path:
            out.append(m)
    return out


def test_access_log_layout(server, http):
    http.get(server.url("/api/HEALTH/?q=1"))
    http.post(server.url("/aPi/health"))
    ok = log_lines_for(server, "/api/HEALTH/")
    assert len(ok) == 1
    m = ok[0]
    assert m.group(4) == "200"
    assert re.fullmatch(r" *\d+(\.\d+)?(ns|µs|ms|s)", m.group(5))
    assert m.group(6) == "127.0.0.1"
    assert m.group(7) == "GET"
    assert m.group(9) == "-"
    bad = log_lines_for(server, "/aPi/health")  # letter case kept
    assert len(bad) == 1
    assert bad[0].group(4) == "405" and bad[0].group(9) == "Method Not Allowed"
    assert "\x1b[" not in server.stdout()


@pytest.mark.parametrize("path,logged", [
    ("/_app/immutable/x.js", False),
    ("/_appendix", False),
    ("/favicon.ico", False),
    ("/fonts/a.woff2", False),
    ("/fonts", True),
    ("/favicon.ico.bak", True),
    ("/x/_app", True),
])
def test_access_log_skip_rule(server, http, path, logged):
    http.get(server.url(path))
    assert bool(log_lines_for(server, path)) == logged


def test_access_log_colours_only_on_a_terminal(launch, store):
    import pty
    import subprocess
    import uuid
    from servers import binary, free_port, server_env, wait_port

    def run(**extra):
        master, slave = pty.openpty()
        port = free_port()
        env = server_env(store.uri, "t_tty_" + uuid.uuid4().hex[:6], port=port, **extra)
        cwd = os.path.join(os.path.dirname(store.dir), "tty-" + uuid.uuid4().hex[:6], "server")
        os.makedirs(cwd)
        proc = subprocess.Popen([binary("VOKT_SERVER_BIN")], cwd=cwd, env=env,
                                stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        try:
            assert wait_port(port, 60, proc)
            requests.get(f"http://127.0.0.1:{port}/api/health")
            requests.post(f"http://127.0.0.1:{port}/api/health")
            time.sleep(0.3)
            data = b""
            while True:
                import select
                r, _, _ = select.select([master], [], [], 0.5)
                if not r:
                    break
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            return data.decode(errors="replace")
        finally:
            proc.terminate()
            proc.wait(10)
            os.close(master)

    coloured = run(TERM="xterm")
    line = next(l for l in coloured.splitlines() if "/api/health" in l and "405" in l)
    assert "\x1b[" in line
    assert "Method Not Allowed" in line
    for extra in ({"TERM": "dumb"}, {"TERM": "xterm", "NO_COLOR": "1"}):
        plain = run(**extra)
        lines = [l for l in plain.splitlines() if "/api/health" in l]
        assert lines and all("\x1b[" not in l for l in lines)


def test_many_idle_keep_alive_connections_do_not_need_a_thread_each(server, http):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 10000
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want + 1000), hard))
    except (ValueError, OSError):
        pass
    n = min(want, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200)
    socks = []
    try:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", server.port))
            socks.append(s)
        # Each connection made one request and stays open, idle.
        for s in socks:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
        for s in socks:
            s.settimeout(30)
            assert s.recv(4096).startswith(b"HTTP/1.1 200")
        with open(f"/proc/{server.proc.pid}/status") as f:
            threads = int(next(l for l in f if l.startswith("Threads:")).split()[1])
        assert threads < 200, threads
        assert http.get(server.url("/api/health")).status_code == 200
    finally:
        for s in socks:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_static_answers_follow_changes_on_disk(server, http):
    path = os.path.join(server.build, "changing.txt")
    with open(path, "w") as f:
        f.write("first version")
    assert http.get(server.url("/changing.txt")).text == "first version"
    with open(path, "w") as f:
        f.write("second version, longer")
    assert http.get(server.url("/changing.txt")).text == "second version, longer"
    # Same size, new content, written by replacing the file.
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write("third version, longer!")
    os.replace(tmp, path)
    assert http.get(server.url("/changing.txt")).text == "third version, longer!"
    # A served file replaced by a link to something outside the folder.
    with open(os.path.join(server.root, "outside.txt"), "w") as f:
        f.write("TOP SECRET")
    os.remove(path)
    os.symlink(os.path.join(server.root, "outside.txt"), path)
    r = http.get(server.url("/changing.txt"))
    assert "TOP SECRET" not in r.text
    os.remove(path)
    r = http.get(server.url("/changing.txt"))
    assert r.text == INDEX_HTML


def test_large_static_file_is_sent_whole_from_disk(server, http):
    # Larger than what is kept in memory: it goes out from the file itself.
    data = bytes(range(256)) * (3 * 4096 + 7)
    with open(os.path.join(server.build, "bundle.js"), "wb") as f:
        f.write(data)
    for _ in range(2):
        r = http.get(server.url("/bundle.js"))
        assert r.status_code == 200 and r.content == data
        assert r.headers["Content-Length"] == str(len(data))
        assert r.headers["Content-Type"].startswith("text/javascript")
    r = http.head(server.url("/bundle.js"))
    assert r.status_code == 200 and r.content == b""
    assert r.headers["Content-Length"] == str(len(data))
