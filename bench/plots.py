"""SVG pictures of the benchmark figures, drawn with gnuplot.

The refresh points of every run are kept in a small JSON file keyed by the
number of entries, so that the picture shows the 1 000 000-entry point of an
earlier `ENTRIES=1000000` run beside the default run's points."""

import json
import os
import shutil
import subprocess
import tempfile


def load_points(path):
    try:
        with open(path) as f:
            return {int(k): v for k, v in json.load(f).items()}
    except (OSError, ValueError):
        return {}


def save_point(path, entries, helper_seconds, find_seconds):
    points = load_points(path)
    points[entries] = {"helper": helper_seconds, "find": find_seconds}
    with open(path, "w") as f:
        json.dump({str(k): v for k, v in sorted(points.items())}, f, indent=2)
    return points


def _gnuplot(script, data_files):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no picture drawn (scripts/install-deps.sh bench installs it)")
        return False
    with tempfile.TemporaryDirectory() as scratch:
        for name, rows in data_files.items():
            with open(os.path.join(scratch, name), "w") as f:
                for row in rows:
                    f.write(" ".join(str(value) for value in row) + "\n")
        subprocess.run(["gnuplot"], input=script, text=True, check=True, cwd=scratch)
    return True


def _header(svg, title, xlabel, ylabel):
    """The lines every picture starts with."""
    return f"""
set terminal svg size 720,440 dynamic font 'sans,12'
set output '{os.path.abspath(svg)}'
set title '{title}'
set xlabel '{xlabel}'
set ylabel '{ylabel}'
set grid
"""


def refresh_against_entries(points, svg):
    """Unchanged refresh and `find` wall times against the entries of the tree (log-log)."""
    rows = [(entries, p["helper"], p["find"]) for entries, p in sorted(points.items())]
    if not rows:
        return False
    script = _header(svg, "Unchanged refresh against the entries of the account", "entries", "wall time (s)") + """
set logscale xy
set format x '%.0f'
set key top left
plot 'points' using 1:2 with linespoints lw 2 pt 7 title 'norrith-helper refresh', \\
     'points' using 1:3 with linespoints lw 2 pt 5 title 'find -printf'
"""
    return _gnuplot(script, {"points": rows})


def latency_distribution(latencies, svg, median, p99):
    """The watcher's write-to-hub latencies as a sorted curve (the share of
    changes that arrived within a time)."""
    ordered = sorted(latencies)
    if not ordered:
        return False
    rows = [(seconds * 1000, (i + 1) / len(ordered) * 100) for i, seconds in enumerate(ordered)]
    script = _header(svg, f"Live watcher: file write to the hub receiving it ({len(ordered)} changes)",
                     "latency (ms)", "changes arrived (%)") + f"""
set yrange [0:100]
set xrange [0:*]
set key bottom right
set arrow from {median * 1000:.1f},0 to {median * 1000:.1f},100 nohead dt 2
set arrow from {p99 * 1000:.1f},0 to {p99 * 1000:.1f},100 nohead dt 3
plot 'latencies' using 1:2 with steps lw 2 title sprintf('median %.0f ms, 99th percentile %.0f ms', \\
     {median * 1000:.1f}, {p99 * 1000:.1f})
"""
    return _gnuplot(script, {"latencies": rows})
