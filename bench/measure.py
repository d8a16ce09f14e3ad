"""The measurements the scenarios share: wrk, the load generator, with the reading of its
report, and a process's resident memory."""
import os
import re
import subprocess

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def latency_ms(text):
    """A latency as wrk writes it ("812.00us", "1.20ms", "2.00s") in milliseconds; NaN
    when there is none."""
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def wrk(url, threads, connections, seconds, headers=(), options=(), prefix=()):
    """Loads url with wrk --latency (one -H per header, then the further options; the
    command after prefix, such as a taskset) and gives its report: requests a second,
    the 50/90/99th percentile latencies in ms, the count of answers other than
    2xx/3xx and the transfer rate as wrk writes it."""
    cmd = list(prefix) + ["wrk", "--latency", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + list(options) + [url], capture_output=True, text=True, check=True).stdout
    pct = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    transfer = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": latency_ms(pct.get("50", "")), "p90": latency_ms(pct.get("90", "")),
            "p99": latency_ms(pct.get("99", "")), "non2xx": int(errors.group(1)) if errors else 0,
            "transfer": transfer.group(1) + transfer.group(2) + "/s" if transfer else ""}


def rss_kib(pid):
    """The resident memory of process pid in KiB (0 when it cannot be read)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """The user plus system CPU time of process pid so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
