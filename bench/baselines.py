"""The floors the helper is measured against, each run as its own tool does it:
GNU find stating every entry, the sqlite3 shell writing the same number of
rows into an FTS5 table in one transaction, and pdftotext over the PDFs."""

import os
import resource
import subprocess
import time

from measure import Sample

# The full-text table as the helper declares it, so both write the same index.
FTS5_TABLE = (
    "CREATE VIRTUAL TABLE files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, "
    "tokenize = 'unicode61 remove_diacritics 2');")


def _children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def _timed(commands, **kwargs):
    """Runs the commands one after another; their wall and CPU seconds."""
    cpu = _children_cpu()
    start = time.perf_counter()
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return Sample(time.perf_counter() - start, _children_cpu() - cpu)


def find_walk(tree_root):
    """find listing and stating every entry of the tree."""
    return _timed([["find", tree_root, "-printf", "%T@ %s %p\n"]])


def _quote(text):
    return "'" + text.replace("'", "''") + "'"


def write_insert_script(entries, script_path):
    """An SQL script inserting one row per entry in a single transaction."""
    with open(script_path, "w", encoding="utf-8") as f:
        f.write("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n" + FTS5_TABLE + "\nBEGIN;\n")
        for entry in entries:
            name = entry.path.rsplit("/", 1)[-1]
            parent = entry.path.rsplit("/", 1)[0] if "/" in entry.path else ""
            modified = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(entry.modified))
            values = [_quote(entry.path), _quote(name), _quote(entry.extension),
                      "1" if entry.is_directory else "0", str(entry.size), _quote(modified),
                      _quote(modified), "'[]'", "''", "''", _quote(parent), "'[]'"]
            f.write("INSERT INTO files VALUES(" + ",".join(values) + ");\n")
        f.write("COMMIT;\n")


def sqlite_inserts(script_path, database_path):
    """The sqlite3 shell running the insert script into a new database."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(database_path + suffix):
            os.remove(database_path + suffix)
    with open(script_path, "rb") as script:
        return _timed([["sqlite3", database_path]], stdin=script)


def pdftotext_all(pdf_paths):
    """pdftotext turning each PDF into UTF-8 text, one after another."""
    return _timed([["pdftotext", "-enc", "UTF-8", path, "-"] for path in pdf_paths])
