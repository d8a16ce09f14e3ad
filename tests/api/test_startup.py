"""Start-up: settings, ".env", the store connection and listening."""
import re
import socket
import time
import uuid

import pytest
import requests

from servers import free_port, server_env, wait_port

NO_ENV = "No .env file found, using system environment variables"
DATE_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def test_normal_start_without_dotenv(launch, store):
    srv = launch()
    err, out = srv.stderr(), srv.stdout()
    lines = [ln[len("2024/01/02 03:04:05 "):] for ln in err.splitlines()]
    assert all(re.match(DATE_PREFIX, ln) for ln in err.splitlines()), err
    assert lines == [NO_ENV, f"Connecting to the store at 127.0.0.1:{store.port}",
                     f"Server starting on port {srv.port}"]
    assert "Successfully connected to MongoDB!\n" in out
    assert out.index("Successfully connected to MongoDB!") < out.index("VOKT API")
    assert f"{srv.port}" in out.split("VOKT API", 1)[1]
    assert requests.get(srv.url("/api/health")).status_code == 200


def test_dotenv_completes_but_never_overrides_the_environment(launch, store):
    env_port, file_port = free_port(), free_port()
    env = server_env(store.uri, "t_env_" + uuid.uuid4().hex[:6], port=env_port,
                     JWT_REFRESH_SECRET=None)
    dotenv = (f"# settings\nPORT={file_port}\nexport JWT_REFRESH_SECRET='from-file'\n"
              f"EMPTY=\n")
    srv = launch(env=env, dotenv=dotenv)
    assert NO_ENV not in srv.stderr()
    assert srv.port == env_port
    assert requests.get(srv.url("/api/health")).status_code == 200
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", file_port), timeout=0.5).close()


def test_malformed_dotenv_is_ignored_whole(launch, store):
    env = server_env(store.uri, "t_env_" + uuid.uuid4().hex[:6], JWT_REFRESH_SECRET=None)
    srv = launch(env=env, dotenv="JWT_REFRESH_SECRET=x\nthis line is not a setting\n", wait=False)
    assert srv.wait(20) == 1
    err = srv.stderr()
    assert NO_ENV in err
    assert "JWT_REFRESH_SECRET" in err.split(NO_ENV, 1)[1]


@pytest.mark.parametrize("missing", ["JWT_SECRET", "JWT_REFRESH_SECRET"])
@pytest.mark.parametrize("empty", [False, True], ids=["unset", "empty"])
def test_missing_secret_ends_before_the_store(launch, missing, empty):
    # The store named here does not exist: reaching it would take 10 seconds.
    env = server_env(f"mongodb://127.0.0.1:{free_port()}/", "t_x",
                     **{missing: "" if empty else None})
    srv = launch(env=env, wait=False)
    started = time.monotonic()
    assert srv.wait(20) == 1
    assert time.monotonic() - started < 5
    err = srv.stderr()
    # The one line names the setting and tells how to give both.
    assert re.fullmatch(DATE_PREFIX + re.escape(
        f"{missing} environment variable is required: set JWT_SECRET and JWT_REFRESH_SECRET "
        "in the environment or in server/.env (`make run` writes newly generated ones to "
        "server/.env)") + "\n", err.split(NO_ENV + "\n", 1)[-1]), err
    assert "MongoDB" not in err + srv.stdout()
    assert "store" not in err


def test_store_failures_end_the_process(launch):
    """A store that refuses, one that never answers, and the local default with
    nothing behind it: each ends the process after about ten seconds."""
    hang = socket.socket()
    hang.bind(("127.0.0.1", 0))
    hang.listen(16)  # accepted by the kernel, never answered
    refused_port, hang_port = free_port(), hang.getsockname()[1]
    # name: (connection string, the address the log names)
    cases = {
        "refused": (f"mongodb://alice:s3cret@127.0.0.1:{refused_port}/"
                    "?serverSelectionTimeoutMS=60000", f"127.0.0.1:{refused_port}"),
        "hangs": (f"mongodb://127.0.0.1:{hang_port}/"
                  "?connectTimeoutMS=60000&serverSelectionTimeoutMS=60000",
                  f"127.0.0.1:{hang_port}"),
    }
    procs = {}
    try:
        for name, (uri, _) in cases.items():
            procs[name] = launch(env=server_env(uri, "t_x"), wait=False)
        started = time.monotonic()
        for name, srv in procs.items():
            assert srv.wait(30) == 1, name
        elapsed = time.monotonic() - started
        assert 8 <= elapsed < 20, elapsed
        for name, srv in procs.items():
            err = srv.stderr()
            # Said before the wait, without the credentials.
            assert re.search("^" + DATE_PREFIX + f"Connecting to the store at {cases[name][1]}\n"
                             + DATE_PREFIX + "Failed to ping MongoDB: .+", err, re.M), (name, err)
            assert "alice" not in err and "s3cret" not in err
            assert "Successfully connected" not in srv.stdout()
            assert "Server starting" not in err
            with pytest.raises(OSError):
                socket.create_connection(("127.0.0.1", srv.port), timeout=0.5).close()
    finally:
        hang.close()


def test_malformed_connection_string(launch):
    srv = launch(env=server_env("notmongo://what", "t_x"), wait=False)
    assert srv.wait(20) == 1
    assert re.search("^" + DATE_PREFIX + "Failed to connect to MongoDB: .+", srv.stderr(), re.M)
    assert "Connecting to the store" not in srv.stderr()


def test_empty_mongo_uri_means_the_local_default(launch):
    # With nothing on the default port the error names it; with something there it connects.
    srv = launch(env=server_env("", "t_x"), wait=False)
    try:
        with socket.create_connection(("127.0.0.1", 27017), timeout=0.3):
            local = True
    except OSError:
        local = False
    if local:
        assert wait_port(srv.port, 30, srv.proc)
        assert "Successfully connected to MongoDB!" in srv.stdout()
    else:
        assert srv.wait(30) == 1
        err = srv.stderr()
        assert "Failed to ping MongoDB: " in err
        assert "27017" in err


@pytest.mark.parametrize("port", ["not-a-port", "70000", "99999", "-1", "80 "])
def test_bad_port_text_ends_before_the_store(launch, port):
    # The store named here does not exist: reaching it would take 10 seconds.
    srv = launch(env=server_env(f"mongodb://127.0.0.1:{free_port()}/", "t_x", PORT=port),
                 wait=False)
    started = time.monotonic()
    assert srv.wait(20) == 1
    assert time.monotonic() - started < 5
    lines = srv.stderr().splitlines()
    assert re.fullmatch(DATE_PREFIX + re.escape(
        f"failed to listen: listen tcp4: address :{port}: invalid port"), lines[-1]), lines
    assert not any("store" in ln or "Server starting" in ln for ln in lines), lines


def test_port_in_use(launch, store):
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        srv = launch(env=server_env(store.uri, "t_x", port=port), wait=False)
        assert srv.wait(30) == 1
        assert "Successfully connected to MongoDB!" in srv.stdout()
        err = srv.stderr()
        # The failure is the last line, and no start line claims otherwise.
        assert "Server starting" not in err
        assert re.fullmatch(DATE_PREFIX + "failed to listen: .*address already in use",
                            err.splitlines()[-1]), err
    finally:
        taken.close()


def test_default_port_is_8080(launch, store):
    try:
        socket.create_connection(("127.0.0.1", 8080), timeout=0.3).close()
        pytest.skip("port 8080 is in use on this machine")
    except OSError:
        pass
    env = server_env(store.uri, "t_x", PORT="")
    srv = launch(env=env, wait=False)
    assert wait_port(8080, 60, srv.proc)
    assert "Server starting on port 8080" in srv.stderr()
    assert requests.get("http://127.0.0.1:8080/api/health").status_code == 200


def test_start_line_names_the_port_listened_on(launch, store):
    # Port 0 lets the system choose: the line tells which one it chose.
    srv = launch(env=server_env(store.uri, "t_x", PORT="0"), wait=False)
    deadline = time.monotonic() + 60
    while not (found := re.search(r"Server starting on port (\d+)\n", srv.stderr())):
        assert srv.proc.poll() is None and time.monotonic() < deadline, srv.stderr()
        time.sleep(0.05)
    port = int(found.group(1))
    assert port != 0
    assert requests.get(f"http://127.0.0.1:{port}/api/health", timeout=10).status_code == 200


def test_listens_on_all_ipv4_interfaces(launch):
    srv = launch()
    with open("/proc/net/tcp") as f:
        rows = [l.split() for l in f.readlines()[1:]]
    listening = {(r[1], r[3]) for r in rows}
    assert (f"00000000:{srv.port:04X}", "0A") in listening
