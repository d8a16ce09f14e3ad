"""The download scenario: a 1 MiB file through DownloadFile next to nginx serving the
same bytes from its root, in the same run.

The file is uploaded through the API into the personal area of a newly registered
user, so the download pays what a real one does: the guard's token check, the read
of the file record, the access test and the file itself. nginx serves the same bytes
as a plain static file with its default settings (sendfile off, which measured
faster here than sendfile on for 1 MiB files over loopback).
"""
import os
import secrets

import requests

import measure

DOWNLOAD_NAME = "download.bin"
DOWNLOAD_BYTES = secrets.token_bytes(1024 * 1024)


def _wrk(url, args, header):
    """wrk as bench/run.py runs it, with one request header added."""
    return measure.wrk(url, args.threads, args.connections, args.duration, headers=[header])


def _upload(sport):
    base = f"http://127.0.0.1:{sport}"
    account = requests.post(f"{base}/api/auth/register", timeout=30, json={
        "name": "Bench", "email": f"bench-{secrets.token_hex(6)}@example.com",
        "password": "bench password"}).json()
    bearer = f"Bearer {account['access_token']}"
    r = requests.post(f"{base}/api/users/me/files/upload", headers={"Authorization": bearer},
                      files={"file": (DOWNLOAD_NAME, DOWNLOAD_BYTES)}, timeout=60)
    r.raise_for_status()
    file_id = r.json()["id"]
    got = requests.get(f"{base}/api/files/{file_id}/download", headers={"Authorization": bearer},
                       timeout=60)
    assert got.content == DOWNLOAD_BYTES, "bench: the download does not match the upload"
    return f"{base}/api/files/{file_id}/download", bearer


def download_scenario(tmp, sport, nport, args):
    """Runs the scenario against the server (port sport) and nginx (port nport, root
    tmp/www) and prints its rows in the table of bench/run.py."""
    with open(os.path.join(tmp, "www", DOWNLOAD_NAME), "wb") as f:
        f.write(DOWNLOAD_BYTES)
    ours_url, bearer = _upload(sport)
    header = f"Authorization: {bearer}"
    a = _wrk(ours_url, args, header)
    b = _wrk(f"http://127.0.0.1:{nport}/{DOWNLOAD_NAME}", args, header)
    name = f"GET download ({len(DOWNLOAD_BYTES) >> 20} MiB)"
    for side, r in (("vokt", a), ("nginx", b)):
        print(f"{name:34} {side:6} {r['rps']:10.0f} {r['p50']:8.3f} {r['p90']:8.3f} {r['p99']:8.3f}"
              f"  {r['transfer']}" + (f"  ({r['non2xx']} non-2xx)" if r["non2xx"] else ""))
    print(f"{'':34} {'ratio':6} {a['rps'] / b['rps']:10.2f} {a['p50'] / b['p50']:8.2f} "
          f"{a['p90'] / b['p90']:8.2f} {a['p99'] / b['p99']:8.2f}   (vokt / nginx)")
