"""The API description, api/openapi.yaml, held against the server itself.

The route table and the records' JSON keys come from the server's own code: the tool
vokt-tables (built beside the server) runs the server's route registration and
walks its records' field tables. The document must describe exactly the routes
registered, with the request guard where the server has it, and each record schema
must name exactly the keys its field table writes, requiring those always written.
"""
import importlib.util
import json
import os
import subprocess

import pytest
import requests
from openapi_spec_validator import validate

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENT = os.path.join(ROOT, "api", "openapi.yaml")
METHODS = ("get", "put", "post", "delete", "patch", "head", "options", "trace")


def _embedder():
    """The build's own YAML reader (server/cmake/embed_openapi.py), so that the
    document is read here as the server's build reads it."""
    path = os.path.join(ROOT, "server", "cmake", "embed_openapi.py")
    spec = importlib.util.spec_from_file_location("embed_openapi", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def document():
    import yaml
    with open(DOCUMENT, encoding="utf-8") as f:
        return yaml.load(f, Loader=_embedder().TextTimestamps)


@pytest.fixture(scope="module")
def tables():
    path = os.environ.get("VOKT_TABLES_BIN") or os.path.join(
        os.path.dirname(os.environ.get("VOKT_SERVER_BIN", "")), "vokt-tables")
    if not os.path.exists(path):
        pytest.exit("vokt-tables is not built beside VOKT_SERVER_BIN; run the tests with `make test`", 2)
    out = subprocess.run([path], capture_output=True, check=True, timeout=60)
    return json.loads(out.stdout)


def template(pattern):
    """A route pattern as an OpenAPI path: /api/teams/:teamId -> /api/teams/{teamId}."""
    return "/".join("{" + s[1:] + "}" if s.startswith(":") else s for s in pattern.split("/"))


def operations(document):
    for path, item in document["paths"].items():
        for method, op in item.items():
            if method in METHODS:
                yield method.upper(), path, op


def test_document_is_valid_openapi_3_1(document):
    validate(document)
    assert document["openapi"].startswith("3.1.")


def test_every_registered_route_is_described_and_nothing_else(document, tables):
    api = [r for r in tables["routes"] if not r["socket"] and r["path"] != "/*"]
    # Outside the API only the two socket routes and the front end's catch-alls.
    assert all(r["path"].startswith("/api/") for r in api), api
    registered = {(r["method"], template(r["path"])): r["guarded"] for r in api}
    described = {(m, p): bool(op.get("security", document["security"]))
                 for m, p, op in operations(document)}

    assert sorted(set(registered) - set(described)) == [], "registered but not described"
    assert sorted(set(described) - set(registered)) == [], "described but not registered"
    wrong_guard = {k: {"server guards": g, "document asks a token": described[k]}
                   for k, g in registered.items() if described[k] != g}
    assert wrong_guard == {}


def test_the_sockets_are_described(document, tables):
    registered = sorted(template(r["path"]) for r in tables["routes"] if r["socket"])
    described = sorted(s["path"] for s in document["x-websockets"])
    assert described == registered
    schemas = document["components"]["schemas"]
    for socket in document["x-websockets"]:
        for direction in ("inbound", "outbound"):
            name = socket[direction].rsplit("/", 1)[-1]
            assert name in schemas, (socket["path"], direction)
        # The tag's text names each socket for readers.
        assert socket["path"] in next(t["description"] for t in document["tags"] if t["name"] == "Sockets")


def test_operation_ids_are_unique(document):
    ids = [op["operationId"] for _, _, op in operations(document)]
    assert len(ids) == len(set(ids))


def test_record_schemas_name_the_keys_their_field_tables_write(document, tables):
    schemas = document["components"]["schemas"]
    wrong = {}
    for name, record in tables["records"].items():
        schema = schemas.get(name)
        if schema is None:
            wrong[name] = "no schema"
            continue
        got = {
            "keys in field order": list(schema.get("properties", {})),
            "required (always written)": sorted(schema.get("required", [])),
            "other keys refused": schema.get("additionalProperties") is False,
        }
        want = {
            "keys in field order": record["keys"],
            "required (always written)": sorted(record["always"]),
            "other keys refused": True,
        }
        if got != want:
            wrong[name] = {"document": got, "server": want}
    assert wrong == {}


def test_the_server_serves_the_document_without_a_token(server, document):
    r = requests.get(server.url("/api/openapi.json"), timeout=30)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.json() == document
