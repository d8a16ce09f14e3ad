"""Fixtures for the API and socket tests.

One store process serves the whole run. Each test module gets its own server
process in its own temporary tree (server/ as working directory, build/ with a small
index.html, data/), on its own port and with its own database name. The processes
themselves, and what test modules import, are in servers.py; VOKT_STORE_BACKEND
chooses the store's backend, postgresql (the default) or sqlite.
"""
import os
import shutil
import tempfile
import uuid

import pytest
import requests

from servers import Server, Store, server_env

# The modules whose outcome depends on the store's own behaviour (its unique
# indexes, its order of ties, how it keeps and reads records, its outages), marked
# "store": make test runs them on each backend of the embedded store.
STORE_MODULES = {
    "test_accounts", "test_apikeys", "test_board", "test_cards", "test_docs", "test_events", "test_files",
    "test_hardening", "test_listing_keys", "test_notifications", "test_project_members", "test_projects",
    "test_reminder", "test_store", "test_teams", "test_webhooks",
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "store: depends on the store's own behaviour; make test runs it on each backend")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.module.__name__.split(".")[-1] in STORE_MODULES:
            item.add_marker(pytest.mark.store)

@pytest.fixture(scope="session")
def workdir():
    d = tempfile.mkdtemp(prefix="vokt-tests-")
    os.chmod(d, 0o711)  # see servers.Store
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def store(workdir):
    s = Store(workdir)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def server(request, store, workdir):
    """A server of this module's own, with a database of its own."""
    name = request.module.__name__.split(".")[-1]
    db_name = f"t_{name}_{uuid.uuid4().hex[:8]}"
    root = tempfile.mkdtemp(prefix=name + "-", dir=workdir)
    srv = Server(root, server_env(store.uri, db_name))
    srv.db = store.client[db_name]
    srv.store = store
    yield srv
    srv.stop()
    problem = srv.stop_problem()
    assert not problem, problem


@pytest.fixture
def launch(store, workdir):
    """Starts extra servers for start-up tests; stops them afterwards."""
    started = []

    def start(env=None, dotenv=None, wait=True, index=True, nofile=None, read_only_data=False,
              **env_extra):
        root = tempfile.mkdtemp(prefix="launch-", dir=workdir)
        if env is None:
            env = server_env(store.uri, "t_launch_" + uuid.uuid4().hex[:8], **env_extra)
        srv = Server(root, env, dotenv=dotenv, wait=wait, index=index, nofile=nofile,
                     read_only_data=read_only_data)
        srv.db = store.client[env["MONGO_DB_NAME"]] if env.get("MONGO_DB_NAME") else None
        started.append(srv)
        return srv

    yield start
    for s in started:
        s.stop()
        problem = s.stop_problem()
        assert not problem, problem


@pytest.fixture
def http():
    with requests.Session() as s:
        yield s
