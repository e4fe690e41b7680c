#!/usr/bin/env python3
"""Turns the live-wall sweeps of bench_live_channels (--json) into a chart and a table.

  scripts/capacity-chart.py [--svg=FILE] [--readme=FILE] [--table=FILE] [--caption=TEXT] JSON...

Each JSON file is one sweep (one CPU set). The chart (SVG) shows the cores used against the
channel count of the sweep on the most CPUs, one line per picture size, plain libavcodec's cores
for the same frames (ref_cores) dashed in the same colour; filled points were sustained, hollow
ones were not. The table (Markdown) gives per picture size the largest sustained count of every
sweep, the channels one core carries (the slope of cores against channels over the sustained
runs, for the library and for plain libavcodec) and the rule for sizing a machine of that CPU.
--readme replaces what lies between README.md's capacity markers with the table; --table writes
it to a file of its own. Python 3 standard library only.
"""

import argparse
import json
import math
import sys
from xml.sax.saxutils import escape

BEGIN_MARKER = "<!-- capacity:begin -->"
END_MARKER = "<!-- capacity:end -->"
SIZES = [
    ("cif", "CIF 352x288", "#1f77b4"),
    ("d1", "D1 704x576", "#2ca02c"),
    ("720p", "720p 1280x720", "#ff7f0e"),
    ("1080p", "1080p 1920x1080", "#d62728"),
]
REQUIRED_ROW_KEYS = ("resolution", "channels", "cores", "ref_cores", "sustained", "cpus")


class SweepError(Exception):
    pass


def load_sweep(path):
    try:
        with open(path, encoding="utf-8") as f:
            sweep = json.load(f)
    except (OSError, ValueError) as e:
        raise SweepError(f"{path}: {e}") from e
    if not isinstance(sweep, dict) or not isinstance(sweep.get("rows"), list):
        raise SweepError(f"{path}: no 'rows' list")
    for i, row in enumerate(sweep["rows"]):
        missing = [k for k in REQUIRED_ROW_KEYS if not isinstance(row, dict) or k not in row]
        if missing:
            raise SweepError(f"{path}: row {i} lacks {', '.join(missing)}")
        odd = [k for k in REQUIRED_ROW_KEYS[1:] if not isinstance(row[k], (int, float)) or isinstance(row[k], bool)]
        if odd:
            raise SweepError(f"{path}: row {i} has no number for {', '.join(odd)}")
    if not isinstance(sweep.get("cpus"), int) or sweep["cpus"] < 1:
        raise SweepError(f"{path}: no CPU count")
    sweep["path"] = path
    return sweep


def sizes_present(sweeps):
    names = {row["resolution"] for s in sweeps for row in s["rows"]}
    known = [s for s in SIZES if s[0] in names]
    others = sorted(names - {s[0] for s in SIZES})
    palette = ["#9467bd", "#8c564b", "#e377c2", "#7f7f7f"]
    return known + [(n, n, palette[i % len(palette)]) for i, n in enumerate(others)]


def per_core(rows, key):
    """Channels per core: 1 / the least-squares slope through 0 of cores against channels."""
    num = sum(r[key] * r["channels"] for r in rows)
    den = sum(r["channels"] ** 2 for r in rows)
    return den / num if num > 0 else None


def cores_label(n):
    return "1 core" if n == 1 else f"{n} cores"


def number(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def make_table(sweeps, caption):
    sweeps = sorted(sweeps, key=lambda s: s["cpus"])
    cpu = sweeps[-1].get("cpu_model") or "an unknown CPU"
    machine = sweeps[-1].get("machine_cpus")
    sets = " / ".join(s.get("cpu_list") or str(s["cpus"]) for s in sweeps)
    seconds = sorted({s.get("seconds") for s in sweeps if s.get("seconds")})
    lines = []
    head = f"Measured on {cpu}"
    head += f" ({machine} CPUs; sweeps on CPUs {sets})" if machine else f" (sweeps on CPUs {sets})"
    if seconds:
        head += f", {'/'.join(str(s) for s in seconds)} s of video per run"
    if caption:
        head += f", {caption}"
    lines.append(head + ":")
    lines.append("")
    header = "| picture size |" + "".join(f" {cores_label(s['cpus'])} |" for s in sweeps)
    header += " channels per core | plain libavcodec per core |"
    lines.append(header)
    lines.append("|---|" + "---:|" * (len(sweeps) + 2))
    rule_rows = []
    for name, label, _ in sizes_present(sweeps):
        row = f"| {label} |"
        for s in sweeps:
            runs = [r for r in s["rows"] if r["resolution"] == name]
            best = max((r["channels"] for r in runs if r["sustained"] == 1), default=0)
            row += f" {best if runs else '-'} |"
        sustained = [r for s in sweeps for r in s["rows"] if r["resolution"] == name and r["sustained"] == 1]
        mine, ref = per_core(sustained, "cores"), per_core(sustained, "ref_cores")
        row += f" {number(mine)} | {number(ref)} |"
        lines.append(row)
        if mine:
            rule_rows.append((label, mine))
    lines.append("")
    lines.append("The counts are the largest wall of each sweep that was sustained; channels per core is "
                 "the slope of the cores used against the channels over every sustained run of the size.")
    fills = [r["cores"] / r["cpus"] for s in sweeps for r in s["rows"] if r["sustained"] == 1 and r["cpus"]]
    if rule_rows:
        lines.append("")
        fill = f"{100 * max(fills):.0f} %" if fills else "-"
        lines.append(f"Sizing a machine of this CPU ({cpu}): cores ≈ channels ÷ channels per core, plus "
                     f"headroom for the rest of the client; the fullest sustained run here used {fill} of "
                     "the cores it was given. For example:")
        lines.append("")
        for label, mine in rule_rows:
            n = 16
            need = n / mine
            lines.append(f"- {n} × {label}: {n} ÷ {mine:.1f} ≈ {need:.2f} cores, so "
                         f"{cores_label(max(1, math.ceil(need * 1.25)))} with a quarter spare")
    return "\n".join(lines) + "\n"


def nice_step(top):
    for step in (0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 5, 10):
        if top / step <= 8:
            return step
    return 20


def make_svg(sweeps):
    sweep = max(sweeps, key=lambda s: s["cpus"])
    rows = sweep["rows"]
    if not rows:
        raise SweepError(f"{sweep['path']}: no run to chart")
    width, height = 760, 460
    left, right, top, bottom = 70, 190, 58, 56
    plot_w, plot_h = width - left - right, height - top - bottom
    counts = sorted({r["channels"] for r in rows})
    lo, hi = math.log2(counts[0]), math.log2(counts[-1])
    span = hi - lo if hi > lo else 1.0
    y_top = max(max(max(r["cores"], r["ref_cores"]) for r in rows), float(sweep["cpus"])) * 1.05
    step = nice_step(y_top)
    y_top = math.ceil(y_top / step) * step

    def x_of(n):
        return left + (math.log2(n) - lo) / span * plot_w if hi > lo else left + plot_w / 2

    def y_of(c):
        return top + plot_h - c / y_top * plot_h

    cpu = sweep.get("cpu_model") or "unknown CPU"
    machine = sweep.get("machine_cpus")
    title = f"Live channels: cores used on {cores_label(sweep['cpus'])}"
    title += f" of {machine} ({cpu})" if machine else f" ({cpu})"
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="{width / 2:.0f}" y="24" text-anchor="middle" font-size="15">{escape(title)}</text>',
           f'<text x="{width / 2:.0f}" y="42" text-anchor="middle" fill="#555555">'
           f'{escape(str(sweep.get("seconds", "?")))} s of video per run at 25 fps; CPUs '
           f'{escape(sweep.get("cpu_list") or "?")}</text>']
    tick = 0.0
    while tick <= y_top + 1e-9:
        y = y_of(tick)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + plot_w}" y2="{y:.1f}" stroke="#e5e5e5"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{tick:g}</text>')
        tick += step
    for n in counts:
        x = x_of(n)
        out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{top + plot_h}" stroke="#f0f0f0"/>')
        out.append(f'<text x="{x:.1f}" y="{top + plot_h + 16}" text-anchor="middle">{n}</text>')
    out.append(f'<rect x="{left}" y="{top}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#333333"/>')
    out.append(f'<text x="{left + plot_w / 2:.0f}" y="{height - 14}" text-anchor="middle">channels</text>')
    out.append(f'<text transform="translate(18 {top + plot_h / 2:.0f}) rotate(-90)" '
               f'text-anchor="middle">cores used (CPU s / wall s)</text>')
    given = y_of(sweep["cpus"])
    out.append(f'<line x1="{left}" y1="{given:.1f}" x2="{left + plot_w}" y2="{given:.1f}" stroke="#777777" '
               f'stroke-dasharray="2 3"/>')
    out.append(f'<text x="{left + 4}" y="{given - 5:.1f}" fill="#555555">{cores_label(sweep["cpus"])} given</text>')

    legend_y = top + 8
    for name, label, colour in sizes_present([sweep]):
        runs = sorted((r for r in rows if r["resolution"] == name), key=lambda r: r["channels"])
        for key, dash in (("ref_cores", ' stroke-dasharray="6 4"'), ("cores", "")):
            points = " ".join(f"{x_of(r['channels']):.1f},{y_of(r[key]):.1f}" for r in runs)
            out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="2"{dash}/>')
        for r in runs:
            fill = colour if r["sustained"] == 1 else "#ffffff"
            out.append(f'<circle cx="{x_of(r["channels"]):.1f}" cy="{y_of(r["cores"]):.1f}" r="4" fill="{fill}" '
                       f'stroke="{colour}" stroke-width="1.5"/>')
        lx = left + plot_w + 16
        out.append(f'<line x1="{lx}" y1="{legend_y}" x2="{lx + 26}" y2="{legend_y}" stroke="{colour}" '
                   f'stroke-width="2"/>')
        out.append(f'<text x="{lx + 32}" y="{legend_y + 4}">{escape(label)}</text>')
        legend_y += 20
    lx = left + plot_w + 16
    legend_y += 8
    out.append(f'<line x1="{lx}" y1="{legend_y}" x2="{lx + 26}" y2="{legend_y}" stroke="#333333" '
               f'stroke-width="2"/>')
    out.append(f'<text x="{lx + 32}" y="{legend_y + 4}">libkalmo</text>')
    legend_y += 20
    out.append(f'<line x1="{lx}" y1="{legend_y}" x2="{lx + 26}" y2="{legend_y}" stroke="#333333" '
               f'stroke-width="2" stroke-dasharray="6 4"/>')
    out.append(f'<text x="{lx + 32}" y="{legend_y + 4}">plain libavcodec</text>')
    legend_y += 20
    out.append(f'<circle cx="{lx + 13}" cy="{legend_y}" r="4" fill="#333333"/>')
    out.append(f'<text x="{lx + 32}" y="{legend_y + 4}">sustained</text>')
    legend_y += 20
    out.append(f'<circle cx="{lx + 13}" cy="{legend_y}" r="4" fill="#ffffff" stroke="#333333" stroke-width="1.5"/>')
    out.append(f'<text x="{lx + 32}" y="{legend_y + 4}">not sustained</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def replace_section(readme_path, table):
    with open(readme_path, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.find(BEGIN_MARKER), text.find(END_MARKER)
    if begin < 0 or end < begin:
        raise SweepError(f"{readme_path} has no '{BEGIN_MARKER}' ... '{END_MARKER}' section")
    updated = text[:begin + len(BEGIN_MARKER)] + "\n" + table + text[end:]
    with open(readme_path, "w", encoding="utf-8") as f:
        f.write(updated)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--svg", help="write the chart here")
    parser.add_argument("--readme", help="put the table between this README's capacity markers")
    parser.add_argument("--table", help="write the table here")
    parser.add_argument("--caption", default="", help="appended to the table's first line")
    parser.add_argument("json", nargs="+", help="sweeps written by bench_live_channels --json")
    args = parser.parse_args(argv)
    try:
        sweeps = [load_sweep(p) for p in args.json]
        table = make_table(sweeps, args.caption)
        if args.svg:
            with open(args.svg, "w", encoding="utf-8") as f:
                f.write(make_svg(sweeps))
        if args.table:
            with open(args.table, "w", encoding="utf-8") as f:
                f.write(table)
        if args.readme:
            replace_section(args.readme, table)
    except (SweepError, OSError) as e:
        print(f"capacity-chart.py: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
