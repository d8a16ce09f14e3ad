"""The server attacked through its own description: schemathesis runs every
operation of api/openapi.yaml with every check (server errors, status codes, content
types, headers and bodies against the document, valid data accepted, invalid data
refused, methods, authentication), and in its stateful phase follows the document's
links (a team made, then read, changed, filled and deleted), against a server of
this module's own, signed in as a fresh account.

Three runs go side by side, since one run's cases are drawn one after another: the
stateful phase over every operation, and the other phases (examples, coverage,
fuzzing) over two halves of the operations. The settings and the few documented
exceptions are in api_fuzz/schemathesis.toml.

The budget: VOKT_FUZZ_API_EXAMPLES cases per operation and phase (default 20; five
times as many scenarios for the stateful run, which repeats them for 45 s), and,
when VOKT_FUZZ_API_SECONDS is set, a time budget for each run in which fuzzing and
the stateful phase repeat until it is spent (`make fuzz-api`). VOKT_FUZZ_API_SEED
repeats a run's draws; make test always uses the same ones.
"""
import os
import re
import subprocess
import sys

from helpers import register

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFIG = os.path.join(ROOT, "tests", "api", "api_fuzz", "schemathesis.toml")
DOCUMENT = os.path.join(ROOT, "api", "openapi.yaml")

# The stateful run's time in make test, about what the other two take.
STATEFUL_SECONDS = 45

# The draws of make test.
DEFAULT_SEED = "20261226"

# Two halves of the operations, by tag; links from one half's operations to the
# other's are followed by the stateful run, which has them all.
HALVES = (
    ["Health", "Accounts", "Profile", "API keys", "Teams", "Chat", "Docs", "Notifications"],
    ["Projects", "Board", "Whiteboard", "Events", "Files", "Webhooks"],
)


def schemathesis_run(server, phases, tags, out_path, env):
    cli = os.path.join(os.path.dirname(sys.executable), "schemathesis")
    examples = int(os.environ.get("VOKT_FUZZ_API_EXAMPLES", "20"))
    # A stateful scenario is a chain of calls; the stateful run alone gets more.
    if phases == "stateful":
        examples *= 5
    cmd = [cli, "--config-file", CONFIG, "run", DOCUMENT, "--url", server.base,
           "--phases", phases, "--workers", "1", "--no-color", "--max-examples", str(examples)]
    seconds = os.environ.get("VOKT_FUZZ_API_SECONDS")
    if seconds:
        cmd += ["--max-time", seconds]
    elif phases == "stateful":
        # Scenarios repeat while the other two runs draw theirs.
        cmd += ["--max-time", str(STATEFUL_SECONDS)]
    # make test draws the same cases each time, so that its verdict is the code's and
    # not the draw's; a longer run (`make fuzz-api`) draws new ones unless told.
    seed = os.environ.get("VOKT_FUZZ_API_SEED") or (None if seconds else DEFAULT_SEED)
    if seed:
        cmd += ["--seed", seed]
    for tag in tags:
        cmd += ["--include-tag", tag]
    out = open(out_path, "w")
    return subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=out, stderr=subprocess.STDOUT), out


def summary(text):
    """The run's closing lines: its figures and the failures by kind."""
    tail = text[text.rfind("SUMMARY"):] if "SUMMARY" in text else text[-3000:]
    return tail.strip()


def test_the_halves_hold_every_operation():
    import yaml
    with open(DOCUMENT, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    tags = {tag for item in doc["paths"].values() for op in item.values()
            if isinstance(op, dict) and "operationId" in op for tag in op["tags"]}
    assert tags == set(HALVES[0]) | set(HALVES[1])
    assert not set(HALVES[0]) & set(HALVES[1])


def test_schemathesis_finds_nothing(server):
    account = register(server, name="Fuzz", email="fuzz-account@example.com",
                       password="fuzz account password")
    # Hypothesis keeps its caches in the server's temporary tree, not in the checkout.
    env = {**os.environ, "VOKT_FUZZ_REFRESH_TOKEN": account["refresh_token"],
           "PYTHONDONTWRITEBYTECODE": "1",
           "HYPOTHESIS_STORAGE_DIRECTORY": os.path.join(server.root, "hypothesis")}
    runs = {
        "stateful": ("stateful", []),
        "first half": ("examples,coverage,fuzzing", HALVES[0]),
        "second half": ("examples,coverage,fuzzing", HALVES[1]),
    }
    started = {}
    for name, (phases, tags) in runs.items():
        path = os.path.join(server.root, f"schemathesis-{name.replace(' ', '-')}.log")
        started[name] = (path, *schemathesis_run(server, phases, tags, path, env))

    reports = {}
    for name, (path, proc, out) in started.items():
        proc.wait(timeout=3600)
        out.close()
        with open(path, errors="replace") as f:
            text = f.read()
        reports[name] = (proc.returncode, text)
        print(f"--- schemathesis, {name}: exit {proc.returncode}\n{summary(text)}\n")

    failed = {name: text[text.find("FAILURES"):] if "FAILURES" in text else summary(text)
              for name, (code, text) in reports.items() if code != 0}
    assert not failed, "\n\n".join(f"=== {name}\n{text}" for name, text in failed.items())
    # Every run reached the server: a run that tested nothing is no pass.
    for name, (_, text) in reports.items():
        m = re.search(r"(\d+) generated", text)
        assert m and int(m.group(1)) > 0, f"{name}: no test cases ran\n{summary(text)}"
