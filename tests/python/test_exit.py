"""What a normal interpreter exit keeps: a child process writes from its main thread while something
else still holds the database (a daemon thread, idle or calling it; a reference cycle; a traceback
kept in a variable), then leaves with sys.exit(0) or an uncaught exception at varying points around
memtable flushes. Every write a call acknowledged before the exit must be found at the next open."""

import os
import random
import subprocess
import sys
import textwrap
import unittest

from quenlordb import PyDatabase
from support import TempDirTestCase

# The child: writes `rows` rows of about 1 KiB, by scripts of `per_script` INSERTs and single puts
# in turn, printing the count acknowledged so far after each call; then exits as told.
CHILD = textwrap.dedent("""
    import sys, threading, time
    from quenlordb import PyDatabase
    path, rows, per_script, holder, ending = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    db = PyDatabase.open(path, 1)
    db.sql("CREATE TABLE t (id TEXT PRIMARY KEY)")

    def idle(db):
        while True:
            time.sleep(0.01)

    def busy(db):
        while True:
            db.get(b"__nothing")
            db.sql("SELECT count(*) FROM t WHERE pk = 'r0'")

    if holder in ("idle", "busy"):
        threading.Thread(target=idle if holder == "idle" else busy, args=(db,), daemon=True).start()
    elif holder == "cycle":
        cycle = [db]
        cycle.append(cycle)
        del cycle
    elif holder == "traceback":
        def fail(db):
            raise ValueError("kept")
        try:
            fail(db)
        except ValueError as e:
            kept = e  # its traceback holds fail's frame, which holds the database

    pad = "x" * 1000
    done = 0
    while done < rows:
        if done % (3 * per_script) < per_script:
            db.put(b"p%d" % done, b"%d" % done, 0, 10)
            done += 1
        else:
            n = min(per_script, rows - done)
            db.sql(";".join("INSERT INTO t (pk, doc) VALUES ('r%d', '{\\"n\\": %d, \\"pad\\": \\"%s\\"}')"
                            % (done + i, done + i, pad) for i in range(n)))
            done += n
        print(done, flush=True)
    del db  # the holder's reference stays
    if ending == "raise":
        raise SystemError("uncaught on purpose")
    sys.exit(0)
""")


class ExitTest(TempDirTestCase):
    def run_child(self, path, rows, per_script, holder, ending):
        done = subprocess.run([sys.executable, "-c", CHILD, path, str(rows), str(per_script), holder, ending],
                              capture_output=True, text=True, env=os.environ, timeout=120)
        self.assertEqual(done.returncode, 1 if ending == "raise" else 0, done.stderr)
        if ending == "raise":
            self.assertIn("uncaught on purpose", done.stderr)
        else:
            self.assertEqual(done.stderr, "")
        acknowledged = int(done.stdout.split()[-1])
        self.assertEqual(acknowledged, rows)
        return acknowledged

    def assert_all_found(self, path, rows, per_script):
        db = PyDatabase.open(path, 1)
        found = {r["pk"] for r in db.sql("SELECT pk FROM t")}
        missing = [key for key in written_keys(rows, per_script)
                   if (key[0] == "r" and key not in found) or (key[0] == "p" and db.get(key.encode()) is None)]
        self.assertEqual(missing[:10], [], "%d of %d acknowledged rows lost" % (len(missing), rows))

    def test_every_acknowledged_write_survives_a_normal_exit(self):
        rng = random.Random(46)
        # One shard with the default 4 MiB memtable flushes about every 3,800 rows of 1 KiB: the row
        # counts put the exit before, right after and between flushes.
        cases = [("idle", "exit"), ("busy", "exit"), ("idle", "raise"), ("cycle", "exit"), ("traceback", "exit"),
                 ("busy", "raise")] * 2
        for i, (holder, ending) in enumerate(cases):
            rows = rng.randrange(200, 8000)
            per_script = rng.choice([1, 20, 100])
            path = self.path("db%d" % i)
            with self.subTest(holder=holder, ending=ending, rows=rows, per_script=per_script):
                acknowledged = self.run_child(path, rows, per_script, holder, ending)
                self.assert_all_found(path, acknowledged, per_script)


def written_keys(rows, per_script):
    """The keys the child writes, in order: as its loop does, single puts "p{i}" and INSERTed rows
    "r{i}" in turns."""
    keys = []
    while len(keys) < rows:
        done = len(keys)
        if done % (3 * per_script) < per_script:
            keys.append("p%d" % done)
        else:
            keys.extend("r%d" % (done + i) for i in range(min(per_script, rows - done)))
    return keys


if __name__ == "__main__":
    unittest.main()
