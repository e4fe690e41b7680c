#!/usr/bin/env python3
"""scripts/capacity-chart.py run as capacity.sh runs it, on two small sweeps written here."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "capacity-chart.py")
SVG = "{http://www.w3.org/2000/svg}"


def run(cpus, cif=(), d1=()):
    """A sweep: (channels, cores, ref_cores, sustained) per run of each size."""
    rows = [{"resolution": size, "channels": n, "cores": c, "ref_cores": r, "sustained": s, "cpus": cpus}
            for size, runs in (("cif", cif), ("d1", d1)) for n, c, r, s in runs]
    return {"cpu_model": "Test CPU 9000", "machine_cpus": 8, "cpus": cpus, "cpu_list": ",".join(
        str(i) for i in range(cpus)), "seconds": 2, "rows": rows}


# One core: CIF sustained up to 2 (4 missed), D1 at 1. Two cores: CIF up to 4, 8 missed, no D1.
# Every sustained CIF run costs 0.1 core per channel, plain libavcodec 0.05.
ONE = run(1, cif=[(1, 0.1, 0.05, 1), (2, 0.2, 0.1, 1), (4, 0.9, 0.2, 0)], d1=[(1, 0.25, 0.2, 1)])
TWO = run(2, cif=[(1, 0.1, 0.05, 1), (2, 0.2, 0.1, 1), (4, 0.4, 0.2, 1), (8, 1.9, 0.4, 0)])


class CapacityChart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def sweeps(self, *sweeps):
        paths = []
        for sweep in sweeps:
            paths.append(self.path(f"sweep-{len(os.listdir(self.dir.name))}.json"))
            with open(paths[-1], "w", encoding="utf-8") as f:
                json.dump(sweep, f)
        return paths

    def chart(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)

    def test_table_rows(self):
        out = self.chart(*self.sweeps(TWO, ONE))
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertIn("Test CPU 9000 (8 CPUs; sweeps on CPUs 0 / 0,1)", lines[0])
        # Columns by CPU count whatever the order given; a missed count above a sustained one
        # does not count, a size a sweep did not run is "-".
        for row in ("| picture size | 1 core | 2 cores | channels per core | plain libavcodec per core |",
                    "| CIF 352x288 | 2 | 4 | 10.0 | 20.0 |",
                    "| D1 704x576 | 1 | - | 4.0 | 5.0 |"):
            self.assertIn(row, lines)
        self.assertIn("- 16 × CIF 352x288: 16 ÷ 10.0 ≈ 1.60 cores, so 2 cores with a quarter spare", lines)

    def test_readme_section_replaced(self):
        readme = self.path("README.md")
        cases = [
            ("before\n<!-- capacity:begin -->\nold table\n<!-- capacity:end -->\nafter\n", 0),
            ("before\nno markers\n", 1),
            ("<!-- capacity:end -->\n<!-- capacity:begin -->\n", 1),
        ]
        for text, code in cases:
            with self.subTest(text=text):
                with open(readme, "w", encoding="utf-8") as f:
                    f.write(text)
                out = self.chart(f"--readme={readme}", *self.sweeps(ONE))
                self.assertEqual(out.returncode, code, out.stderr)
                with open(readme, encoding="utf-8") as f:
                    updated = f.read()
                if code != 0:
                    self.assertEqual(updated, text)
                    continue
                self.assertTrue(updated.startswith("before\n<!-- capacity:begin -->\nMeasured on Test CPU 9000"))
                self.assertTrue(updated.endswith("\n<!-- capacity:end -->\nafter\n"))
                self.assertNotIn("old table", updated)

    def test_chart_draws_the_widest_sweep(self):
        svg = self.path("chart.svg")
        out = self.chart(f"--svg={svg}", *self.sweeps(ONE, TWO))
        self.assertEqual(out.returncode, 0, out.stderr)
        root = ET.parse(svg).getroot()
        lines = root.findall(f"{SVG}polyline")
        # The two-core sweep has CIF only: the library's line and the dashed reference.
        self.assertEqual(len(lines), 2)
        self.assertEqual(sorted("stroke-dasharray" in p.attrib for p in lines), [False, True])
        self.assertEqual([len(p.get("points").split()) for p in lines], [4, 4])
        points = [c for c in root.findall(f"{SVG}circle") if c.get("stroke") == lines[0].get("stroke")]
        self.assertEqual([c.get("fill") == "#ffffff" for c in points], [False, False, False, True])
        text = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        self.assertIn("2 cores of 8 (Test CPU 9000)", text)

    def test_bad_sweeps_refused(self):
        broken = dict(ONE, rows=[{k: v for k, v in ONE["rows"][0].items() if k != "ref_cores"}])
        unmeasured = dict(ONE, rows=[dict(ONE["rows"][0], cores=None)])
        cases = [(self.sweeps(broken), "lacks ref_cores"), ([self.path("none.json")], "none.json"),
                 (self.sweeps(unmeasured), "no number for cores"),
                 (self.sweeps(dict(ONE, rows=None)), "no 'rows' list")]
        for paths, message in cases:
            with self.subTest(message=message):
                out = self.chart(f"--svg={self.path('x.svg')}", *paths)
                self.assertEqual(out.returncode, 1)
                self.assertIn(message, out.stderr)
                self.assertFalse(os.path.exists(self.path("x.svg")))


if __name__ == "__main__":
    unittest.main()
