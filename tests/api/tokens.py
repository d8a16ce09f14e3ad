"""Signing JSON Web Tokens in tests, with any header, claims and secret."""
import base64
import hashlib
import hmac
import json
import time

from servers import JWT_REFRESH_SECRET, JWT_SECRET

_DIGESTS = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign(claims, secret=JWT_SECRET, alg="HS256", header=None):
    head = header if header is not None else {"alg": alg, "typ": "JWT"}
    h = b64url(json.dumps(head, separators=(",", ":")).encode())
    p = b64url(json.dumps(claims, separators=(",", ":")).encode())
    digest = _DIGESTS.get(alg, hashlib.sha256)
    sig = hmac.new(secret.encode(), f"{h}.{p}".encode(), digest).digest()
    return f"{h}.{p}.{b64url(sig)}"


def access_token(user_id, email="someone@example.com", lifetime=900, now=None, **extra):
    now = int(time.time()) if now is None else now
    claims = {"user_id": user_id, "email": email, "exp": now + lifetime, "iat": now}
    claims.update(extra)
    return sign(claims)


def refresh_token(user_id, email="someone@example.com", lifetime=604800, now=None):
    now = int(time.time()) if now is None else now
    return sign({"user_id": user_id, "email": email, "exp": now + lifetime, "iat": now},
                secret=JWT_REFRESH_SECRET)


def payload(token):
    return json.loads(b64url_decode(token.split(".")[1]))


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def bearer_for(user_id):
    """The Authorization header of an access token for any user id (text or ObjectId),
    whether or not it names an account."""
    return bearer(access_token(str(user_id)))
