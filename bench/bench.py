#!/usr/bin/env python3
"""Benchmarks of norrith-helper against the floors of its work.

Builds deterministic account trees, drives the real executable over its
pipes, measures each figure and its baseline in the same run on the same
tree (each warmed once, then the median of several runs), and prints one
table with the ratios and their targets. Ratios are of wall-clock medians;
the CPU-time ratio beside them is steadier on a busy machine.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

import baselines
import document_text
import helper
import ocr_interference
import plots
import treegen
import watcher_bench
from measure import interleaved_runs, median, median_ratio, paired

ACCOUNT = "alice"
PDF_ACCOUNT = "pdfs"
SMALL_ACCOUNT = "small"   # the 10 000-entry point of the refresh picture
LARGE_ACCOUNT = "large"   # the tree of a run with --entries of a million or more
SMALL_ENTRIES = 10000
LARGE_ENTRIES = 1000000


def account_dir(base, account):
    return os.path.join(base, "Accounts", f"{account}.macnt")


def settings(base, keywords):
    # The index lies beside the storage root, so that indexing never touches
    # the tree being measured.
    return {"basedir": base, "indexdir": "index", "keywords": "on" if keywords else "off",
            "liveindex": "off", "loglevel": "1"}


def first_indexing(installed, base, account, keywords):
    """One search request against an account without index."""
    shutil.rmtree(os.path.join(account_dir(base, account), "index"), ignore_errors=True)
    helper.write_config(base, settings(base, keywords))
    with helper.Helper(installed) as running:
        _, sample = running.timed_request(helper.search_request(account))
    return sample


def flushed(measure):
    """The measure, followed (untimed) by writing the page cache back to disk,
    so that what it wrote is not written during the next measure."""
    def run():
        sample = measure()
        os.sync()
        return sample
    return run


def write_rate(path):
    """MB/s at which the file was written: its size over the time from its
    creation to its last write, both as the file system stamped them (the
    helper writes the file beside its target and renames it, so the creation
    is the start of the listing). None when the file system keeps no
    creation time."""
    stamps = subprocess.run(["stat", "--format=%.9W %.9Y %s", path], check=True, capture_output=True,
                            text=True).stdout.split()
    created, modified, size = float(stamps[0]), float(stamps[1]), int(stamps[2])
    if created <= 0 or modified <= created:
        return None
    return size / 1e6 / (modified - created)


def machine_facts():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory_kb = int(f.readline().split()[1])
    return {"nproc": os.cpu_count(), "cpu": model, "memory_gib": round(memory_kb / 1048576, 1),
            "kernel": platform.release()}


class Report:
    """The rows of the table: a figure against its baseline, or a plain value."""

    def __init__(self):
        self.rows = []

    def compare(self, figure, values, baseline_name, baselines, target=None):
        """Runs (lists of Samples, one per round) against their baseline's: the
        ratio is the median of the per-round ratios, met when it is at most
        the target (no target: shown for information)."""
        ratio = median_ratio(values, baselines, "wall")
        self.rows.append({"figure": figure, "value": _ms(median(values).wall), "baseline": baseline_name,
                          "baseline_value": _ms(median(baselines).wall), "ratio": ratio,
                          "cpu_ratio": median_ratio(values, baselines, "cpu"),
                          "target": f"<= {target:g}" if target else "(info)",
                          "met": ratio <= target if target else None})

    def limit(self, figure, value, unit, bound, at_least):
        """A quantity against a fixed bound."""
        met = value >= bound if at_least else value <= bound
        shown = f"{value:.0f} {unit}" if isinstance(value, int) else f"{value:.1f} {unit}"
        self.rows.append({"figure": figure, "value": shown, "baseline": "",
                          "baseline_value": "", "ratio": None, "cpu_ratio": None,
                          "target": f"{'>=' if at_least else '<='} {bound:g} {unit}", "met": met})

    def note(self, figure, text):
        self.rows.append({"figure": figure, "value": text, "baseline": "", "baseline_value": "",
                          "ratio": None, "cpu_ratio": None, "target": "", "met": None})

    def print(self):
        header = f"{'figure':<46} {'value':>11}  {'baseline':<28} {'value':>10} {'ratio':>6} {'cpu':>6}  target"
        print(header)
        print("-" * len(header))
        for row in self.rows:
            ratio = f"{row['ratio']:6.2f}" if row["ratio"] is not None else ""
            cpu = f"{row['cpu_ratio']:6.2f}" if row["cpu_ratio"] is not None else ""
            verdict = {True: "ok", False: "MISSED", None: ""}[row["met"]]
            print(f"{row['figure']:<46} {row['value']:>11}  {row['baseline']:<28} {row['baseline_value']:>10} "
                  f"{ratio:>6} {cpu:>6}  {row['target']} {verdict}")

    def all_met(self):
        return all(row["met"] is not False for row in self.rows)


def _ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def setup(args):
    """The work folders, the installed executable and the machine facts."""
    work = os.path.abspath(args.work)
    base = os.path.join(work, "server")
    os.makedirs(os.path.join(base, "Accounts"), exist_ok=True)
    installed = helper.install(os.path.abspath(args.helper), base, settings(base, keywords=False))
    facts = machine_facts()
    print(f"machine: {facts['nproc']} cores, {facts['cpu']}, {facts['memory_gib']} GiB, "
          f"Linux {facts['kernel']}", flush=True)
    return work, base, installed, facts


def unchanged_refreshes(installed, base, account, storage, runs):
    """The unchanged refresh of an indexed account and `find` on its tree,
    interleaved, in a fresh process; and that process's peak memory after
    three refreshes (the allocator's state after the first decides the peak
    of every later one)."""
    helper.write_config(base, settings(base, keywords=False))
    request = helper.search_request(account)
    with helper.Helper(installed) as running:
        for _ in range(3):
            running.request(request)
        peak_mb = running.peak_resident_bytes() / 1e6
        samples = interleaved_runs(runs, {
            "find": lambda: baselines.find_walk(storage),
            "refresh": lambda: running.timed_request(request)[1],
        })
    return samples["refresh"], samples["find"], peak_mb


def record_refresh_point(args, entries, refresh, find):
    if not args.points:
        return
    points = plots.save_point(args.points, entries, median(refresh).wall, median(find).wall)
    if args.plot_dir:
        svg = os.path.join(args.plot_dir, "refresh-vs-entries.svg")
        if plots.refresh_against_entries(points, svg):
            print(f"drawn: {svg}")


def large_tree_run(args):
    """The rows of a tree of a million entries or more: its unchanged
    refresh against `find`, and the peak memory of the process."""
    work, base, installed, facts = setup(args)
    storage = os.path.join(account_dir(base, LARGE_ACCOUNT), "account.web")
    started = time.monotonic()
    tree = treegen.build_tree(storage, args.seed, args.entries)
    print(f"tree: {len(tree.entries)} entries ({sum(e.is_directory for e in tree.entries)} folders), "
          f"built or checked in {time.monotonic() - started:.0f} s; medians of {args.runs} runs", flush=True)
    report = Report()
    first = first_indexing(installed, base, LARGE_ACCOUNT, keywords=False)
    os.sync()
    report.note(f"first indexing, no documents ({len(tree.entries)} entries)", _ms(first.wall))
    refresh, find, peak_mb = unchanged_refreshes(installed, base, LARGE_ACCOUNT, storage, args.runs)
    report.compare(f"refresh, unchanged account ({len(tree.entries)} entries)", refresh, "find -printf", find, 0.6)
    report.limit("peak resident memory, unchanged refresh", peak_mb, "MB", 150, at_least=False)
    record_refresh_point(args, len(tree.entries), refresh, find)
    ocr_interference_rows(report, args.helper, work, args.runs)

    print()
    report.print()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": facts, "entries": len(tree.entries), "runs": args.runs, "rows": report.rows}, f,
                      indent=2)
    return 0 if report.all_met() else 1


def sync_memory(installed, base, account, known_count):
    """Peak memory of a fresh process answering one sync request that names
    `known_count` known paths, and the request line's length in bytes."""
    known = "|".join(f"Projects/2024/folder-{i % 997}/file-{i}.txt" for i in range(known_count))
    line = f"REQ command=fetchFilesIndex&account={account}&knownPaths={known}"
    helper.write_config(base, settings(base, keywords=False))
    with helper.Helper(installed) as running:
        running.request(line)
        peak = running.peak_resident_bytes()
    return peak, len(line) + len("1 \n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--helper", required=True, help="the optimised norrith-helper executable")
    parser.add_argument("--work", required=True, help="scratch directory for trees and indexes")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cold-runs", type=int, default=3, help="runs of the first indexing, the longest figure")
    parser.add_argument("--seed", type=int, default=20241)
    parser.add_argument("--pdf-copies", type=int, default=15)
    parser.add_argument("--watch-changes", type=int, default=100, help="single changes timed through the watcher")
    parser.add_argument("--burst", type=int, default=10000, help="files written at once for the watcher")
    parser.add_argument("--known-paths", type=int, default=1000000,
                        help="known paths named by the sync request whose memory is measured")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--points", help="keeps the refresh points of every run (JSON), for the picture")
    parser.add_argument("--plot-dir", help="draws the SVG pictures into this folder")
    parser.add_argument("--watched-only", action="store_true",
                        help="only the rows of requests on a watched account")
    args = parser.parse_args()
    if args.watched_only:
        return watched_only_run(args)
    if args.entries >= LARGE_ENTRIES:
        return large_tree_run(args)

    work, base, installed, facts = setup(args)

    storage = os.path.join(account_dir(base, ACCOUNT), "account.web")
    tree = treegen.build_tree(storage, args.seed, args.entries)
    pdf_tree = treegen.build_pdf_tree(os.path.join(account_dir(base, PDF_ACCOUNT), "account.web"),
                                      args.pdf_copies)
    print(f"tree: {len(tree.entries)} entries ({sum(e.is_directory for e in tree.entries)} folders, "
          f"{len(tree.pdfs)} PDFs); PDF tree: {len(pdf_tree.pdfs)} PDFs; medians of {args.runs} runs "
          f"({args.cold_runs} for first indexing)",
          flush=True)
    report = Report()
    runs = args.runs

    # The floors and the first indexing without documents (no text extracted).
    script = os.path.join(work, "inserts.sql")
    baselines.write_insert_script(tree.entries, script)
    walk = lambda: baselines.find_walk(storage)
    cold = interleaved_runs(args.cold_runs, {
        "find": walk,
        "sqlite": flushed(lambda: baselines.sqlite_inserts(script, os.path.join(work, "floor.db"))),
        "first": flushed(lambda: first_indexing(installed, base, ACCOUNT, keywords=False)),
    })
    report.compare("first indexing, no documents", cold["first"], "find + sqlite3 FTS5 inserts",
                   paired(cold["find"], cold["sqlite"], lambda a, b: a + b), 2.0)

    # The unchanged account, in a fresh process so that its peak memory is the refreshes'.
    helper.write_config(base, settings(base, keywords=False))
    search_request = helper.search_request(ACCOUNT, treegen.SEARCH_WORD)
    dump_file = os.path.join(account_dir(base, ACCOUNT), "index", "sync_files_added.json")
    dump_rates = []
    with helper.Helper(installed) as running:
        def timed(request):
            return lambda: running.timed_request(request)[1]

        def dump():
            sample = running.timed_request(helper.full_dump_request(ACCOUNT))[1]
            dump_rates.append(write_rate(dump_file))
            return sample

        refresh_request = helper.search_request(ACCOUNT)
        other_request = helper.search_request(PDF_ACCOUNT)

        def refresh_after_another():
            # Another account asked in between: this account's stamps are
            # read from its index again instead of kept from its last refresh.
            running.request(other_request)
            return running.timed_request(refresh_request)[1]

        # A few refreshes first: the allocator's state after the first one
        # decides the peak of every later one.
        for _ in range(3):
            running.request(refresh_request)
        peak_mb = running.peak_resident_bytes() / 1e6
        search_hits = running.request(search_request).count('\\"path\\":')
        warm = interleaved_runs(runs, {
            "find": walk,
            "refresh": timed(refresh_request),
            "reloaded": refresh_after_another,
            "search": timed(search_request),
            "dump": flushed(dump),
        })
    dump_mb = os.path.getsize(dump_file) / 1e6
    with open(dump_file, "rb") as f:
        dumped_rows = len(json.loads(f.read())["added"])

    refresh = warm["refresh"]
    report.compare("refresh, unchanged account", refresh, "find -printf", warm["find"], 0.6)
    report.compare("refresh, unchanged, after another account", warm["reloaded"], "find -printf", warm["find"])
    report.compare(f"search '{treegen.SEARCH_WORD}' ({search_hits} hits)", warm["search"], "unchanged refresh",
                   refresh, 1.1)
    report.compare(f"full dump ({dumped_rows} rows, {dump_mb:.0f} MB)", warm["dump"], "unchanged refresh",
                   refresh, 2.0)
    # The rate from the file's own times, and for comparison the size over the
    # request's time beyond the refresh (which also holds the protocol, the
    # opening of the index and the noise of two medians).
    beyond_refresh = statistics.median(
        paired(warm["dump"], refresh, lambda d, r: dump_mb / (d.wall - r.wall) if d.wall > r.wall else float("inf")))
    file_rates = [rate for rate in dump_rates[1:] if rate is not None]  # the first run warmed up
    if file_rates:
        report.limit("full dump: file written at", statistics.median(file_rates), "MB/s", 100, at_least=True)
        report.note("full dump: size / time beyond the refresh", f"{beyond_refresh:.1f} MB/s")
    else:  # no creation times on this file system
        report.limit("full dump: size / time beyond the refresh", beyond_refresh, "MB/s", 100, at_least=True)
    report.limit("peak resident memory, unchanged refresh", peak_mb, "MB", 100, at_least=False)
    record_refresh_point(args, len(tree.entries), refresh, warm["find"])

    # The small tree of the refresh picture.
    small_storage = os.path.join(account_dir(base, SMALL_ACCOUNT), "account.web")
    small_tree = treegen.build_tree(small_storage, args.seed, SMALL_ENTRIES)
    first_indexing(installed, base, SMALL_ACCOUNT, keywords=False)
    small_refresh, small_find, _ = unchanged_refreshes(installed, base, SMALL_ACCOUNT, small_storage, runs)
    report.compare(f"refresh, unchanged account ({len(small_tree.entries)} entries)", small_refresh,
                   "find -printf", small_find)
    record_refresh_point(args, len(small_tree.entries), small_refresh, small_find)

    # A sync client naming a million known paths.
    peak_bytes, line_bytes = sync_memory(installed, base, ACCOUNT, args.known_paths)
    report.limit(f"sync, {args.known_paths} known paths: peak RSS / line",
                 peak_bytes / line_bytes, "x", 3, at_least=False)
    report.note("sync: peak RSS, request line", f"{peak_bytes / 1e6:.0f} MB, {line_bytes / 1e6:.0f} MB")

    # Text extraction.
    with_documents = interleaved_runs(args.cold_runs, {
        "off": flushed(lambda: first_indexing(installed, base, ACCOUNT, keywords=False)),
        "on": flushed(lambda: first_indexing(installed, base, ACCOUNT, keywords=True)),
    })
    report.compare(f"first indexing, documents on ({len(tree.pdfs)} PDFs)", with_documents["on"],
                   "documents off", with_documents["off"], 1.1)

    first_indexing(installed, base, PDF_ACCOUNT, keywords=True)
    with helper.Helper(installed) as running:
        extracted = '\\"path\\":' in running.request(helper.search_request(PDF_ACCOUNT, "license", "content"))
    pdf_figure = f"PDF text, whole documents ({len(pdf_tree.pdfs)} multi-page PDFs)"
    if extracted:
        pdf = interleaved_runs(runs, {
            "tool": lambda: baselines.pdftotext_all(pdf_tree.pdfs),
            "on": lambda: first_indexing(installed, base, PDF_ACCOUNT, keywords=True),
            "off": lambda: first_indexing(installed, base, PDF_ACCOUNT, keywords=False),
        })
        report.compare(pdf_figure, paired(pdf["on"], pdf["off"], lambda on, off: on - off), "pdftotext", pdf["tool"],
                       0.5)
    else:
        report.note(pdf_figure, "no text: this build extracts none")

    # The words of whole documents against the keywords' part alone, and an
    # upgraded node's rebuild of an index without them.
    if extracted:
        document_text.measure(report, installed, base, ACCOUNT, f"{len(tree.entries)} entries, {len(tree.pdfs)} PDFs",
                              PDF_ACCOUNT, len(pdf_tree.pdfs),
                              runs, args.cold_runs)

    # The live watcher.
    watched = watcher_bench.run(installed, base, settings(base, keywords=True), args.watch_changes, args.burst,
                                args.seed)
    if watched is None:
        report.note("live watcher", "not in this build")
    else:
        changes = len(watched.latencies)
        report.limit(f"watcher: write to hub, median ({changes} changes)", watched.median * 1000, "ms", 120,
                     at_least=False)
        report.limit("watcher: write to hub, 99th percentile", watched.p99 * 1000, "ms", 250, at_least=False)
        report.limit(f"watcher: burst of {watched.burst_files}, announced", watched.burst_in_messages, "files",
                     watched.burst_files, at_least=True)
        report.limit(f"watcher: burst of {watched.burst_files}, in the index", watched.burst_in_index, "files",
                     watched.burst_files, at_least=True)
        report.limit("watcher: burst, last write to all announced and indexed", watched.burst_settle, "s", 3,
                     at_least=False)
        report.limit("watcher: burst, rescans", watched.rescans, "", 0, at_least=False)
        report.note("watcher: burst, first write to last message", f"{watched.burst_seconds * 1000:.0f} ms")
        if args.plot_dir:
            svg = os.path.join(args.plot_dir, "watcher-latency.svg")
            if plots.latency_distribution(watched.latencies, svg, watched.median, watched.p99):
                print(f"drawn: {svg}")

    watched_requests(report, installed, base, ACCOUNT, runs)

    print()
    report.print()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": facts, "entries": len(tree.entries), "runs": runs, "rows": report.rows}, f,
                      indent=2)
    return 0 if report.all_met() else 1



def watched_only_run(args):
    """The rows of requests on a watched account alone, on a tree of --entries."""
    work, base, installed, facts = setup(args)
    storage = os.path.join(account_dir(base, ACCOUNT), "account.web")
    tree = treegen.build_tree(storage, args.seed, args.entries)
    print(f"tree: {len(tree.entries)} entries; medians of {args.runs} runs", flush=True)
    first_indexing(installed, base, ACCOUNT, keywords=False)
    report = Report()
    watched_requests(report, installed, base, ACCOUNT, args.runs)
    print()
    report.print()
    return 0 if report.all_met() else 1


def watched_requests(report, installed, base, account, runs):
    """Requests on a watched account, which synchronise with the watcher
    instead of walking, against the same requests of a helper without the
    watcher (which walks), both processes running side by side on the same
    tree and index: a search for a rare word, and a sync whose client is up
    to date (it names every indexed path with its time)."""
    unwatched_settings = settings(base, keywords=False)
    watched_settings = dict(unwatched_settings, liveindex="on", domains="*", hub_url="http://127.0.0.1:9/publish")
    search = helper.search_request(account, treegen.SEARCH_WORD)
    dump_file = os.path.join(account_dir(base, account), "index", "sync_files_added.json")
    helper.write_config(base, unwatched_settings)
    with helper.Helper(installed) as unwatched:
        unwatched.request(helper.full_dump_request(account))
        with open(dump_file, "rb") as f:
            added = json.loads(f.read())["added"]
        known = "|".join(entry["path"] for entry in added)
        times = "|".join(entry["date_modified"] for entry in added)
        up_to_date = f"REQ command=fetchFilesIndex&account={account}&knownPaths={known}&knownMtimes={times}"
        helper.write_config(base, watched_settings)
        with helper.Helper(installed) as watched:
            watched.request(search)  # the first request after the start walks
            samples = interleaved_runs(runs, {
                "watched search": lambda: watched.timed_request(search)[1],
                "unwatched search": lambda: unwatched.timed_request(search)[1],
                "watched sync": lambda: watched.timed_request(up_to_date)[1],
                "unwatched sync": lambda: unwatched.timed_request(up_to_date)[1],
            })
    helper.write_config(base, unwatched_settings)
    report.compare(f"search '{treegen.SEARCH_WORD}', watched account", samples["watched search"],
                   "the same, unwatched", samples["unwatched search"], 0.05)
    report.compare(f"fetchFilesIndex, up-to-date client ({len(added)} paths), watched", samples["watched sync"],
                   "the same, unwatched", samples["unwatched sync"], 0.1)

def ocr_interference_rows(report, executable, work, runs):
    """The unchanged refresh, a content search and the watcher's latency with
    scans waiting for recognition against `ocr = off`, in blocks taken in
    turn on one tree and index (bench/ocr_interference.py)."""
    _, pairs, facts = ocr_interference.measure(executable, os.path.join(work, "ocr"), blocks=max(4, runs))
    for name in ocr_interference.FIGURES:
        report.compare(f"OCR waiting ({facts['scans']} scans): {name}", [on for _, on in pairs[name]],
                       "ocr = off", [off for off, _ in pairs[name]], ocr_interference.TARGET)
    report.note("OCR waiting: marks left, worker CPU per block",
                f"{facts['waiting_min']}, {statistics.median(facts['worker_cpu']):.1f} s")


if __name__ == "__main__":
    sys.exit(main())
