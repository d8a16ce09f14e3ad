"""Fan-out of the live rooms: 1,000 sockets in one chat room and in one whiteboard
room, one sender, the time from a send until the last receiver has the frame; and
the resident memory of an idle socket.

The sockets belong to a few client processes, each running a small asyncio
WebSocket client (the harness must not be the bottleneck: a frame to 1,000 sockets
is 1,000 reads). Send and arrival times come from the same monotonic clock in
every process. The sender waits until every receiver has a frame before it sends
the next one, so each measured fan-out runs alone.

Accounts are registered through the API (so the tokens are the server's own);
their team, its members and a team project are put into the store directly.

run(port, uri, pid) is called by bench/run.py with the server's port, the store's
URI and the server's process id (for its resident memory).
"""
import asyncio
import base64
import multiprocessing as mp
import os
import re
import resource
import statistics
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

import pymongo
import requests
from bson import ObjectId

import measure

SOCKETS = 1000
PROCESSES = 8
MESSAGES = 200
JOIN_BATCH = 20
DB_NAME = "bench"  # bench/run.py starts the server with MONGO_DB_NAME=bench
NOW = datetime.now(timezone.utc)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- a minimal WebSocket client ---------------------------------------------------------

async def ws_open(port, path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 24)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"no upgrade: {head[:80]!r}")
    return reader, writer


async def ws_read(reader):
    """One whole message (unmasked server frames, continuations joined)."""
    parts = []
    while True:
        b0, b1 = await reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", await reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await reader.readexactly(8))[0]
        data = await reader.readexactly(n) if n else b""
        opcode = b0 & 0x0F
        if opcode >= 8:  # control frames: a close ends the socket, pings are ignored
            if opcode == 8:
                raise EOFError("closed by the server")
            continue
        parts.append(data)
        if b0 & 0x80:
            return b"".join(parts)


def ws_frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x81])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    body = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
    return head + mask + body


# --- client processes ------------------------------------------------------------------

def client_process(pipe, port, counter):
    raise_descriptor_limit()
    asyncio.run(client_loop(pipe, port, counter))


async def client_loop(pipe, port, counter):
    """Runs the commands of the bench: open sockets, send, report, close."""
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()
    loop.add_reader(pipe.fileno(), lambda: commands.put_nowait(pipe.recv()))
    sockets, tasks = [], []
    state = {"pattern": None, "generation": 0, "arrivals": {}, "sent": {}, "errors": 0}

    async def pump(reader):
        # A pattern without a group numbers the frames it matches on each socket,
        # from 0 for each pattern set.
        matched, last = 0, None
        try:
            while True:
                data = await ws_read(reader)
                at = time.perf_counter()
                counter.value += 1
                pattern = state["pattern"]
                if state["generation"] != last:
                    matched, last = 0, state["generation"]
                if pattern is not None:
                    m = pattern.search(data)
                    if m:
                        seq = int(m.group(1)) if pattern.groups else matched
                        matched += 1
                        got = state["arrivals"].get(seq)
                        state["arrivals"][seq] = (1, at, at) if got is None else (
                            got[0] + 1, min(got[1], at), max(got[2], at))
        except (EOFError, asyncio.IncompleteReadError, ConnectionError):
            state["errors"] += 1

    while True:
        cmd, arg = await commands.get()
        if cmd == "open":
            # A path, or (port, path) for a server of its own.
            opened = await asyncio.gather(*(ws_open(*item) if isinstance(item, tuple)
                                            else ws_open(port, item) for item in arg))
            for reader, writer in opened:
                sockets.append(writer)
                tasks.append(asyncio.create_task(pump(reader)))
            pipe.send(len(opened))
        elif cmd == "pattern":
            state["pattern"] = re.compile(arg) if arg else None
            state["generation"] += 1
            state["arrivals"], state["sent"] = {}, {}
            pipe.send("ok")
        elif cmd == "send":
            seq, text = arg
            frame = ws_frame(text)
            state["sent"][seq] = time.perf_counter()
            sockets[0].write(frame)
            await sockets[0].drain()
        elif cmd == "report":
            pipe.send((state["arrivals"], state["sent"], state["errors"]))
        elif cmd == "close":
            for w in sockets:
                w.close()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            sockets, tasks = [], []
            pipe.send("closed")
        elif cmd == "exit":
            return


class Clients:
    def __init__(self, port):
        ctx = mp.get_context("fork")
        self.counters = [ctx.Value("q", 0, lock=False) for _ in range(PROCESSES)]
        self.pipes, self.procs = [], []
        for i in range(PROCESSES):
            mine, theirs = ctx.Pipe()
            p = ctx.Process(target=client_process, args=(theirs, port, self.counters[i]),
                            daemon=True)
            p.start()
            self.pipes.append(mine)
            self.procs.append(p)

    def received(self):
        return sum(c.value for c in self.counters)

    def wait_received(self, n, timeout=120):
        end = time.monotonic() + timeout
        while self.received() < n:
            if time.monotonic() > end:
                raise RuntimeError(f"frames missing: {self.received()} of {n} arrived")
            time.sleep(0.0002)

    def open(self, paths_by_process):
        for i, paths in paths_by_process.items():
            self.pipes[i].send(("open", paths))
        for i in paths_by_process:
            self.pipes[i].recv()

    def command(self, cmd, arg=None, process=None):
        for i in range(PROCESSES) if process is None else [process]:
            self.pipes[i].send((cmd, arg))

    def set_pattern(self, pattern):
        """Sets what the receivers count, and waits until every process has it: a
        frame that arrives before would not be counted."""
        self.command("pattern", pattern)
        for pipe in self.pipes:
            pipe.recv()

    def report(self):
        self.command("report")
        return [pipe.recv() for pipe in self.pipes]

    def close(self):
        self.command("close")
        for pipe in self.pipes:
            pipe.recv()

    def stop(self):
        self.command("exit")
        for p in self.procs:
            p.join(5)
            if p.is_alive():
                p.kill()


# --- the scenarios ---------------------------------------------------------------------

def register_accounts(port, n):
    def one(i):
        r = requests.post(f"http://127.0.0.1:{port}/api/auth/register", timeout=60,
                          json={"name": f"u{i}", "email": f"bench-{i}-{os.urandom(4).hex()}@x.io",
                                "password": "bench password"})
        r.raise_for_status()
        body = r.json()
        return ObjectId(body["user"]["id"]), body["access_token"]

    with ThreadPoolExecutor(32) as pool:
        return list(pool.map(one, range(n)))


def join_room(clients, paths, per_join, alone=0):
    """Opens the sockets in small batches, each batch after every frame of the one
    before has arrived (join k sends per_join(k) frames); the first `alone` sockets
    one at a time. Gives the seconds taken."""
    start = time.monotonic()
    expected = clients.received()
    starts = list(range(alone)) + list(range(alone, len(paths), JOIN_BATCH))
    for first in starts:
        batch = {}
        for k in range(first, min(first + (1 if first < alone else JOIN_BATCH), len(paths))):
            batch.setdefault(k % PROCESSES, []).append(paths[k])
            expected += per_join(k + 1)
        clients.open(batch)
        clients.wait_received(expected)
    return time.monotonic() - start


def fan_out(clients, receivers, text_of, pattern):
    """Sends MESSAGES frames from the first socket of process 0; gives the latencies
    in milliseconds until the first and until the last of the receivers had each."""
    clients.set_pattern(pattern)
    base = clients.received()
    for seq in range(MESSAGES):
        clients.command("send", (seq, text_of(seq)), process=0)
        clients.wait_received(base + (seq + 1) * receivers)
    reports = clients.report()
    clients.set_pattern(None)
    sent = reports[0][1]
    first, last, count = {}, {}, {}
    for arrivals, _, errors in reports:
        if errors:
            raise RuntimeError(f"{errors} sockets ended during the run")
        for seq, (n, early, late) in arrivals.items():
            count[seq] = count.get(seq, 0) + n
            first[seq] = min(first.get(seq, early), early)
            last[seq] = max(last.get(seq, late), late)
    assert all(count.get(s) == receivers for s in range(MESSAGES)), "a receiver missed a frame"
    return ([(first[s] - sent[s]) * 1000 for s in range(MESSAGES)],
            [(last[s] - sent[s]) * 1000 for s in range(MESSAGES)])


def summary(first, last):
    return (f"last receiver p50 {statistics.median(last):6.2f} ms  p99 {percentile(last, 99):6.2f} ms"
            f"   (first receiver p50 {statistics.median(first):5.2f} ms)")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run(port, uri, pid):
    raise_descriptor_limit()
    print(f"\nrooms: {SOCKETS} sockets per room in {PROCESSES} client processes, "
          f"{MESSAGES} messages per room")
    accounts = register_accounts(port, SOCKETS)
    db = pymongo.MongoClient(uri)[DB_NAME]
    team = ObjectId()
    db.teams.insert_one({"_id": team, "name": "bench", "workspace_id": "bench",
                         "created_by": accounts[0][0], "created_at": NOW, "updated_at": NOW})
    db.team_members.insert_many([{"team_id": team, "user_id": uid, "role_flags": 2,
                                  "invited_by": accounts[0][0], "joined_at": NOW}
                                 for uid, _ in accounts])
    project = ObjectId()
    db.projects.insert_one({"_id": project, "team_id": team, "name": "bench", "description": "",
                            "visibility": "team", "is_public": False, "is_archived": False,
                            "created_by": accounts[0][0], "created_at": NOW, "updated_at": NOW})
    # For the idle sockets: a personal project of each account, so that each socket
    # is alone in its room.
    personal = [ObjectId() for _ in accounts]
    db.projects.insert_many([{"_id": p, "team_id": ObjectId("0" * 24), "name": "own",
                              "created_by": uid, "created_at": NOW, "updated_at": NOW}
                             for p, (uid, _) in zip(personal, accounts)])
    db.project_members.insert_many([{"project_id": p, "user_id": uid, "role_flags": 8,
                                     "added_at": NOW} for p, (uid, _) in zip(personal, accounts)])

    clients = Clients(port)
    try:
        # Idle sockets, each alone in its room: the memory one costs.
        time.sleep(0.5)
        before = measure.rss_kib(pid)
        paths = [f"/ws/whiteboard/{p}?token={tok}&name=u{i}"
                 for i, (p, (_, tok)) in enumerate(zip(personal, accounts))]
        join_room(clients, paths, lambda k: 2)
        time.sleep(1.0)
        idle = (measure.rss_kib(pid) - before) / SOCKETS
        clients.close()
        print(f"  idle socket, alone in its room:   {idle:6.1f} KiB resident each "
              f"({before / 1024:.0f} MiB before, {measure.rss_kib(pid) / 1024:.0f} MiB after closing)")

        # The chat room: presence to everyone on every join; a message is stored,
        # then sent to all, the sender included.
        paths = [f"/ws/team/{team}/chat?token={tok}&name=u{i}"
                 for i, (_, tok) in enumerate(accounts)]
        took = join_room(clients, paths, lambda k: k)
        chat = fan_out(clients, SOCKETS,
                       lambda seq: '{"type":"message","content":"b%d"}' % seq,
                       rb'"content":"b(\d+)"')
        clients.close()
        print(f"  chat: {SOCKETS} joins in {took:4.1f} s; a message, stored, then to all "
              f"{SOCKETS}:\n      {summary(*chat)}")

        # The whiteboard room: join to everyone and users to the newcomer on every
        # join; a message is relayed to all but the sender.
        paths = [f"/ws/whiteboard/{project}?token={tok}&name=u{i}"
                 for i, (_, tok) in enumerate(accounts)]
        took = join_room(clients, paths, lambda k: k + 1)
        board = fan_out(clients, SOCKETS - 1,
                        lambda seq: '{"type":"stroke","seq":%d,"pts":[[1,2],[3,4]]}' % seq,
                        rb'"seq":(\d+)')
        clients.close()
        print(f"  whiteboard: {SOCKETS} joins in {took:4.1f} s; a message relayed to the other "
              f"{SOCKETS - 1}:\n      {summary(*board)}")
        print(f"  server resident memory at the end: {measure.rss_kib(pid) / 1024:.0f} MiB")
    finally:
        clients.stop()
