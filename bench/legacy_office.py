#!/usr/bin/env python3
"""CPU time of the Office 97-2003 readers against the programs one could run instead.

legacy_office.py EXTRACT_SPEED DOCUMENT... [--passes N]

EXTRACT_SPEED is build-bench/extract_speed (the readers in-process). Each
other program runs once per pass on each document it reads (.doc: catdoc,
antiword, wv's wvWare with its text template; .xls: xls2csv; .ppt: catppt);
its CPU time (user + system, from wait4) is the best of the passes. "start"
is the CPU time of starting a program that does nothing (`true`), which
every external program pays on top of its parsing.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

TOOLS = {
    "doc": {"catdoc": ["catdoc", "-d", "utf-8", "-w"], "antiword": ["antiword", "-m", "UTF-8.txt", "-w", "0"],
            "wv": ["wvWare", "--charset=utf-8", "-x", "/usr/share/wv/wvText.xml"]},
    "xls": {"xls2csv": ["xls2csv", "-d", "utf-8", "-q", "0"]},
    "ppt": {"catppt": ["catppt", "-d", "utf-8"]},
}


def cpu_us(command, passes):
    best = None
    for _ in range(passes):
        # wvWare writes the pictures it meets to its working folder.
        with tempfile.TemporaryDirectory() as scratch:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=scratch)
            _, _, usage = os.wait4(process.pid, 0)
        spent = (usage.ru_utime + usage.ru_stime) * 1e6
        best = spent if best is None else min(best, spent)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("extract_speed")
    parser.add_argument("documents", nargs="+")
    parser.add_argument("--passes", type=int, default=5)
    args = parser.parse_args()
    documents = [pathlib.Path(d) for d in args.documents if pathlib.Path(d).suffix.lower()[1:] in TOOLS]
    ours = {}
    lines = subprocess.run([args.extract_speed, "--passes", str(4 * args.passes)] + [str(d) for d in documents],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    for line in lines:
        name, size, chars, micros = line.rsplit(" ", 3)
        ours[name] = (int(size), int(chars), float(micros))
    start = cpu_us(["true"], 4 * args.passes)
    print("start (true): %.0f us CPU" % start)
    print("| Document | Bytes | Characters | Readers, us CPU | Program: us CPU (ratio to the readers) |")
    print("|---|---|---|---|---|")
    totals = {}
    for document in documents:
        document = document.resolve()
        size, chars, micros = ours[document.name]
        cells = []
        for tool, command in TOOLS[document.suffix.lower()[1:]].items():
            spent = cpu_us(command + [str(document)], args.passes)
            totals.setdefault(tool, [0.0, 0.0])
            totals[tool][0] += spent
            totals[tool][1] += micros
            cells.append("%s %.0f (%.0f)" % (tool, spent, spent / max(micros, 1.0)))
        print("| %s | %d | %d | %.0f | %s |" % (document.name, size, chars, micros, ", ".join(cells)))
    for tool, (theirs, mine) in totals.items():
        print("total %s: %.0f us against the readers' %.0f us: %.1f x" % (tool, theirs, mine, theirs / max(mine, 1.0)))


if __name__ == "__main__":
    sys.exit(main())
