"""The processes that tests run against: a store and servers, each in its own
temporary tree, on free loopback ports. Shared by the API tests and the browser
journeys.

The store binary and the server binary come from VOKT_STORE_BIN and VOKT_SERVER_BIN
(set by `make test`); VOKT_STORE_BACKEND chooses the store's backend, postgresql
(the default) or sqlite. Test modules import what they need from here, not from a
conftest: pytest runs the API tests and the browser journeys in one process, whose
conftest modules share the one name.
"""
import os
import resource
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pymongo
import pytest

INDEX_HTML = "<!doctype html><title>front end</title><p>index</p>\n"
JWT_SECRET = "test-access-secret-" + uuid.uuid4().hex
JWT_REFRESH_SECRET = "test-refresh-secret-" + uuid.uuid4().hex


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def binary(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.exit(f"{name} is not set to an existing file; run the tests with `make test`", 2)
    return path


def backend():
    return os.environ.get("VOKT_STORE_BACKEND") or "postgresql"


class Store:
    """A store process of our own, on a free loopback port, on the backend of
    VOKT_STORE_BACKEND unless one is named."""

    def __init__(self, workdir, backend_name=None):
        self.port = free_port()
        self.backend = backend_name or backend()
        # Searchable by others: run as root, the store's PostgreSQL runs as a user of
        # its own, who must reach the store's folder.
        os.chmod(workdir, 0o711)
        self.dir = os.path.join(workdir, "store")
        os.makedirs(self.dir, exist_ok=True)
        self.log = open(os.path.join(workdir, "store.log"), "wb")
        if not self.start():
            raise RuntimeError("store did not start")
        self.uri = f"mongodb://127.0.0.1:{self.port}/"
        self.client = pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=10000)

    def start(self):
        """Starts the store process on its port and folder (once more after it ended,
        then with the data it had); whether it listens within 30 s."""
        self.proc = subprocess.Popen(
            [binary("VOKT_STORE_BIN"), "-listen", f"127.0.0.1:{self.port}", "-dir", self.dir,
             "-backend", self.backend, "-log-level", "warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        return wait_port(self.port, 30, self.proc)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        self.client.close()
        self.proc.send_signal(signal.SIGCONT)
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Broker:
    """A broker of our own: Debian's redis-server on a free loopback port, without
    persistence. kill() ends it as a crash would; start() brings it back on the same
    port, empty; pause()/resume() stop and continue it."""

    def __init__(self, workdir):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="broker-", dir=workdir)
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = None
        if not self.start():
            raise RuntimeError("redis-server did not start (scripts/bootstrap.sh installs it)")

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir, "--logfile",
             os.path.join(self.dir, "redis.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return wait_port(self.port, 20, self.proc)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "AddressSanitizer:DEADLYSIGNAL")


class Server:
    """A server process in its own tree: <root>/server (cwd), <root>/build, <root>/data."""

    def __init__(self, root, env, dotenv=None, index=True, wait=True, nofile=None,
                 read_only_data=False):
        self.root = root
        self.cwd = os.path.join(root, "server")
        self.build = os.path.join(root, "build")
        self.data = os.path.join(root, "data")
        os.makedirs(self.cwd, exist_ok=True)
        os.makedirs(self.build, exist_ok=True)
        os.makedirs(self.data, exist_ok=True)
        if index:
            with open(os.path.join(self.build, "index.html"), "w") as f:
                f.write(INDEX_HTML)
        if dotenv is not None:
            with open(os.path.join(self.cwd, ".env"), "w") as f:
                f.write(dotenv)
        self.env = env
        self.port = int(env["PORT"]) if env.get("PORT", "").isdigit() else None
        self.stdout_path = os.path.join(root, "stdout.log")
        self.stderr_path = os.path.join(root, "stderr.log")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        # nofile: a descriptor limit (soft and hard) of the server's own.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        command = [binary("VOKT_SERVER_BIN")]
        if read_only_data:
            # data/ bound read-only over itself in a mount namespace of the server's own
            # (a user namespace too when not root): writes fail as on a read-only disk,
            # also for root, and nothing changes outside the process.
            command = (["unshare", "--mount", "--propagation", "private"]
                       + ([] if os.geteuid() == 0 else ["--map-root-user"])
                       + ["sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$1"', self.data]
                       + command)
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=env,
                                     stdout=self._out, stderr=self._err, preexec_fn=limit)
        self.base = f"http://127.0.0.1:{self.port}" if self.port else None
        if wait:
            if not self.port or not wait_port(self.port, 60, self.proc):
                raise RuntimeError("server did not start:\n" + self.stderr())

    def url(self, path):
        return self.base + path

    def stdout(self):
        with open(self.stdout_path, "r", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "r", errors="replace") as f:
            return f.read()

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def kill(self):
        """Ends the server as a crash would: no orderly stop, nothing it sends after."""
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        """Stops a running server with SIGTERM, its orderly stop, and keeps its exit
        status in stop_status (None when it had ended already)."""
        self.stop_status = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.stop_status = self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.stop_status = "still running 30 s after SIGTERM"
        self._out.close()
        self._err.close()

    def stop_problem(self):
        """What went wrong at the end: a sanitizer report (leaks included, which the
        leak checker finds only at an orderly exit) or an exit status other than 0
        after SIGTERM; "" when nothing did."""
        report = self.sanitizer_report()
        if report:
            return report
        if self.stop_status not in (None, 0):
            return f"exit status {self.stop_status} after SIGTERM:\n{self.stderr()}"
        return ""

    def sanitizer_report(self):
        text = self.stderr()
        return text if any(m in text for m in SANITIZER_MARKS) else ""


def server_env(store_uri, db_name, port=None, **extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "MONGO_URI": store_uri,
        "MONGO_DB_NAME": db_name,
        "PORT": str(port or free_port()),
        "JWT_SECRET": JWT_SECRET,
        "JWT_REFRESH_SECRET": JWT_REFRESH_SECRET,
        "TERM": "dumb",
    }
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env
