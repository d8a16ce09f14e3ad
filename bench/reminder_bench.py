"""One due-date reminder pass as the cards of others grow: 0, 10,000 and 100,000
other cards (due in a month or more, as bench/growth_bench.py makes them) beside 20
cards of two assignees due within the pass's windows.

For each size, out/release/reminder_pass runs a pass by the range of due_date (what
every pass did before the cards carried day keys, and what a pass still does until
the keys are filled in), the fill of the keys at start-up (the first one, after an
upgrade, when no other card has its key; then the next start's, with nothing to
change) and a pass by the day keys; the table gives their times in ms. A pass that
ran out of its 30 seconds reminded nobody: the "made" columns show how many
reminders each pass made (40 when it found every card).

  .venv/bin/python bench/reminder_bench.py [--backends postgresql,sqlite]
      [--sizes 0,10000,100000] [--first-fill-max 10000] [--store-bin ...] [--pass-bin ...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

import pymongo
from bson import ObjectId

import growth_bench
import processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DB_NAME = "reminders"


def own_cards(db, at):
    """Two users and 20 cards of theirs, ten due in a day and ten in three days."""
    emails = ["ann@reminder.example", "bob@reminder.example"]
    db.users.insert_many([{"name": e, "email": e, "password_hash": "", "created_at": at, "updated_at": at}
                          for e in emails])
    cards = []
    for i in range(20):
        due = at + timedelta(days=1 if i < 10 else 3, minutes=i % 10 - 5)
        cards.append(growth_bench.card_doc(ObjectId(), ObjectId(), ObjectId(), i, at) | {
            "due_date": due, "assignees": emails})
    db.cards.insert_many(cards)


def grow(db, have, want, at, keyed):
    batch = []
    for i in range(have, want):
        doc = growth_bench.card_doc(ObjectId(), ObjectId(), ObjectId(), i % 50, at)
        if keyed:  # as the server writes it
            doc["due_day"] = (doc["due_date"] - datetime(1970, 1, 1, tzinfo=timezone.utc)).days
        batch.append(doc)
        if len(batch) == 5000:
            db.cards.insert_many(batch, ordered=False)
            batch = []
    if batch:
        db.cards.insert_many(batch, ordered=False)


def run_backend(backend, sizes, store_bin, pass_bin, first_fill_max):
    tmp = tempfile.mkdtemp(prefix=f"vokt-reminder-{backend}-")
    os.chmod(tmp, 0o711)  # the store's PostgreSQL runs as its own user
    proc, uri = processes.start_store(tmp, "reminder", backend=backend, binary=store_bin,
                                      log=os.path.join(tmp, "store.log"))
    rows = []
    try:
        client = pymongo.MongoClient(uri)
        db = client[DB_NAME]
        at = datetime.now(timezone.utc).replace(microsecond=0)
        own_cards(db, at)
        have = 0
        for size in sizes:
            # The other cards as an earlier version stored them, without their keys;
            # beyond --first-fill-max as this one does (the store writes each card a
            # key is given on its own, which takes minutes at 100,000).
            unkeyed = size <= first_fill_max
            grow(db, have, size, at, keyed=not unkeyed)
            have = size
            if unkeyed:
                db.cards.update_many({"due_day": {"$exists": True}}, {"$unset": {"due_day": ""}})
            done = subprocess.run([pass_bin, uri, DB_NAME, str(int(at.timestamp()))], capture_output=True,
                                  text=True, timeout=900)
            if done.returncode != 0:
                sys.exit(f"reminder: reminder_pass failed: {done.stderr}")
            got = dict(kv.split("=") for kv in done.stdout.split())
            got["first_fill"] = unkeyed
            rows.append((size, got))
            print(f"reminder: {backend:10} {size:>7} others  " + "  ".join(f"{k} {v}" for k, v in got.items()),
                  flush=True)
        client.close()
    finally:
        processes.stop(proc, 60)
        shutil.rmtree(tmp, ignore_errors=True)
    return rows


def table(backend, rows):
    print()
    print(f"one reminder pass on {backend}, ms (reminders made), by the other cards")
    print(f"{'others':>8} {'by range':>16} {'first fill':>12} {'next fill':>11} {'by day':>14}")
    for size, got in rows:
        fill = f"{float(got['fill_ms']):.0f}" if got["first_fill"] else "-"
        print(f"{size:>8} {float(got['range_ms']):>10.0f} ({got['range_made']:>2}) {fill:>12} "
              f"{float(got['refill_ms']):>11.0f} {float(got['day_ms']):>8.0f} ({got['day_made']:>2})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backends", default="postgresql,sqlite")
    ap.add_argument("--sizes", default="0,10000,100000")
    ap.add_argument("--store-bin", default=os.path.join(ROOT, ".tools/bin/vokt-store"))
    ap.add_argument("--pass-bin", default=os.path.join(ROOT, "out/release/reminder_pass"))
    ap.add_argument("--first-fill-max", type=int, default=10000,
                    help="the largest size whose other cards lack their keys (the first fill's figure)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    for backend in args.backends.split(","):
        table(backend, run_backend(backend, sizes, args.store_bin, args.pass_bin, args.first_fill_max))


if __name__ == "__main__":
    t0 = time.monotonic()
    main()
    print(f"\nreminder: {time.monotonic() - t0:.0f} s in all")
