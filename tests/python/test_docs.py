"""The examples of README.md and docs/*.md run, and show what they print.

A ```python block is a whole program: it runs in a fresh temporary directory with the module
importable. A ```sql block is a script given to `db.sql()` on the database of its `##` section (a
fresh database and working directory per section, so a section's later blocks see what its earlier
ones made). A ```text block right after either (only blank lines between) is what it must show: the
program's standard output, or the script's result as `render` writes it, or `error: ` and the text of
the error the script must fail with. `...` in a text block stands for any run of characters within a
line. Blocks in any other language are not run, nor a text block right after one of them."""

import gc
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import quenlordb
from quenlordb import PyDatabase

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_TIMEOUT_S = 60


def documents():
    """The documents whose examples run, as paths relative to the repository."""
    names = ["README.md"]
    docs = os.path.join(ROOT, "docs")
    if os.path.isdir(docs):
        names += sorted(os.path.join("docs", name) for name in os.listdir(docs) if name.endswith(".md"))
    return names


def program_env():
    """The environment of an example program: this one's, with the module this test imported first on
    the path, by absolute name (the program runs in another directory)."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(quenlordb.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    return env


class Block:
    def __init__(self, lang, text, line, section):
        self.lang = lang          # the fence's language word, "" when none
        self.text = text
        self.line = line          # 1-based line of the opening fence
        self.section = section    # index of the `##` section the block is in
        self.shown = None         # the ```text block that follows, if any
        self.paired = False       # a text block that is the `shown` of the block before it


def read_blocks(text):
    """The fenced blocks of a Markdown text, each python or sql block paired with the text block that
    follows it. A text block after a block that is not run is left out; one that a python or sql
    block's output cannot be (prose between them, or a second text block) is kept, and fails. A
    fence left open is an error: it would hide every example after it."""
    blocks = []
    section = 0
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            fence = re.match(r"`{3,}", line).group(0)
            lang = line[len(fence):].strip()
            start = i
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise ValueError(f"line {start + 1}: the fenced block is never closed")
            blocks.append((Block(lang, "\n".join(body), start + 1, section), i + 1))
        elif line.startswith("## "):
            section += 1
        i += 1
    kept = []
    for index, (block, _) in enumerate(blocks):
        if block.lang == "text":
            before, before_end = blocks[index - 1] if index > 0 else (None, 0)
            ran = before is not None and before.lang in ("python", "sql")
            if ran and before.shown is None and not any(l.strip() for l in lines[before_end:block.line - 1]):
                before.shown = block
                block.paired = True
                continue
            if not (ran or (before is not None and before.paired)):
                continue  # the output of an example that is not run
        kept.append(block)
    return kept


def render(result):
    """A script's result as the documents show it: a list of rows one `repr()` per line (`[]` when it
    has none), a dict (a write's count, commit timestamp and message) as its `repr()`, and a string
    (the text of EXPLAIN) as it is."""
    if isinstance(result, list):
        return "\n".join(repr(row) for row in result) if result else "[]"
    if isinstance(result, str):
        return result
    return repr(result)


def matches(shown, got):
    """Whether the output equals the shown text, where `...` matches any run of characters in a line."""
    pattern = "\n".join("[^\n]*".join(re.escape(part) for part in line.split("...")) for line in shown.split("\n"))
    return re.fullmatch(pattern, got) is not None


class DocExamplesTest(unittest.TestCase):
    def run_python(self, where, block):
        with tempfile.TemporaryDirectory(prefix="quenlordb-doc-") as cwd:
            program = os.path.join(cwd, "example.py")
            with open(program, "w", encoding="utf-8") as f:
                f.write(block.text + "\n")
            done = subprocess.run([sys.executable, program], cwd=cwd, env=program_env(), capture_output=True,
                                  text=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(done.returncode, 0, f"{where}: the program failed:\n{done.stderr}")
        if block.shown is not None:
            got = done.stdout.rstrip("\n")
            self.assertTrue(matches(block.shown.text, got),
                            f"{where}: the program printed\n{got}\nwhere the text block shows\n{block.shown.text}")

    def run_sql(self, where, db, block):
        shown = block.shown.text if block.shown is not None else None
        try:
            result = db.sql(block.text)
        except RuntimeError as error:
            got = f"error: {error}"
            if shown is None or not shown.startswith("error: "):
                self.fail(f"{where}: the script failed: {error}")
        else:
            got = render(result)
            if shown is not None and shown.startswith("error: "):
                self.fail(f"{where}: the script succeeded, giving\n{got}\nwhere it should fail with\n{shown}")
        if shown is not None:
            self.assertTrue(matches(shown, got), f"{where}: the script gave\n{got}\nwhere the text block shows\n{shown}")

    def test_examples_show_what_they_print(self):
        ran = 0
        for name in documents():
            with open(os.path.join(ROOT, name), encoding="utf-8") as f:
                blocks = read_blocks(f.read())
            section, db, cwd = None, None, None
            old_cwd = os.getcwd()
            try:
                for block in blocks:
                    where = f"{name}:{block.line}"
                    with self.subTest(example=where):
                        if block.lang == "text":
                            self.fail(f"{where}: a text block that is not right after its python or sql block")
                        elif block.lang == "python":
                            self.run_python(where, block)
                            ran += 1
                        elif block.lang == "sql":
                            if block.section != section:
                                db = None
                                gc.collect()
                                os.chdir(old_cwd)
                                if cwd is not None:
                                    shutil.rmtree(cwd, ignore_errors=True)
                                cwd = tempfile.mkdtemp(prefix="quenlordb-doc-")
                                os.chdir(cwd)
                                db = PyDatabase.open(os.path.join(cwd, "db"))
                                section = block.section
                            self.run_sql(where, db, block)
                            ran += 1
            finally:
                db = None
                gc.collect()
                os.chdir(old_cwd)
                if cwd is not None:
                    shutil.rmtree(cwd, ignore_errors=True)
        self.assertGreater(ran, 0)


class ReadBlocksTest(unittest.TestCase):
    def test_pairs_sections_and_lines(self):
        text = "\n".join([
            "# t", "```sql", "SELECT 1", "```", "", "```text", "[1]", "```",        # lines 2 and 6
            "```text", "again", "```",                                             # a second text: 9
            "## s", "```python", "print(1)", "```", "prose", "```text", "1", "```",  # text after prose: 17
            "```sh", "make", "```", "```text", "built", "```"])                   # output of a shell
        blocks = read_blocks(text)
        self.assertEqual([(b.lang, b.line, b.section) for b in blocks],
                         [("sql", 2, 0), ("text", 9, 0), ("python", 13, 1), ("text", 17, 1), ("sh", 20, 1)])
        self.assertEqual(blocks[0].shown.text, "[1]")
        self.assertIsNone(blocks[2].shown)

    def test_an_unclosed_fence_is_an_error(self):
        with self.assertRaisesRegex(ValueError, "line 1"):
            read_blocks("```sql\nSELECT 1\n")

    def test_dots_match_within_a_line_only(self):
        self.assertTrue(matches("{'rows': 1, 'commit_ts': ..., 'message': 'INSERT 1'}",
                                "{'rows': 1, 'commit_ts': 17, 'message': 'INSERT 1'}"))
        self.assertFalse(matches("a...", "ab\nc"))
        self.assertFalse(matches("[1]", "[2]"))


if __name__ == "__main__":
    unittest.main()
