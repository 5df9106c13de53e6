#!/usr/bin/python3
"""scripts/timeline on recorded event logs: a readable PNG from good ones; from bad ones a clear error, no
picture, and an earlier picture left as it was.

fixtures/fishing.jsonl is a demo run (one catch, one bite missed); fixtures/combat.jsonl the first 13 s of
one, edited so that warning 2 goes unanswered (its click and counter removed, the game's miss added) and the
burst at 11.4 s draws a false dodge: the red marks get drawn too."""

import os
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
TIMELINE = os.environ.get("TIMELINE", os.path.join(HERE, "..", "..", "scripts", "timeline"))
FIXTURES = os.path.join(HERE, "fixtures")


def run(*args):
    return subprocess.run([TIMELINE, *args], capture_output=True, text=True, timeout=120)


class Timeline(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_recorded_runs_give_a_readable_png(self):
        for log, mode in [("fishing.jsonl", None), ("combat.jsonl", None), ("fishing.jsonl", "fishing"),
                          ("combat.jsonl", "combat")]:
            with self.subTest(log=log, mode=mode):
                out = os.path.join(self.dir, "timeline.png")
                r = run(os.path.join(FIXTURES, log), out, *(["--mode", mode] if mode else []))
                self.assertEqual(r.returncode, 0, r.stderr)
                with Image.open(out) as im:
                    self.assertEqual(im.format, "PNG")
                    im.load()  # decodes every row: a truncated file fails here
                    self.assertGreater(min(im.size), 100)
                os.unlink(out)

    def test_a_half_written_last_line_is_skipped(self):
        src = os.path.join(FIXTURES, "combat.jsonl")
        log = os.path.join(self.dir, "cut.jsonl")
        with open(src, encoding="utf-8") as f, open(log, "w", encoding="utf-8") as g:
            g.write(f.read() + '{"t":12.5,"ev":"dodg')
        out = os.path.join(self.dir, "cut.png")
        r = run(log, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("skipped 1 unreadable line", r.stderr)
        with Image.open(out) as im:
            self.assertEqual(im.format, "PNG")

    def test_bad_input_is_refused_and_an_earlier_picture_kept(self):
        cases = {
            "empty.jsonl": ("", "holds no game events"),
            "text.jsonl": ("casts: 3 bites: 2\n", "holds no game events"),
            "other.jsonl": ('{"t":1.0,"ev":"ready"}\n{"t":2.0,"ev":"exit"}\n', "neither fishing nor combat"),
            "binary.jsonl": (b"\x89PNG\r\n\x1a\n\xff\xfe", "not a text file"),
            "missing.jsonl": (None, "cannot read"),
            "odd.jsonl": ('{"t":1.0,"ev":"warning","id":1,"onset":1.0}\n'
                          '{"t":1.1,"ev":"dodge","id":1,"delay_ms":"fast"}\n', "cannot be drawn"),
        }
        out = os.path.join(self.dir, "timeline.png")
        for name, (content, message) in cases.items():
            with self.subTest(log=name):
                log = os.path.join(self.dir, name)
                if content is not None:
                    with open(log, "wb" if isinstance(content, bytes) else "w") as f:
                        f.write(content)
                with open(out, "wb") as f:
                    f.write(b"earlier picture")
                r = run(log, out)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("timeline: "), r.stderr)
                self.assertIn(message, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"earlier picture")
                self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith(".")), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
