"""The request guard of the protected groups."""
import time

import pytest

import tokens

UID = "0123456789abcdef01234567"


@pytest.fixture
def guarded(server, http):
    def get(headers=None, path="/api/teams/no/route/here"):
        return http.get(server.url(path), headers=headers or {})
    return get


def admitted(r):
    # No route answers the default path: a request the guard lets through reaches
    # the JSON fallback.
    return r.status_code == 404 and r.json() == {"error": "Not Found"}


@pytest.mark.parametrize("path", ["/api/teams", "/api/teams/nothing/here", "/API/Projects/x",
                                  "/api/users/me", "/api/cards/1", "/api/events", "/api/notifications",
                                  "/api/docs/1", "/api/files/1", "/api/webhooks/1"])
def test_missing_header_on_every_guarded_group(guarded, path):
    r = guarded(path=path)
    assert r.status_code == 401
    assert r.json() == {"error": "Missing authorization header"}


def test_public_paths_need_no_token(guarded):
    assert guarded(path="/api/health").status_code == 200
    assert guarded(path="/api/avatar-nothing").status_code == 404


@pytest.mark.parametrize("value,error", [
    ("", "Missing authorization header"),
    ("Bearer", "Invalid authorization header format"),
    ("bearer", "Invalid authorization header format"),
    ("Basic dXNlcjpwYXNz", "Invalid authorization header format"),
    ("Bearer not-a-token", "Invalid or expired token"),
    ("Bearer vokt_" + "ab" * 32, "Invalid or expired token"),
], ids=["empty", "bearer alone", "lower-case bearer alone", "basic scheme", "not a token",
        "api key"])
def test_header_forms(guarded, value, error):
    r = guarded({"Authorization": value})
    assert r.status_code == 401
    assert r.json() == {"error": error}


def test_valid_token_passes_in_any_letter_case_of_the_scheme(guarded):
    t = tokens.access_token(UID)
    for scheme in ("Bearer", "bearer", "bEaReR"):
        assert admitted(guarded({"Authorization": f"{scheme} {t}"}))
    # A second blank becomes part of the token.
    r = guarded({"Authorization": f"Bearer  {t}"})
    assert r.status_code == 401 and r.json() == {"error": "Invalid or expired token"}


def test_token_rules(guarded):
    now = int(time.time())
    claims = {"user_id": UID, "email": "a@b.c", "exp": now + 900, "iat": now}
    cases = [
        (tokens.refresh_token(UID), False),                                   # other secret
        (tokens.access_token(UID, now=now - 901), False),                     # 15 min + 1 s old
        (tokens.access_token(UID, now=now - 890), True),
        (tokens.sign(claims, alg="HS512"), True),
        (tokens.sign(claims, alg="HS384"), True),
        (tokens.sign(claims, header={"alg": "none", "typ": "JWT"}), False),
        (tokens.sign(claims, header={"alg": "none"}).rsplit(".", 1)[0] + ".", False),
        (tokens.sign(claims, header={"alg": "RS256", "typ": "JWT"}), False),
        (tokens.sign({**claims, "user_id": 5}), False),                       # wrong JSON type
        (tokens.sign({**claims, "exp": str(now + 900)}), False),
        (tokens.sign({**claims, "iat": now + 3600}), True),                   # iat not examined
        (tokens.sign({k: v for k, v in claims.items() if k != "exp"}), True),  # no exp
        (tokens.sign({**claims, "nbf": now + 60}), False),
        (tokens.sign({**claims, "nbf": now - 60}), True),
        (tokens.sign(claims, secret="another secret"), False),
    ]
    for token, ok in cases:
        r = guarded(tokens.bearer(token))
        if ok:
            assert admitted(r), (tokens.payload(token), r.text)
        else:
            assert r.status_code == 401 and r.json() == {"error": "Invalid or expired token"}, token


def test_guard_runs_before_method_check(server, http):
    # A guarded path with a method no route has: the guard answers first.
    r = http.patch(server.url("/api/teams"))
    assert r.status_code == 401
    r = http.patch(server.url("/api/teams"), headers=tokens.bearer(tokens.access_token(UID)))
    assert r.status_code == 405
