#!/usr/bin/env python3
"""Background recognition must not be in the way: with scanned pages waiting in
the queue, the refresh of an unchanged tree, searches and the watcher's
latency are measured with `ocr = on` and, in the same run on the same tree,
with `ocr = off`, and printed as ratios (target: at most 1.10 each).

    bench/ocr_interference.py [--executable build-bench/norrith-helper]
                              [--entries 20000] [--scans 200] [--rounds 30]

Needs poppler-utils (pdftoppm) and tesseract-ocr-eng."""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import helper  # noqa: E402
import treegen  # noqa: E402
from hub import Hub  # noqa: E402

ACCOUNT = "scans"
INDEXDIR = "account.web/private/index"
CORPUS_PDF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus",
                          "license-gpl3.pdf")
TARGET = 1.10


def make_scans(folder, count, work):
    """`count` scanned A4 pages (300 dpi grey PNGs of the corpus's GPL text),
    each file different so that none is recognised from another's result."""
    pages = os.path.join(work, "pages")
    if not os.path.isdir(pages):
        os.makedirs(pages)
        subprocess.run(["pdftoppm", "-r", "300", "-gray", "-png", "-f", "1", "-l", "5", CORPUS_PDF,
                        os.path.join(pages, "p")], check=True)
    rendered = sorted(os.path.join(pages, name) for name in os.listdir(pages))
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(rendered[i % len(rendered)], "rb") as f:
            data = f.read()
        with open(os.path.join(folder, f"scan-{i:04d}.png"), "wb") as f:
            f.write(data + i.to_bytes(4, "big"))  # bytes after the image's end: ignored by readers


def waiting_marks(database):
    try:
        db = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT count(*) FROM ocr_queue WHERE state = 0").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return -1


def measure(installed, base, storage, ocr, rounds):
    """Median seconds of: an unchanged refresh, a content search, a watched
    change reaching the hub; and the marks still waiting at the end."""
    shutil.rmtree(os.path.join(storage, "private"), ignore_errors=True)
    hub = Hub()
    settings = {"ocr": ocr, "domains": "*", "liveindex": "on", "hub_url": hub.url, "indexdir": INDEXDIR}
    helper.write_config(base, settings)
    database = os.path.join(storage, "private", "index", "files.db")
    refresh, search, watch = [], [], []
    try:
        with helper.Helper(installed) as running:
            running.request(helper.search_request(ACCOUNT))  # the first indexing, not timed
            os.makedirs(os.path.join(storage, "live"), exist_ok=True)
            for i in range(rounds):
                _, sample = running.timed_request(helper.search_request(ACCOUNT, "zzzz-none", "name"))
                refresh.append(sample.wall)
                _, sample = running.timed_request(helper.search_request(ACCOUNT, "license", "content"))
                search.append(sample.wall)
                relative = f"live/change-{i}.txt"
                written = time.monotonic()
                with open(os.path.join(storage, relative), "w") as f:
                    f.write(f"change {i}\n")
                arrived = hub.wait_for(ACCOUNT, [relative], timeout=10).get(relative)
                watch.append((arrived if arrived is not None else written + 10) - written)
            left = waiting_marks(database)
    finally:
        hub.close()
    return statistics.median(refresh), statistics.median(search), statistics.median(watch), left


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser.add_argument("--executable", default=os.path.join(root, "build-bench", "norrith-helper"))
    parser.add_argument("--work", default=os.path.join(root, "build-bench", "ocr-work"))
    parser.add_argument("--entries", type=int, default=20000)
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--seed", type=int, default=27)
    args = parser.parse_args()

    base = os.path.join(args.work, "server")
    storage = os.path.join(base, "Accounts", f"{ACCOUNT}.macnt", "account.web")
    treegen.build_tree(os.path.join(storage, "tree"), args.seed, args.entries)
    shutil.rmtree(os.path.join(storage, "scanned"), ignore_errors=True)
    make_scans(os.path.join(storage, "scanned"), args.scans, args.work)
    installed = helper.install(args.executable, base, {})

    off = measure(installed, base, storage, "off", args.rounds)
    on = measure(installed, base, storage, "on", args.rounds)
    print(f"{'figure (median)':<28}{'ocr = off':>12}{'ocr = on':>12}{'ratio':>8}{'target':>9}")
    missed = False
    for name, a, b in (("unchanged refresh, s", off[0], on[0]), ("content search, s", off[1], on[1]),
                       ("watcher latency, s", off[2], on[2])):
        ratio = b / a if a > 0 else float("inf")
        missed |= ratio > TARGET
        print(f"{name:<28}{a:>12.4f}{b:>12.4f}{ratio:>8.2f}{'<= ' + str(TARGET):>9}")
    print(f"documents still waiting at the end with ocr = on: {on[3]} "
          f"({args.scans} scans and the tree's PDFs were queued)")
    if on[3] <= 0:
        print("the queue emptied during the measurement: rerun with more --scans")
        missed = True
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
