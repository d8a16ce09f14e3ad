"""Copies a VOKT database from one store to another: the embedded store on SQLite or
PostgreSQL, or MongoDB, in any direction. Every document is copied as its stored
bytes (ids, number widths and key order unchanged). The indexes are made on the
target first, each as the source has it, so that they grow with the copy: made over
a large collection at the server's next start they could outlast its start-up.

  .venv/bin/python scripts/copy_store.py FROM_URI TO_URI [--db NAME] [--to-db NAME]

Both stores must be running (an embedded one can be started on a port of its own,
see the README). The copy refuses a target database that already holds documents,
so that two databases are never mixed; stop the server while copying.
"""
import argparse
import sys

import pymongo
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

BATCH = 1000
RAW = CodecOptions(document_class=RawBSONDocument)


def copy(source, target):
    """Copies every collection of the source database into the empty target
    database; gives {collection: documents copied}."""
    names = sorted(source.list_collection_names())
    busy = [n for n in target.list_collection_names() if target[n].estimated_document_count()]
    if busy:
        raise SystemExit(f"copy_store: the target database {target.name} already holds documents "
                         f"({', '.join(sorted(busy))}); copy into an empty one")
    copied = {}
    for name in names:
        src = source.get_collection(name, codec_options=RAW)
        dst = target.get_collection(name, codec_options=RAW)
        for ix in source[name].list_indexes():
            if ix["name"] != "_id_":
                dst.create_index(list(ix["key"].items()), name=ix["name"], unique=bool(ix.get("unique")))
        n = 0
        batch = []
        # In the source's own order, so that records keep their order of insertion.
        for doc in src.find({}, batch_size=BATCH):
            batch.append(doc)
            if len(batch) == BATCH:
                dst.insert_many(batch, ordered=True)
                n += len(batch)
                batch = []
        if batch:
            dst.insert_many(batch, ordered=True)
            n += len(batch)
        copied[name] = n
    return copied


def main():
    ap = argparse.ArgumentParser(description="Copies a VOKT database between stores.")
    ap.add_argument("source", help="connection string of the store to copy from")
    ap.add_argument("target", help="connection string of the store to copy to")
    ap.add_argument("--db", default="vokt", help="database to copy (default vokt, the server's MONGO_DB_NAME)")
    ap.add_argument("--to-db", help="database name on the target (default: the same)")
    args = ap.parse_args()
    with pymongo.MongoClient(args.source) as src, pymongo.MongoClient(args.target) as dst:
        copied = copy(src[args.db], dst[args.to_db or args.db])
    for name, n in copied.items():
        print(f"copy_store: {name}: {n} documents")
    print(f"copy_store: {sum(copied.values())} documents in {len(copied)} collections copied")


if __name__ == "__main__":
    sys.exit(main())
