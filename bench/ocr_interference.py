#!/usr/bin/env python3
"""Background recognition must not be in the way: with scanned pages waiting in
the queue, the refresh of an unchanged tree, searches and the watcher's
latency are measured with `ocr = on` and, in the same run on the same tree
and index, with `ocr = off`, and printed as ratios (target: at most 1.10 each).

The two settings take turns in blocks (off, on, on, off, off, on, ...), one
helper process per block, so that a drift of the machine's load falls on both
sides alike; before each block every scan is marked again, so that recognition runs
through every `on` block. Each figure is the median of its
rounds; the ratio is the median of the per-block ratios of those medians.
Beside the wall-clock figures, the CPU time per request of the helper's
threads other than the queue's (`norrith-ocr`, shown apart per block), not
of its extractor workers: the load of the machine stretches the wall clock,
while a cost the request itself pays because of the queue (a lock on the
index, a cache the queue's reading evicted) shows in its CPU time.

    bench/ocr_interference.py [--executable build-bench/norrith-helper]
                              [--entries 20000] [--scans 200] [--blocks 8] [--rounds 5]
                              [--priority nice|idle]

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
from measure import Sample  # noqa: E402

ACCOUNT = "scans"
INDEXDIR = "account.web/private/index"
CORPUS_PDF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus",
                          "license-gpl3.pdf")
TARGET = 1.10
FIGURES = ("unchanged refresh", "content search", "watcher latency")
# After a start, before the first timed round: the queue's thread has found
# the account and handed the worker its first scan.
SETTLE_SECONDS = 2.0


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


def requeue(database):
    """Marks every scan again, while no helper runs, as writing its entry
    anew does: the scans come first in the queue's path order, so that
    recognition runs through the whole block. (Files touched instead would
    be held by the queue, which starts before the block's first refresh has
    written them, and marked again behind its place in the path order.)"""
    db = sqlite3.connect(database, timeout=30)
    try:
        with db:
            db.execute("INSERT OR REPLACE INTO ocr_queue(path, state) SELECT path, 0 FROM file_stamps "
                       "WHERE path LIKE 'scanned/%'")
    finally:
        db.close()


def waiting_marks(database):
    try:
        db = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT count(*) FROM ocr_queue WHERE state = 0").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return -1


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def thread_cpu_seconds(pid):
    """CPU seconds so far of the process's threads (not its children), from
    the scheduler's own count in nanoseconds: those serving requests, and
    the recognition queue's thread apart."""
    serving = queue = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                nanoseconds = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # a thread that just ended
        if name == "norrith-ocr":
            queue += nanoseconds
        else:
            serving += nanoseconds
    return serving / 1e9, queue / 1e9


def background_worker_cpu(pid):
    """CPU seconds so far of the helper's descendants at the lowest priority
    (nice 19 or the idle scheduling class): the recognition worker."""
    total = 0
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            fields = _stat_fields(current)
            if current != pid and (int(fields[16]) == 19 or int(fields[38]) == 5):
                total += int(fields[11]) + int(fields[12])
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as f:
                    pending.extend(int(child) for child in f.read().split())
        except (OSError, ValueError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


class Layout:
    def __init__(self, work, entries, scans, seed):
        self.base = os.path.join(work, "server")
        self.storage = os.path.join(self.base, "Accounts", f"{ACCOUNT}.macnt", "account.web")
        self.scanned = os.path.join(self.storage, "scanned")
        self.database = os.path.join(self.storage, "private", "index", "files.db")
        treegen.build_tree(os.path.join(self.storage, "tree"), seed, entries)
        shutil.rmtree(self.scanned, ignore_errors=True)
        make_scans(self.scanned, scans, work)
        shutil.rmtree(os.path.join(self.storage, "private"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.storage, "live"), ignore_errors=True)
        os.makedirs(os.path.join(self.storage, "live"))


def block(installed, layout, ocr, priority, rounds, number):
    """One helper process: `rounds` rounds of the three figures. Returns the
    per-figure lists of Samples (wall, own CPU; the watcher's CPU is 0), the
    marks waiting at the start and at the end, and the recognition worker's
    CPU seconds during the block."""
    if number > 0:
        requeue(layout.database)
    hub = Hub()
    helper.write_config(layout.base, {"ocr": ocr, "ocr_priority": priority, "domains": "*", "liveindex": "on",
                                      "hub_url": hub.url, "indexdir": INDEXDIR})
    samples = {name: [] for name in FIGURES}
    queue_thread = 0.0
    try:
        with helper.Helper(installed) as running:
            pid = running.process.pid
            running.request(helper.search_request(ACCOUNT))  # not timed
            waiting_before = waiting_marks(layout.database)
            time.sleep(SETTLE_SECONDS)
            worker_before = background_worker_cpu(pid)
            for i in range(rounds):
                for name, request in (("unchanged refresh", helper.search_request(ACCOUNT, "zzzz-none", "name")),
                                      ("content search", helper.search_request(ACCOUNT, "license", "content"))):
                    cpu, queue = thread_cpu_seconds(pid)
                    _, sample = running.timed_request(request)
                    cpu_after, queue_after = thread_cpu_seconds(pid)
                    samples[name].append(Sample(sample.wall, cpu_after - cpu))
                    queue_thread += queue_after - queue
                relative = f"live/change-{number}-{i}.txt"
                written = time.monotonic()
                with open(os.path.join(layout.storage, relative), "w") as f:
                    f.write(f"change {number} {i}\n")
                arrived = hub.wait_for(ACCOUNT, [relative], timeout=10).get(relative)
                samples["watcher latency"].append(Sample((arrived if arrived is not None else written + 10) - written,
                                                         0.0))
            worker = background_worker_cpu(pid) - worker_before
            waiting_after = waiting_marks(layout.database)
    finally:
        hub.close()
    print(f"block {number:>2} ocr = {ocr:<3}: " + ", ".join(
        f"{name} {statistics.median(s.wall for s in samples[name]):.4f} s" for name in FIGURES) +
        f"; marks waiting {waiting_before} -> {waiting_after}; worker CPU {worker:.2f} s, "
        f"queue thread CPU during requests {queue_thread:.2f} s", flush=True)
    return samples, waiting_before, waiting_after, worker


def measure(executable, work, entries=20000, scans=200, blocks=8, rounds=5, priority="nice", seed=27):
    """Blocks of `rounds` rounds, the settings in turn (off, on, on, off, ...).
    Returns {"off": {figure: [Sample per round]}, "on": {...}}, the per-block
    medians as pairs {figure: [(off Sample, on Sample)]}, and facts about the
    queue during the `on` blocks."""
    layout = Layout(work, entries, scans, seed)
    installed = helper.install(executable, layout.base, {})
    # The first indexing, not timed: the index both settings share.
    block(installed, layout, "off", priority, 1, 0)
    runs = {"off": {name: [] for name in FIGURES}, "on": {name: [] for name in FIGURES}}
    pairs = {name: [] for name in FIGURES}
    facts = {"waiting_min": None, "worker_cpu": [], "blocks": blocks, "rounds": rounds, "scans": scans,
             "entries": entries, "priority": priority}
    number = 1
    for pair in range(blocks):
        order = ("off", "on") if pair % 2 == 0 else ("on", "off")
        medians = {}
        for ocr in order:
            samples, before, after, worker = block(installed, layout, ocr, priority, rounds, number)
            number += 1
            for name in FIGURES:
                runs[ocr][name].extend(samples[name])
            medians[ocr] = {name: Sample(statistics.median(s.wall for s in samples[name]),
                                         statistics.median(s.cpu for s in samples[name])) for name in FIGURES}
            if ocr == "on":
                low = min(before, after)
                facts["waiting_min"] = low if facts["waiting_min"] is None else min(facts["waiting_min"], low)
                facts["worker_cpu"].append(worker)
        for name in FIGURES:
            pairs[name].append((medians["off"][name], medians["on"][name]))
    return runs, pairs, facts


def ratio(pairs, clock):
    values = [getattr(on, clock) / getattr(off, clock) for off, on in pairs if getattr(off, clock) > 0]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser.add_argument("--executable", default=os.path.join(root, "build-bench", "norrith-helper"))
    parser.add_argument("--work", default=os.path.join(root, "build-bench", "ocr-work"))
    parser.add_argument("--entries", type=int, default=20000)
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--blocks", type=int, default=8, help="pairs of blocks (one off, one on)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per block")
    parser.add_argument("--priority", choices=("nice", "idle"), default="nice",
                        help="ocr_priority of the on blocks (nice: recognition runs even on a busy machine)")
    parser.add_argument("--seed", type=int, default=27)
    args = parser.parse_args()

    _, pairs, facts = measure(args.executable, args.work, args.entries, args.scans, args.blocks, args.rounds,
                              args.priority, args.seed)
    print(f"{'figure (median of blocks)':<28}{'ocr = off':>11}{'ocr = on':>11}{'ratio':>8}"
          f"{'cpu off':>10}{'cpu on':>10}{'cpu ratio':>11}{'target':>9}")
    missed = False
    for name in FIGURES:
        off = statistics.median(p[0].wall for p in pairs[name])
        on = statistics.median(p[1].wall for p in pairs[name])
        wall = ratio(pairs[name], "wall")
        cpu = ratio(pairs[name], "cpu")
        missed |= wall is None or wall > TARGET
        cpu_off = statistics.median(p[0].cpu for p in pairs[name])
        cpu_on = statistics.median(p[1].cpu for p in pairs[name])
        cpu_text = (f"{cpu_off:>10.4f}{cpu_on:>10.4f}{cpu:>11.2f}" if cpu is not None else f"{'':>10}{'':>10}{'':>11}")
        print(f"{name + ', s':<28}{off:>11.4f}{on:>11.4f}{wall:>8.2f}{cpu_text}{'<= ' + str(TARGET):>9}")
    print(f"{facts['blocks']} pairs of blocks of {facts['rounds']} rounds, ocr_priority = {facts['priority']}; "
          f"{facts['scans']} scans requeued before each block; fewest marks waiting in an on block: "
          f"{facts['waiting_min']}; recognition worker CPU per on block, median: "
          f"{statistics.median(facts['worker_cpu']):.1f} s")
    if not facts["waiting_min"] or facts["waiting_min"] <= 0:
        print("the queue emptied during an on block: rerun with more --scans")
        missed = True
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
