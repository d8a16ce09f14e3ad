"""make cluster: the production shape on this machine. scripts/cluster.sh starts a
broker, two servers and nginx (deploy/nginx.conf) in front of them on the test's
store; requests and sockets go through nginx to both processes, the client's
address reaches their access logs, and Ctrl-C stops the set in order."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "api"))

from bson import ObjectId  # noqa: E402
from rooms_fixtures import Client, seed_team  # noqa: E402
from servers import (JWT_REFRESH_SECRET, JWT_SECRET, SANITIZER_MARKS, Store,  # noqa: E402
                     binary, free_port)


class Address:
    """Where the room fixtures connect (nginx) and seed (the store)."""

    def __init__(self, port, db):
        self.port = port
        self.db = db


class Output:
    """The script's output, read as it comes."""

    def __init__(self, proc):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self._thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, timeout=90):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in line for line in self.lines):
                return True
            time.sleep(0.1)
        return False


def raw_get(port, path, source, extra_headers=""):
    """A GET from the loopback address `source`; gives the answer's status line."""
    with socket.socket() as s:
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: vokt\r\n{extra_headers}"
                  "Connection: close\r\n\r\n".encode())
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return got.split(b"\r\n", 1)[0].decode()


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def test_the_cluster_command(tmp_path):
    # Not under tmp_path: pytest keeps its folders to their owner, and the store's
    # PostgreSQL runs as a user of its own who must reach its folder (servers.Store).
    own = tempfile.mkdtemp(prefix="vokt-cluster-store-")
    os.chmod(own, 0o711)
    store = Store(own)
    tree = tmp_path / "tree"
    for d in ("server", "build", "data"):
        (tree / d).mkdir(parents=True)
    (tree / "build" / "index.html").write_text("<!doctype html><p>front end</p>\n")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("REDIS_URL", "MONGO_URI")}
    env.update(PORT=str(port), VOKT_SERVER_BIN=binary("VOKT_SERVER_BIN"),
               VOKT_CLUSTER_ROOT=str(tree), MONGO_URI=store.uri, MONGO_DB_NAME="t_cluster_cmd",
               JWT_SECRET=JWT_SECRET, JWT_REFRESH_SECRET=JWT_REFRESH_SECRET)
    # In a session of its own, as a terminal runs it: Ctrl-C reaches its group. With
    # SIGINT as a terminal leaves it: a test run started in the background has it
    # ignored, and a shell cannot trap a signal ignored when it started.
    proc = subprocess.Popen(["bash", "scripts/cluster.sh", "2"], cwd=ROOT, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    out = Output(proc)
    try:
        assert out.wait_for("cluster: VOKT on"), "\n".join(out.lines)
        server_ports = [int(m.group(1)) for line in out.lines
                        if (m := re.search(r"starting server \d+ on port (\d+)", line))]
        broker_port = int(next(re.search(r"on 127\.0\.0\.1:(\d+)", line).group(1)
                               for line in out.lines if "starting the broker" in line))
        logs = [tree / ".cluster" / "logs" / f"server-{i}.log" for i in (1, 2)]
        assert len(server_ports) == 2

        # Plain requests and the front end, through nginx.
        assert raw_get(port, "/api/health", "127.0.0.1") == "HTTP/1.1 200 OK"
        assert raw_get(port, "/", "127.0.0.1") == "HTTP/1.1 200 OK"

        # Two sockets go to the two processes, and their room is one.
        nginx = Address(port, store.client["t_cluster_cmd"])
        ann, bob = ObjectId(), ObjectId()
        team = seed_team(nginx, {ann: 2, bob: 2})
        a = Client(nginx, f"/ws/team/{team}/chat", user=ann, name="Ann")
        a.recv()
        b = Client(nginx, f"/ws/team/{team}/chat", user=bob, name="Bob")
        assert len(a.recv()["users"]) == 2 and len(b.recv()["users"]) == 2
        assert [log.read_text().count(f"/ws/team/{team}/chat") for log in logs] == [1, 1]
        b.send({"type": "message", "content": "through nginx"})
        assert a.recv()["message"]["content"] == "through nginx"
        a.close()
        b.close()

        # The client's address is what nginx saw; a made-up one in front counts for
        # nothing, through nginx or straight to a process.
        forged = "X-Forwarded-For: 203.0.113.9\r\n"
        assert raw_get(port, "/api/health?via=nginx", "127.0.0.2", forged) == "HTTP/1.1 200 OK"
        assert raw_get(server_ports[0], "/api/health?via=direct", "127.0.0.3",
                       forged) == "HTTP/1.1 200 OK"
        access = "".join(log.read_text() for log in logs)
        assert re.search(r"\| 127\.0\.0\.2 \| GET \| /api/health", access), access
        assert re.search(r"\| 127\.0\.0\.3 \| GET \| /api/health", access), access
        assert "203.0.113.9" not in access
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            # Say where the stop stalled: what the script printed, and what still runs.
            ps = subprocess.run(["ps", "-eo", "pid,ppid,pgid,sid,stat,etime,wchan:20,args"],
                                capture_output=True, text=True).stdout
            running = [line for line in ps.splitlines()
                       if any(k in line for k in ("cluster", "nginx", "redis", "vokt", "PID"))]
            # Each of the set's processes leads a session and group of its own (nginx's
            # workers are in its group): end each group.
            for line in ps.splitlines()[1:]:
                pid, ppid = line.split()[:2]
                if ppid == str(proc.pid):
                    try:
                        os.killpg(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            os.killpg(proc.pid, signal.SIGKILL)
            raise AssertionError("the stop did not end within 60 s\n" + "\n".join(out.lines)
                                 + "\n--- still running:\n" + "\n".join(running))
        finally:
            store.stop()
            shutil.rmtree(own, ignore_errors=True)
    assert status == 0, "\n".join(out.lines)
    # In order: nothing new comes in, the servers stop in their orderly way, then the
    # broker.
    steps = [line for line in out.lines if line.startswith("cluster: stopp")]
    assert steps == ["cluster: stopping nginx", "cluster: stopping the servers",
                     "cluster: stopping the broker", "cluster: stopped"]
    for log in logs:
        text = log.read_text()
        assert "Server stopped" in text and not any(m in text for m in SANITIZER_MARKS), text
    assert not any(answers(p) for p in [port, broker_port, *server_ports])
