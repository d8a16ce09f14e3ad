"""The team list under load: GET /api/teams for a user in 20 teams of 5 members each.

Its floor is the same store reads issued straight through the MongoDB C driver
(out/release/teams_floor, built with the server) from as many threads
as the load has connections: per request the caller's team_members rows, then per
row its team by id and the team's member count, as the server reads them (41 calls,
each answered from an index). The ratio shows what the HTTP server, the guard, the
worker hop and the JSON answer add to the store's work. A second floor line shows
the same list read in 3 calls (all teams by $in, all counts in one aggregation),
which the store answers by reading whole collections.
"""
import json
import os
import re
import subprocess
import sys
import uuid
import urllib.request

import measure

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLOOR = os.path.join(ROOT, "out/release/teams_floor")
TEAMS = 20
MEMBERS = 5


def api(port, method, path, body=None, token=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def seed(port):
    """The caller in TEAMS teams, each with MEMBERS members; returns (token, user id)."""
    def account(name):
        email = f"{name}-{uuid.uuid4().hex[:10]}@bench.example"
        return api(port, "POST", "/api/auth/register", {"name": name, "email": email, "password": "bench pw"})

    me = account("caller")
    others = [account(f"member{i}") for i in range(MEMBERS - 1)]
    for t in range(TEAMS):
        team = api(port, "POST", "/api/teams", {"name": f"Team {t}", "workspace_id": "bench"}, me["access_token"])
        for o in others:
            api(port, "POST", f"/api/teams/{team['id']}/members/invite",
                {"email": o["user"]["email"], "role_flags": 2}, me["access_token"])
    listed = api(port, "GET", "/api/teams", token=me["access_token"])
    if len(listed) != TEAMS or any(t["member_count"] != MEMBERS for t in listed):
        sys.exit("bench: the team list does not show the seeded teams")
    return me["access_token"], me["user"]["id"]


def wrk(url, token, args):
    r = measure.wrk(url, args.threads, args.connections, args.duration, headers=[f"Authorization: Bearer {token}"])
    return {"rps": r["rps"], "p50": r["p50"], "p90": r["p90"], "p99": r["p99"], "bad": r["non2xx"]}


def floor(uri, user_id, args, mode):
    out = subprocess.run([FLOOR, uri, "bench", user_id, str(args.connections), str(args.duration), str(TEAMS),
                          str(MEMBERS), mode], capture_output=True, text=True, check=True).stdout
    v = dict(re.findall(r"(\w+)=([\d.]+)", out))
    return {"rps": float(v["requests"]) / float(v["seconds"]), "p50": float(v["p50_ms"]),
            "p90": float(v["p90_ms"]), "p99": float(v["p99_ms"]), "bad": int(v["errors"])}


def scenario(args, uri, port):
    """Seeds the data through the API, then loads the server and the floor in turn."""
    if not os.path.exists(FLOOR):
        print(f"bench: {FLOOR} is missing; the team-list scenario is skipped")
        return
    token, user_id = seed(port)
    name = f"GET /api/teams ({TEAMS} teams of {MEMBERS})"
    ours = wrk(f"http://127.0.0.1:{port}/api/teams", token, args)
    base = floor(uri, user_id, args, "rows")
    batched = floor(uri, user_id, args, "batched")
    for side, r in (("vokt", ours), ("floor", base), ("by $in", batched)):
        print(f"{name:34} {side:6} {r['rps']:10.0f} {r['p50']:8.3f} {r['p90']:8.3f} {r['p99']:8.3f}"
              + (f"  ({r['bad']} failed)" if r["bad"] else ""))
    print(f"{'':34} {'ratio':6} {ours['rps'] / base['rps']:10.2f} {ours['p50'] / base['p50']:8.2f} "
          f"{ours['p90'] / base['p90']:8.2f} {ours['p99'] / base['p99']:8.2f}   (vokt / C driver reads)")
