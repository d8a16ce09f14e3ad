"""What `make test` runs for its ARGS: every suite without them; pytest alone with
them, in every pytest folder when they name no test path. The README's examples are
run for real, collecting only."""
import os
import re
import shlex
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTEST = [".venv/bin/python", "-m", "pytest", "-q", "-p", "no:cacheprovider"]
FOLDERS = ["tests/api", "tests/scripts", "tests/e2e"]


def make_env(**extra):
    """The environment of a make of our own, without what an outer make passes on."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(extra)
    return env


def plan(args):
    """The commands `make test ARGS=<args>` runs, each as its words."""
    out = subprocess.run(["make", "--no-print-directory", "test", f"ARGS={args}"], cwd=ROOT,
                         env=make_env(VOKT_TEST_PLAN="1"), capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return [shlex.split(line) for line in out.splitlines()]


def pytest_folders():
    """The folders pytest looks in when no test path is named: the arguments of the
    pytest step that `make test` runs without ARGS."""
    last = plan("")[-1]
    assert last[:len(PYTEST)] == PYTEST, last
    return last[len(PYTEST):]


def test_without_args_every_suite_runs():
    steps = plan("")
    names = [s[0] for s in steps]
    assert names[:2] == ["scripts/bootstrap.sh", "build_server"]
    assert "ctest" in names and "scripts/fuzz.sh" in names
    assert names[-1] == PYTEST[0]
    assert set(FOLDERS) <= set(pytest_folders())


@pytest.mark.parametrize("args,pytest_args", [
    ("tests/api/test_accounts.py", ["tests/api/test_accounts.py"]),
    ("tests/api/test_accounts.py -k refresh", ["tests/api/test_accounts.py", "-k", "refresh"]),
    ("-k refresh tests/api/test_accounts.py::test_refresh_refusals",
     ["-k", "refresh", "tests/api/test_accounts.py::test_refresh_refusals"]),
    ("tests/scripts", ["tests/scripts"]),
    # Without a test path: every pytest folder (FOLDERS stands for them).
    ("-k refresh", ["-k", "refresh", FOLDERS]),
    ("-x -k 'login or refresh'", ["-x", "-k", "login or refresh", FOLDERS]),
    # Option values are no test paths, even where they name a file or folder.
    ("--deselect tests/api/test_accounts.py -k tests", ["--deselect", "tests/api/test_accounts.py",
                                                        "-k", "tests", FOLDERS]),
    ("-p tests", ["-p", "tests", FOLDERS]),
], ids=["module", "module and -k", "-k before a node id", "folder", "-k alone",
        "options alone", "option values that are paths", "plugin named like a folder"])
def test_args_run_pytest_alone(args, pytest_args):
    steps = plan(args)
    names = [s[0] for s in steps]
    assert "ctest" not in names and "scripts/fuzz.sh" not in names
    assert names.count(PYTEST[0]) == 1 and names[-1] == PYTEST[0]
    folders = pytest_folders()
    want = [w for a in pytest_args for w in (folders if a is FOLDERS else [a])]
    assert steps[-1] == PYTEST + want


def readme_examples():
    with open(os.path.join(ROOT, "README.md")) as f:
        return re.findall(r'^make test ARGS="([^"]*)"', f.read(), re.M)


def test_readme_has_examples():
    assert len(readme_examples()) >= 2


@pytest.mark.parametrize("args", readme_examples())
def test_readme_example_collects_just_what_it_names(args):
    """The example, run through make with --collect-only added: only the tests it
    names are collected, and no other suite runs."""
    run = subprocess.run(["make", "--no-print-directory", "test",
                          f"ARGS={args} --collect-only"], cwd=ROOT, env=make_env(),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    ids = [line for line in run.stdout.splitlines() if "::" in line]
    assert ids, run.stdout
    words = shlex.split(args)
    paths = [w for w in words if not w.startswith("-") and os.path.exists(
        os.path.join(ROOT, w.split("::")[0]))]
    if paths:
        assert all(i.startswith(tuple(paths)) for i in ids), ids
    if "-k" in words:
        word = words[words.index("-k") + 1]
        assert all(word.lower() in i.lower() for i in ids), ids
    assert "unit tests" not in run.stdout and "fuzz" not in run.stdout
