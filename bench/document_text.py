#!/usr/bin/env python3
"""What the words of whole documents cost, each figure against the helper
reading only the keywords' part (`max_document_text = 0`, which reads and
stores what earlier versions did) in the same run:

- first indexing of an account with documents, and its index size per entry;
- the PDF text of whole documents against `pdftotext` of the same files;
- an upgraded node: the time to build the successor of an index written
  before the `content_text` column, per account (every document read again
  while the old index answers).

Used by bench.py (`make bench`); on its own:
document_text.py --helper build/norrith-helper --work /tmp/dt [--entries N --pdf-copies N --runs N]
                 [--parts pdf] [--pdf-dir DIR] [--before OTHER_HELPER]

With --pdf-dir, the PDF account holds the PDFs of DIR (each once) instead of
copies of the corpus's two small PDFs. Every row gives wall-clock and CPU
time: the helper's CPU is its own and its extractor's (the pool parses two
documents at once on two cores, `pdftotext` runs one file after another), so
the CPU ratio is the one that compares the work done.
"""

import argparse
import os
import re
import shutil
import sqlite3
import sys
import time

import baselines
import helper
import treegen
from measure import Sample, interleaved_runs, median, median_ratio, paired

# The previous version's table: no content_text column.
KEYWORDS_ONLY_FILES = (
    "CREATE VIRTUAL TABLE files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, "
    "tokenize = 'unicode61 remove_diacritics 2')")
COLUMNS = ("path, name, extension, is_directory, size, date_modified, date_created, acl, access_key, "
           "content_keywords, parent_path, locks")
FINISHED = re.compile(r"Indexing (\S+) finished: .* in ([0-9.]+) s")


def account_dir(base, account):
    return os.path.join(base, "Accounts", f"{account}.macnt")


def index_path(base, account):
    return os.path.join(account_dir(base, account), "index", "files.db")


def settings(base, whole_text, loglevel=1):
    values = {"basedir": base, "indexdir": "index", "keywords": "on", "liveindex": "off", "loglevel": str(loglevel)}
    if not whole_text:
        values["max_document_text"] = "0"
    return values


def first_indexing(installed, base, account, whole_text):
    """One search request against an account without index; the helper ends
    after it, so that the index is one file."""
    shutil.rmtree(os.path.join(account_dir(base, account), "index"), ignore_errors=True)
    helper.write_config(base, settings(base, whole_text))
    with helper.Helper(installed) as running:
        _, sample = running.timed_request(helper.search_request(account))
    return sample


def bytes_per_entry(base, account):
    path = index_path(base, account)
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT count(*) FROM files").fetchone()[0]
    return os.path.getsize(path) / rows, rows


def make_previous_version(base, account):
    """Turns the account's index into one the previous version wrote: the same
    rows and stamps, no content_text column."""
    path = index_path(base, account)
    old = path + ".previous"
    for name in (old, old + "-wal", old + "-shm"):
        if os.path.exists(name):
            os.remove(name)
    db = sqlite3.connect(old)
    db.execute(KEYWORDS_ONLY_FILES)
    db.execute("ATTACH DATABASE ? AS current", (path,))
    db.execute("CREATE TABLE file_stamps(path TEXT PRIMARY KEY NOT NULL, date_modified TEXT NOT NULL, "
               "meta_modified TEXT NOT NULL, row_id INTEGER NOT NULL) WITHOUT ROWID")
    db.execute(f"INSERT INTO files(rowid, {COLUMNS}) SELECT rowid, {COLUMNS} FROM current.files")
    db.execute("INSERT INTO file_stamps SELECT * FROM current.file_stamps")
    db.commit()
    db.execute("DETACH DATABASE current")
    db.execute("PRAGMA journal_mode=WAL")
    db.close()
    for name in (path + "-wal", path + "-shm"):
        if os.path.exists(name):
            os.remove(name)
    os.replace(old, path)


def successor_build(installed, base, account):
    """The previous version's index asked once: the seconds its successor
    took to build (from the helper's own line), and the seconds the request
    that started it took (answered from the old index)."""
    log = os.path.join(base, "Helpers", "norrith-helper", "norrith.log")
    if os.path.exists(log):
        os.remove(log)
    helper.write_config(base, settings(base, True, loglevel=3))
    with helper.Helper(installed) as running:
        _, answered = running.timed_request(helper.search_request(account))
        deadline = time.monotonic() + 3600
        seconds = None
        while seconds is None and time.monotonic() < deadline:
            time.sleep(0.2)
            with open(log, encoding="utf-8", errors="replace") as f:
                for match in FINISHED.finditer(f.read()):
                    if match.group(1) == account:
                        seconds = float(match.group(2))
        running.request(helper.search_request(account))  # puts it in place
    with sqlite3.connect(index_path(base, account)) as db:
        columns = [row[1] for row in db.execute("PRAGMA table_info(files)")]
    if "content_text" not in columns:
        raise RuntimeError("the successor did not take the old index's place")
    return seconds, answered


def measure(report, installed, base, account, documents, pdf_account, pdf_count, runs, cold_runs, parts="all",
            before=None):
    """Adds the rows to bench.py's report."""
    if parts == "pdf":
        return measure_pdf(report, installed, base, pdf_account, pdf_count, runs, before)
    first = interleaved_runs(cold_runs, {
        "keywords": lambda: first_indexing(installed, base, account, whole_text=False),
        "whole": lambda: first_indexing(installed, base, account, whole_text=True),
    })
    report.compare(f"first indexing, whole documents ({documents})", first["whole"],
                   "keywords' part only", first["keywords"])
    first_indexing(installed, base, account, whole_text=False)
    keywords_size, rows = bytes_per_entry(base, account)
    first_indexing(installed, base, account, whole_text=True)
    whole_size, _ = bytes_per_entry(base, account)
    report.note(f"index size per entry ({rows} entries)",
                f"{whole_size:.0f} B with whole documents, {keywords_size:.0f} B keywords' part only "
                f"({whole_size / keywords_size:.2f}x)")

    measure_pdf(report, installed, base, pdf_account, pdf_count, runs)

    builds, answers = [], []
    for _ in range(cold_runs):
        first_indexing(installed, base, account, whole_text=True)
        make_previous_version(base, account)
        seconds, answered = successor_build(installed, base, account)
        builds.append(Sample(seconds, 0.0))
        answers.append(answered)
    report.compare(f"upgraded index: successor built ({rows} entries)", builds, "first indexing, whole documents",
                   first["whole"])
    report.note("upgraded index: request that starts it (old index answers)",
                f"{median(answers).wall * 1000:.0f} ms")


def measure_pdf(report, installed, base, pdf_account, pdf_count, runs, before=None):
    """The first indexing of an account of PDFs only (its walk and writes are
    a few milliseconds), whole documents and the keywords' part only, against
    pdftotext of the same files; with `before` (another build of the helper,
    installed beside this one), its whole documents in the same rounds."""
    measures = {
        "tool": lambda: baselines.pdftotext_all(pdf_pdfs(base, pdf_account)),
        "whole": lambda: first_indexing(installed, base, pdf_account, whole_text=True),
        "keywords": lambda: first_indexing(installed, base, pdf_account, whole_text=False),
    }
    if before:
        measures["before"] = lambda: first_indexing(before, base, pdf_account, whole_text=True)
    pdf = interleaved_runs(runs, measures)
    report.compare(f"PDF text, whole documents ({pdf_count} PDFs)", pdf["whole"], "pdftotext", pdf["tool"], 0.5)
    if before:
        report.compare(f"PDF text, whole documents, before ({pdf_count} PDFs)", pdf["before"], "pdftotext", pdf["tool"])
    report.compare(f"PDF text, keywords' part only ({pdf_count} PDFs)", pdf["keywords"], "pdftotext", pdf["tool"])


def pdf_pdfs(base, pdf_account):
    root = os.path.join(account_dir(base, pdf_account), "account.web")
    return sorted(os.path.join(root, name) for name in os.listdir(root) if name.endswith(".pdf"))


def copy_pdfs(source, root):
    """A flat tree of the PDFs of `source`."""
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    tree = treegen.Tree(root)
    for name in sorted(os.listdir(source)):
        if name.lower().endswith(".pdf"):
            shutil.copyfile(os.path.join(source, name), os.path.join(root, name))
            tree.pdfs.append(os.path.join(root, name))
    return tree


class PrintedReport:
    """The rows of bench.py's report, printed as they come: medians of wall
    and CPU seconds, and the medians of the per-round ratios."""

    def compare(self, figure, values, baseline_name, baselines_, target=None):
        v, b = median(values), median(baselines_)
        wall = median_ratio(values, baselines_, "wall")
        cpu = median_ratio(values, baselines_, "cpu")
        goal = f" (target <= {target})" if target else ""
        cpu_text = f"{cpu:.2f}x" if cpu is not None else "-"
        print(f"| {figure} | {v.wall:.3f} s (CPU {v.cpu:.3f} s) | {baseline_name} {b.wall:.3f} s (CPU {b.cpu:.3f} s) "
              f"| {wall:.2f}x (CPU {cpu_text}){goal} |", flush=True)

    def note(self, figure, text):
        print(f"| {figure} | {text} | | |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--pdf-copies", type=int, default=15)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cold-runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=20241)
    parser.add_argument("--parts", choices=("all", "pdf"), default="all")
    parser.add_argument("--pdf-dir", help="the PDF account's documents: the PDFs of this folder")
    parser.add_argument("--before", help="another build of the helper, measured in the same rounds (--parts pdf)")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    base = os.path.join(work, "server")
    installed = helper.install(os.path.abspath(args.helper), base, settings(base, True))
    before = None
    if args.before:
        # Beside the other, so that it reads the same configuration file.
        before = os.path.join(os.path.dirname(installed), "norrith-helper-before")
        shutil.copy2(os.path.abspath(args.before), before)
    tree = treegen.build_tree(os.path.join(account_dir(base, "alice"), "account.web"), args.seed, args.entries)
    documents = f"{len(tree.entries)} entries, {len(tree.pdfs)} PDFs"
    pdf_root = os.path.join(account_dir(base, "pdfs"), "account.web")
    if args.pdf_dir:
        pdf_tree = copy_pdfs(args.pdf_dir, pdf_root)
    else:
        pdf_tree = treegen.build_pdf_tree(pdf_root, args.pdf_copies)
    print(f"tree: {documents}; PDF tree: {len(pdf_tree.pdfs)} PDFs")
    print("| Figure | Value | Baseline | Ratio |")
    print("|---|---|---|---|")
    report = PrintedReport()
    measure(report, installed, base, "alice", documents, "pdfs", len(pdf_tree.pdfs), args.runs, args.cold_runs,
            args.parts, before)
    return 0


if __name__ == "__main__":
    sys.exit(main())
