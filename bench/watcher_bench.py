"""The live watcher measured from outside: the time from a file's write to
the hub's receipt of the message naming it, and a burst of changes of which
none may be lost, neither in the messages nor in the index."""

import os
import random
import shutil
import sqlite3
import statistics
import time
from dataclasses import dataclass

import helper
from hub import Hub

ACCOUNT = "watch"
READY_TIMEOUT = 20.0


@dataclass
class WatcherFigures:
    latencies: list          # seconds, one per single change
    burst_files: int
    burst_in_messages: int
    burst_in_index: int
    burst_seconds: float     # from the first write to the last arrival (or the timeout)
    rescans: int
    burst_after_last_write: float = 0.0  # from the last write to the last arrival

    @property
    def median(self):
        return statistics.median(self.latencies)

    @property
    def p99(self):
        ordered = sorted(self.latencies)
        return ordered[max(0, -(-len(ordered) * 99 // 100) - 1)]  # nearest rank


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _index_paths(database, prefix):
    """Paths below `prefix` that the index holds, read without the helper
    (a request would refresh the account and hide what the watcher missed)."""
    try:
        db = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10)
        try:
            rows = db.execute("SELECT path FROM files WHERE path LIKE ?", (prefix + "%",)).fetchall()
        finally:
            db.close()
        return {row[0] for row in rows}
    except sqlite3.Error:
        return set()


def run(installed, base, settings, singles, burst, seed):
    """Figures of the watcher, or None when this build has no live watcher."""
    account_dir = os.path.join(base, "Accounts", f"{ACCOUNT}.macnt")
    storage = os.path.join(account_dir, "account.web")
    shutil.rmtree(account_dir, ignore_errors=True)
    os.makedirs(os.path.join(storage, "live"))
    os.makedirs(os.path.join(storage, "burst"))
    hub = Hub()
    # The log at its default level: the watcher's own lines are part of its work.
    config = dict(settings, liveindex="on", domains="*", hub_url=hub.url, loglevel="3")
    helper.write_config(base, config)
    log_path = os.path.join(base, "Helpers", "norrith-helper", "norrith.log")
    log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    try:
        with helper.Helper(installed) as running:
            with open(log_path, "rb") as log:
                log.seek(log_start)
                if b"[Watcher] watcher disabled" in log.read():
                    return None
            # The index exists before the watcher's first change.
            running.request(helper.search_request(ACCOUNT))
            if not _wait_until_armed(hub, storage):
                return None
            rng = random.Random(seed)
            latencies = []
            for i in range(singles):
                relative = f"live/single-{i}.txt"
                time.sleep(rng.uniform(0.0, 0.1))  # changes land anywhere in the publish cycle
                written = time.monotonic()
                _write(os.path.join(storage, relative), f"change {i}\n")
                arrived = hub.wait_for(ACCOUNT, [relative], timeout=10).get(relative)
                latencies.append((arrived if arrived is not None else written + 10) - written)

            relatives = [f"burst/file-{i:05d}.txt" for i in range(burst)]
            started = time.monotonic()
            for relative in relatives:
                _write(os.path.join(storage, relative), "burst\n")
            written = time.monotonic()
            arrivals = hub.wait_for(ACCOUNT, relatives, timeout=120)
            finished = max(arrivals.values()) if arrivals else time.monotonic()
            database = os.path.join(account_dir, settings["indexdir"], "files.db")
            in_index = len(_index_paths(database, "burst/") & set(relatives))
            return WatcherFigures(latencies, burst, len(arrivals), in_index, finished - started, hub.rescans,
                                  finished - written)
    finally:
        hub.close()
        helper.write_config(base, settings)


def _wait_until_armed(hub, storage):
    """Writes probe files until one is announced; False when none is."""
    deadline = time.monotonic() + READY_TIMEOUT
    i = 0
    while time.monotonic() < deadline:
        relative = f"live/probe-{i}.txt"
        _write(os.path.join(storage, relative), "probe\n")
        if hub.wait_for(ACCOUNT, [relative], timeout=1.0):
            return True
        i += 1
    return False
