"""What keeping every version costs: reads of data that was rewritten many times, and the disk a
full-text index keeps as rows pass through a table.

1. Updates. A typed table of 200 rows, `users (pk TEXT PRIMARY KEY, name TEXT, status TEXT)`, then
   N UPDATEs (default 200,000), one `sql` call each, of one row's status, going round the rows. At
   each checkpoint (none, N/10 and N updates) the benchmark times
     scan   SELECT count(*) FROM users WHERE status = 'away'     (reads all 200 rows)
     point  SELECT status FROM users WHERE pk = 'u0042'          (2,000 calls, keys in turn)
   and the directory's size once closed.

2. A full-text window. `events (pk TEXT PRIMARY KEY, body TEXT)` with a full-text index over body;
   every body holds the word "event" and three words of a 200-word vocabulary. 1,000 rows are
   inserted one per call, then each call inserts one row and deletes the oldest (one `sql` call
   of two statements), so 1,000 rows stay live while W rows (default 20,000) pass through. At
   each checkpoint it times
     match  SELECT pk FROM events WHERE MATCH(body, 'event')      (1,000 rows every time)
   and the cost of a call of the window, and measures the directory closed. At the end the same
   1,000 live rows are loaded fresh, in one call, into a new database, and sqlite3 (the standard
   library's) holds the same rows in `events (pk TEXT PRIMARY KEY, body TEXT)` beside an FTS5
   table of the bodies: once after the same window (one transaction per call, synchronous=OFF,
   which changes no size) and once loaded fresh.

Times are the best of 5 runs (a point read: of 2,000 calls, divided by 2,000); sizes in MiB.

    PYTHONPATH=build/python "$(cat build/python_executable)" bench/history_bench.py [--quick]
        [--updates N] [--window W] [--dir DIR]

--quick runs N = 20,000 and W = 2,000. --dir makes the databases in DIR, a new directory, and
leaves them there (default: a temporary directory, removed at the end); the full run leaves about
900 MiB. Not a test: run by hand.
"""

import argparse
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

from quenlordb import PyDatabase

REPEATS = 5
ROWS = 200
LIVE = 1000
POINT_CALLS = 2000
MIB = 1024 * 1024


def dir_mib(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files) / MIB


def best_ms(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def run_calls(path, statement, done, checkpoint):
    """Opens the database at path, runs statement(i) for i from done to checkpoint, one sql call
    each, and closes it, so that its files hold everything: the time per call in ms (None when no
    call ran)."""
    db = PyDatabase.open(path)
    start = time.perf_counter()
    for i in range(done, checkpoint):
        db.sql(statement(i))
    elapsed = time.perf_counter() - start
    del db
    return elapsed * 1e3 / (checkpoint - done) if checkpoint > done else None


def updates(root, n):
    path = os.path.join(root, "updates")
    db = PyDatabase.open(path)
    db.sql("CREATE TABLE users (pk TEXT PRIMARY KEY, name TEXT, status TEXT)")
    db.sql("BEGIN;" + "".join("INSERT INTO users (pk, name, status) VALUES ('u%04d', 'user %d', 'new');" % (i, i)
                              for i in range(ROWS)) + "COMMIT")
    del db
    statuses = ["active", "away", "busy", "offline"]

    def update(i):
        return "UPDATE users SET status = '%s' WHERE pk = 'u%04d'" % (statuses[(i // ROWS) % 4], i % ROWS)
    rows, done, update_ms = [], 0, None
    for checkpoint in (0, n // 10, n):
        call_ms = run_calls(path, update, done, checkpoint)
        if call_ms is not None:
            update_ms = call_ms
        done = checkpoint
        db = PyDatabase.open(path)
        size = dir_mib(path)
        scan_ms = best_ms(lambda: db.sql("SELECT count(*) FROM users WHERE status = 'away'"))
        queries = ["SELECT status FROM users WHERE pk = 'u%04d'" % (i % ROWS) for i in range(POINT_CALLS)]
        for q in queries[:ROWS]:
            assert len(db.sql(q)) == 1

        def point_reads():
            for q in queries:
                db.sql(q)
        point_ms = best_ms(point_reads) / POINT_CALLS
        rows.append((checkpoint, scan_ms, point_ms, update_ms, size))
        del db
    return rows


def vocabulary(rng, count=200):
    letters = "bcdfghjklmnprstvz"
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(letters) + rng.choice("aeiou") for _ in range(3)))
    return sorted(words)


class Events:
    """The rows of the window: row i is ('e%06d' % i, "event ..."), the same on every run."""

    def __init__(self, count, seed=47):
        rng = random.Random(seed)
        words = vocabulary(rng)
        self.bodies = ["event %s" % " ".join(rng.choice(words) for _ in range(3)) for _ in range(count)]

    @staticmethod
    def key(i):
        return "e%06d" % i

    def insert(self, i):
        return "INSERT INTO events (pk, body) VALUES ('%s', '%s');" % (self.key(i), self.bodies[i])


DDL = ("CREATE TABLE events (pk TEXT PRIMARY KEY, body TEXT)", "CREATE FULLTEXT INDEX events_body ON events (body)")
MATCH = "SELECT pk FROM events WHERE MATCH(body, 'event')"


def window(root, w):
    events = Events(LIVE + w)
    path = os.path.join(root, "window")
    db = PyDatabase.open(path)
    for statement in DDL:
        db.sql(statement)
    for i in range(LIVE):
        db.sql(events.insert(i))
    del db

    def pass_one(i):
        return events.insert(i) + "DELETE FROM events WHERE pk = '%s'" % events.key(i - LIVE)
    rows, passed, call_ms = [], LIVE, None
    for checkpoint in (LIVE, LIVE + w // 10, LIVE + w):
        ms = run_calls(path, pass_one, passed, checkpoint)
        if ms is not None:
            call_ms = ms
        passed = checkpoint
        db = PyDatabase.open(path)
        size = dir_mib(path)
        live = [r["pk"] for r in db.sql(MATCH)]
        assert live == [events.key(i) for i in range(passed - LIVE, passed)], "MATCH found %d rows" % len(live)
        rows.append((passed, best_ms(lambda: db.sql(MATCH)), call_ms, size))
        del db

    # The same live rows loaded fresh, all in one call.
    fresh_path = os.path.join(root, "fresh")
    db = PyDatabase.open(fresh_path)
    for statement in DDL:
        db.sql(statement)
    db.sql("".join(events.insert(i) for i in range(passed - LIVE, passed)))
    db = None
    db = PyDatabase.open(fresh_path)
    assert len(db.sql(MATCH)) == LIVE
    fresh = (best_ms(lambda: db.sql(MATCH)), dir_mib(fresh_path))
    del db
    return rows, fresh, sqlite_sizes(root, events, passed)


def sqlite_sizes(root, events, passed):
    """sqlite3's file after the same window and after a fresh load of the live rows (MiB), and its
    MATCH time (ms) on the first."""
    def open_fresh(name):
        conn = sqlite3.connect(os.path.join(root, name), isolation_level=None)
        conn.execute("PRAGMA synchronous=OFF")
        conn.execute("CREATE TABLE events (pk TEXT PRIMARY KEY, body TEXT)")
        conn.execute("CREATE VIRTUAL TABLE events_fts USING fts5(body)")
        return conn

    def insert(conn, i):
        rowid = conn.execute("INSERT INTO events VALUES (?, ?)", (events.key(i), events.bodies[i])).lastrowid
        conn.execute("INSERT INTO events_fts (rowid, body) VALUES (?, ?)", (rowid, events.bodies[i]))

    conn = open_fresh("window.sqlite")
    for i in range(passed):
        conn.execute("BEGIN")
        insert(conn, i)
        if i >= LIVE:
            (rowid,) = conn.execute("SELECT rowid FROM events WHERE pk = ?", (events.key(i - LIVE),)).fetchone()
            conn.execute("DELETE FROM events WHERE rowid = ?", (rowid,))
            conn.execute("DELETE FROM events_fts WHERE rowid = ?", (rowid,))
        conn.execute("COMMIT")
    query = "SELECT e.pk FROM events_fts f JOIN events e ON e.rowid = f.rowid WHERE events_fts MATCH 'event'"
    assert len(conn.execute(query).fetchall()) == LIVE
    match_ms = best_ms(lambda: conn.execute(query).fetchall())
    conn.close()
    conn = open_fresh("fresh.sqlite")
    conn.execute("BEGIN")
    for i in range(passed - LIVE, passed):
        insert(conn, i)
    conn.execute("COMMIT")
    conn.close()
    return (os.path.getsize(os.path.join(root, "window.sqlite")) / MIB,
            os.path.getsize(os.path.join(root, "fresh.sqlite")) / MIB, match_ms)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="20,000 updates and a window of 2,000")
    parser.add_argument("--updates", type=int, default=None)
    parser.add_argument("--window", type=int, default=None)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    n = args.updates if args.updates is not None else (20_000 if args.quick else 200_000)
    w = args.window if args.window is not None else (2_000 if args.quick else 20_000)

    if args.dir:
        os.makedirs(args.dir)
        root = args.dir
    else:
        root = tempfile.mkdtemp(prefix="history-bench-")
    try:
        print("%d rows updated %s times, one UPDATE per call" % (ROWS, f"{n:,}"))
        print("| updates | scan (ms) | point read (ms) | UPDATE call (ms) | directory (MiB) |")
        print("|---|---|---|---|---|")
        for done, scan, point, upd, size in updates(root, n):
            print("| %s | %.3f | %.4f | %s | %.1f |" % (
                f"{done:,}", scan, point, "—" if upd is None else "%.3f" % upd, size))
        sys.stdout.flush()

        rows, fresh, lite = window(root, w)
        print("\n%s live rows under a full-text index, one INSERT and one DELETE of the oldest per call"
              % f"{LIVE:,}")
        print("| rows passed through | MATCH (ms) | INSERT+DELETE call (ms) | directory (MiB) |")
        print("|---|---|---|---|")
        for passed, match, call, size in rows:
            print("| %s | %.2f | %s | %.1f |" % (f"{passed:,}", match, "—" if call is None else "%.2f" % call, size))
        print("the same %s live rows loaded fresh in one call: MATCH %.2f ms, directory %.1f MiB" % (
            f"{LIVE:,}", fresh[0], fresh[1]))
        print("sqlite3 with FTS5: %.1f MiB after the same window, %.1f MiB loaded fresh; MATCH %.2f ms" % lite)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
