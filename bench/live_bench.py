"""Live board events: 100 and 1,000 event sockets subscribed to one project, one
editor moving a card; the time from the move's HTTP answer until the last
subscriber has its event, and what the events cost the server.

The sockets belong to a few client processes, each a small asyncio WebSocket
client (rooms_bench's), so that the harness is not the bottleneck. Answer and
arrival times come from the same monotonic clock in every process. Each move waits
until every subscriber has the one before, so each fan-out runs alone.

The cost: the server's CPU time per move (all its threads, from /proc) with no
subscriber, and with each count, split into the delivery threads ("vokt-live",
which fan the events out) and the rest (the requests, and the network threads that
write the frames); and, from out/release/live_seam, the CPU time a request's own
thread spends on its events (holding the board, stating the change, handing it to
the delivery threads), as a share of a move's CPU time without subscribers.

run(port, uri, pid) is called by bench/run.py with the server's port, the store's
URI and the server's process id.
"""
import asyncio
import http.client
import json
import multiprocessing as mp
import os
import re
import statistics
import subprocess
import time
from datetime import datetime, timezone

import pymongo
from bson import ObjectId

from rooms_bench import (PROCESSES, percentile, raise_descriptor_limit, register_accounts, ws_frame,
                         ws_open, ws_read)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEAM = os.path.join(ROOT, "out/release/live_seam")
COUNTS = (100, 1000)
MOVES = 300
DB_NAME = "bench"
NOW = datetime.now(timezone.utc)
MOVED = re.compile(rb'"seq":(\d+),"type":"card\.moved"')


# --- client processes ------------------------------------------------------------------

def client_process(pipe, port, counter):
    raise_descriptor_limit()
    asyncio.run(client_loop(pipe, port, counter))


async def client_loop(pipe, port, counter):
    """Opens subscribed sockets on command and notes when each event arrives."""
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()
    loop.add_reader(pipe.fileno(), lambda: commands.put_nowait(pipe.recv()))
    writers, tasks = [], []
    state = {"arrivals": {}, "errors": 0}

    async def subscribed(path, project):
        reader, writer = await ws_open(port, path)
        writer.write(ws_frame(json.dumps({"type": "subscribe", "project_id": project})))
        frame = json.loads(await ws_read(reader))
        if frame.get("type") != "subscribed":
            raise RuntimeError(f"not subscribed: {frame}")
        return reader, writer

    async def pump(reader):
        try:
            while True:
                data = await ws_read(reader)
                at = time.perf_counter()
                m = MOVED.search(data)
                if m:
                    seq = int(m.group(1))
                    got = state["arrivals"].get(seq)
                    state["arrivals"][seq] = (1, at) if got is None else (got[0] + 1, max(got[1], at))
                    counter.value += 1
        except (EOFError, asyncio.IncompleteReadError, ConnectionError):
            state["errors"] += 1

    while True:
        cmd, arg = await commands.get()
        if cmd == "open":
            paths, project = arg
            opened = await asyncio.gather(*(subscribed(p, project) for p in paths))
            for reader, writer in opened:
                writers.append(writer)
                tasks.append(asyncio.create_task(pump(reader)))
            pipe.send(len(opened))
        elif cmd == "report":
            pipe.send((state["arrivals"], state["errors"]))
            state["arrivals"] = {}
        elif cmd == "close":
            for w in writers:
                w.close()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            writers, tasks = [], []
            pipe.send("closed")
        elif cmd == "exit":
            return


class Subscribers:
    def __init__(self, port):
        ctx = mp.get_context("fork")
        self.counters = [ctx.Value("q", 0, lock=False) for _ in range(PROCESSES)]
        self.pipes, self.procs = [], []
        for i in range(PROCESSES):
            mine, theirs = ctx.Pipe()
            p = ctx.Process(target=client_process, args=(theirs, port, self.counters[i]), daemon=True)
            p.start()
            self.pipes.append(mine)
            self.procs.append(p)

    def received(self):
        return sum(c.value for c in self.counters)

    def wait_received(self, n, timeout=60):
        end = time.monotonic() + timeout
        while self.received() < n:
            if time.monotonic() > end:
                raise RuntimeError(f"events missing: {self.received()} of {n} arrived")
            time.sleep(0.0001)

    def open(self, paths, project):
        """Opens and subscribes the sockets, in batches spread over the processes."""
        for first in range(0, len(paths), 50):
            batch = {}
            for k in range(first, min(first + 50, len(paths))):
                batch.setdefault(k % PROCESSES, []).append(paths[k])
            for i, ps in batch.items():
                self.pipes[i].send(("open", (ps, project)))
            for i in batch:
                self.pipes[i].recv()

    def report(self):
        for pipe in self.pipes:
            pipe.send(("report", None))
        return [pipe.recv() for pipe in self.pipes]

    def close(self):
        for pipe in self.pipes:
            pipe.send(("close", None))
        for pipe in self.pipes:
            pipe.recv()

    def stop(self):
        for pipe in self.pipes:
            pipe.send(("exit", None))
        for p in self.procs:
            p.join(5)
            if p.is_alive():
                p.kill()


# --- the server's CPU time ----------------------------------------------------------------

def cpu_seconds(pid):
    """The CPU seconds of the server's delivery threads and of all its others."""
    tick = os.sysconf("SC_CLK_TCK")
    lanes = rest = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        seconds = (int(fields[11]) + int(fields[12])) / tick
        if name == "vokt-live":
            lanes += seconds
        else:
            rest += seconds
    return lanes, rest


# --- the scenario -----------------------------------------------------------------------

class Mover:
    """One keep-alive HTTP connection moving one card between two columns."""

    def __init__(self, port, token, card, columns):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
        self.card, self.columns, self.n = card, columns, 0

    def move(self):
        """Moves the card; gives the time its answer was read."""
        self.n += 1
        body = json.dumps({"column_id": self.columns[self.n % 2], "position": self.n})
        self.conn.request("PUT", f"/api/cards/{self.card}/move", body=body, headers=self.headers)
        r = self.conn.getresponse()
        r.read()
        at = time.perf_counter()
        if r.status != 200:
            raise RuntimeError(f"move answered {r.status}")
        return at


def moves(mover, subscribers, count, pid):
    """count moves one after the other, each after the last event of the one before;
    gives the latencies until the last subscriber in ms, and the CPU ms per move of
    the delivery threads and of the rest of the server."""
    lanes0, rest0 = cpu_seconds(pid)
    answered = []
    base = subscribers.received() if subscribers else 0
    for i in range(count):
        answered.append(mover.move())
        if subscribers and count:
            subscribers.wait_received(base + (i + 1) * subscribers.expected)
    lanes1, rest1 = cpu_seconds(pid)
    cpu = ((lanes1 - lanes0) / count * 1000, (rest1 - rest0) / count * 1000)
    if not subscribers:
        return None, cpu
    last = {}
    for arrivals, errors in subscribers.report():
        if errors:
            raise RuntimeError(f"{errors} sockets ended during the run")
        for seq, (n, late) in arrivals.items():
            got = last.get(seq, (0, late))
            last[seq] = (got[0] + n, max(got[1], late))
    seqs = sorted(last)
    assert len(seqs) == count and all(last[s][0] == subscribers.expected for s in seqs), \
        "a subscriber missed an event"
    return [(last[s][1] - answered[k]) * 1000 for k, s in enumerate(seqs)], cpu


def seam_cost():
    if not os.path.exists(SEAM):
        return None
    out = subprocess.run([SEAM], capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.\-]+)", out)}


def run(port, uri, pid):
    raise_descriptor_limit()
    top = max(COUNTS)
    print(f"\nlive events: {', '.join(map(str, COUNTS))} subscribers of one project in {PROCESSES} "
          f"client processes, {MOVES} card moves each")
    accounts = register_accounts(port, top + 1)
    (editor, token), readers = accounts[0], accounts[1:]
    db = pymongo.MongoClient(uri)[DB_NAME]
    project = ObjectId()
    db.projects.insert_one({"_id": project, "team_id": ObjectId("0" * 24), "name": "live", "description": "",
                            "visibility": "private", "is_public": False, "is_archived": False,
                            "created_by": editor, "created_at": NOW, "updated_at": NOW})
    db.project_members.insert_many([{"project_id": project, "user_id": uid, "role_flags": 8 if uid == editor else 1,
                                     "added_at": NOW} for uid, _ in accounts])
    columns = [ObjectId(), ObjectId()]
    db.board_columns.insert_many([{"_id": c, "project_id": project, "title": f"c{i}", "position": i,
                                   "created_at": NOW, "updated_at": NOW} for i, c in enumerate(columns)])
    card = db.cards.insert_one({"column_id": columns[0], "project_id": project, "title": "Moved about",
                                "description": "A card of an ordinary size, moved between two columns.",
                                "priority": "Medium", "color": "neutral", "assignees": ["ann@example.com"],
                                "subtasks": [], "position": 0, "created_by": editor, "created_at": NOW,
                                "updated_at": NOW}).inserted_id
    mover = Mover(port, token, str(card), [str(c) for c in columns])
    for _ in range(50):  # warm: connections to the store, the allocator
        mover.move()

    _, (lanes0, rest0) = moves(mover, None, MOVES, pid)
    alone = lanes0 + rest0
    print(f"  no subscriber: server CPU {alone:.3f} ms per move")
    subscribers = Subscribers(port)
    try:
        opened = 0
        for count in COUNTS:
            paths = [f"/ws/events?token={tok}" for _, tok in readers[opened:count]]
            subscribers.open(paths, str(project))
            opened = count
            subscribers.expected = count
            latencies, (lanes, rest) = moves(mover, subscribers, MOVES, pid)
            print(f"  {count:5} subscribers: answer to last event p50 {statistics.median(latencies):6.2f} ms  "
                  f"p99 {percentile(latencies, 99):6.2f} ms  (max {max(latencies):6.2f} ms)")
            print(f"        server CPU per move {lanes + rest:.3f} ms: {lanes:.3f} on the delivery threads, "
                  f"{rest:.3f} on the others ({(lanes + rest - alone) / count * 1000:.2f} us per subscriber "
                  f"more than without)")
        subscribers.close()
    finally:
        subscribers.stop()
    seam = seam_cost()
    if seam:
        print(f"  a request's own thread on its events: {seam['seam_us']:.2f} us, "
              f"{seam['seam_us'] / (alone * 1000) * 100:.2f}% of a move's {alone * 1000:.0f} us of server CPU "
              f"(out/release/live_seam)")
