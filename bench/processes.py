"""The processes the scenarios start on this machine: a free loopback port, the wait
until a process answers on one, the embedded store in a folder of its own, and the
prefix that pins a process to some CPUs."""
import os
import shutil
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORE_BIN = os.path.join(ROOT, ".tools/bin/vokt-store")


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=30):
    """True once something accepts connections on 127.0.0.1:port; False after timeout
    seconds, or as soon as proc (when given) has ended."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def pinned(cpus, command):
    """command run on the given CPUs ("0-3", "4,5") by taskset, when there is one and
    the machine has at least 8 CPUs; else command as it is."""
    if cpus and (os.cpu_count() or 1) >= 8 and shutil.which("taskset"):
        return ["taskset", "-c", cpus] + list(command)
    return list(command)


def start_store(tmp, who="bench", backend=None, binary=STORE_BIN, cpus=None, log=None, timeout=60):
    """The embedded store on a free loopback port, its data in tmp/store: (process,
    URI). backend names the store's backend (default: the store's own); cpus pins it
    (see pinned); its error output goes to the file log, else nowhere. Exits with a
    message naming who when it does not answer within timeout seconds."""
    # The store's PostgreSQL runs as a user of its own, who must be able to enter tmp.
    os.chmod(tmp, os.stat(tmp).st_mode | 0o111)
    port = free_port()
    command = [binary, "-listen", f"127.0.0.1:{port}", "-dir", os.path.join(tmp, "store"),
               "-log-level", "error"]
    if backend:
        command += ["-backend", backend]
    errors = open(log, "wb") if log else subprocess.DEVNULL
    try:
        proc = subprocess.Popen(pinned(cpus, command), stdout=subprocess.DEVNULL, stderr=errors)
    finally:
        if log:
            errors.close()
    if not wait_port(port, proc, timeout):
        proc.kill()
        proc.wait()
        raise SystemExit(f"{who}: the store did not start" + (f" (see {log})" if log else ""))
    return proc, f"mongodb://127.0.0.1:{port}/"


def stop(proc, timeout=20):
    """Ends proc with SIGTERM, and with SIGKILL when it has not ended after timeout
    seconds."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
