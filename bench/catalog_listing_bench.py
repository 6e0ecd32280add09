"""Point UPDATE beside an unrelated full-text index: what one UPDATE of a small indexed table costs
while another table's index holds 0, 10,000 or 100,000 rows.

Table t (200 rows, a full-text index on its body) takes the UPDATEs: each sets a member the index
does not read, of one row named by its key. Table o holds the unrelated rows, each with words of
its own in an indexed body, so that its index has a posting list per row or more. Two series:
- "memo answers": UPDATE after UPDATE; the calling thread's memo of catalog records answers;
- "after a foreign write": a put of an unrelated key before each UPDATE (untimed), as another
  thread or a `put` would, so that the memo cannot answer and the UPDATE lists its table's schema
  and full-text definitions again.
Each figure is the best of three rounds of the median time of one `sql` call over the round's
UPDATEs (the median, as other work on the machine stretches some calls).

    PYTHONPATH=build/python python3.12 bench/catalog_listing_bench.py [--updates 2000] [--sizes 0,10000,100000]

Not a test: run by hand.
"""

import argparse
import shutil
import statistics
import tempfile
import time

from quenlordb import PyDatabase

ROUNDS = 3


def load_unrelated(db, n, batch=1000):
    for start in range(0, n, batch):
        db.sql(";".join(
            "INSERT INTO o (id, body) VALUES ('o%07d', 'w%07da w%07db shared')" % (i, i, i)
            for i in range(start, min(n, start + batch))
        ))


def per_update_ms(db, updates, foreign):
    best = float("inf")
    for r in range(ROUNDS):
        times = []
        for i in range(updates):
            if foreign:
                db.put(b"elsewhere/%d" % i, b"x", 0, 2**64 - 1)
            stmt = "UPDATE t SET n = %d WHERE pk = 'k%03d'" % (r * updates + i, i % 200)
            t0 = time.perf_counter()
            db.sql(stmt)
            times.append(time.perf_counter() - t0)
        best = min(best, statistics.median(times) * 1000.0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updates", type=int, default=2000)
    parser.add_argument("--sizes", default="0,10000,100000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print("unrelated rows | memo answers (ms/UPDATE) | after a foreign write (ms/UPDATE)")
    for n in sizes:
        root = tempfile.mkdtemp(prefix="quenlor-catalog-bench-")
        try:
            db = PyDatabase.open(root)
            db.sql("CREATE TABLE t (id TEXT PRIMARY KEY, body TEXT, n INT)")
            db.sql("CREATE FULLTEXT INDEX tb ON t (body)")
            db.sql(";".join("INSERT INTO t (id, body, n) VALUES ('k%03d', 'alpha beta', 0)" % i for i in range(200)))
            db.sql("CREATE TABLE o (id TEXT PRIMARY KEY, body TEXT)")
            db.sql("CREATE FULLTEXT INDEX ob ON o (body)")
            load_unrelated(db, n)
            quiet = per_update_ms(db, args.updates, foreign=False)
            foreign = per_update_ms(db, args.updates, foreign=True)
            print("%14s | %24.4f | %33.4f" % ("{:,}".format(n), quiet, foreign), flush=True)
            del db
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
