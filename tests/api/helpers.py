"""Small helpers shared by the API tests: accounts and authorised requests."""
import uuid

import requests

import tokens

PASSWORD = "correct horse battery"


def unique_email(prefix="user"):
    return f"{prefix}-{uuid.uuid4().hex[:12]}@example.com"


def register(server, name="Test User", email=None, password=PASSWORD):
    """Registers an account and returns the answer's JSON (status 201 required)."""
    email = email or unique_email()
    r = requests.post(server.url("/api/auth/register"),
                      json={"name": name, "email": email, "password": password}, timeout=30)
    assert r.status_code == 201, r.text
    return r.json()


def auth(account):
    """The Authorization header of a registration or login answer."""
    return tokens.bearer(account["access_token"])


def no_user_id():
    """A well-formed id that names no account."""
    return uuid.uuid4().hex[:24]
