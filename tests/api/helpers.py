"""Small helpers shared by the API tests: accounts and authorised requests."""
import os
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


def call(server, method, path, headers=None, **kw):
    """A request to the server's path, with a timeout."""
    return requests.request(method, server.url(path), headers=headers, timeout=30, **kw)


def auth(account):
    """The Authorization header of a registration or login answer."""
    return tokens.bearer(account["access_token"])


def no_user_id():
    """A well-formed id that names no account."""
    return uuid.uuid4().hex[:24]


def image_candidates(folder, stem):
    """A new image folder where <stem>.webp and <stem>.gif are files holding their own
    names and <stem>.jpg is a folder, which image serving passes over."""
    os.makedirs(folder)
    for name in (f"{stem}.webp", f"{stem}.gif"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(name.encode())
    os.makedirs(os.path.join(folder, f"{stem}.jpg"))
