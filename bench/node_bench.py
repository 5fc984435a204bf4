#!/usr/bin/env python3
"""The live watcher at the size of a node: many accounts served by one
helper, once per watch backend (inotify, fanotify) in one run.

Prints, per backend: arming time and CPU against the number of folders
(drawn as a plot), CPU per re-arm, kernel memory held, the helper's peak
resident memory, write -> hub latency for changes spread over the accounts,
and the helper CPU per event that happens outside the storage on the same
file system. CPU is read from the kernel's per-thread run time
(/proc/<pid>/task/<tid>/schedstat, nanoseconds); the watch thread is the
one named "norrith-watch".
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

import helper
import node_tree
from bench import machine_facts
from hub import Hub

BACKENDS = ("inotify", "fanotify")
POLL = 0.002            # seconds between looks at the log
ARM_TIMEOUT = 600.0
REARM_PERIOD = 240.0    # the helper's fixed re-arm period
WATCH_THREAD = "norrith-watch"


# ---------------------------------------------------------------- process facts

def thread_cpu(pid, name=None):
    """Run time in seconds of the process's live threads (or of those named
    `name`), at nanosecond resolution."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for task in tasks:
        try:
            if name is not None:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    if f.read().strip() != name:
                        continue
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def has_thread(pid, name):
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() == name:
                    return True
    except OSError:
        pass
    return False


def slab_bytes(names):
    """Bytes held by the named kernel slabs (active objects x object size), or
    None when /proc/slabinfo cannot be read."""
    try:
        with open("/proc/slabinfo") as f:
            lines = f.readlines()[2:]
    except OSError:
        return None
    held = {}
    for line in lines:
        fields = line.split()
        if fields and fields[0] in names:
            held[fields[0]] = (int(fields[1]), int(fields[3]))
    return held


class Log:
    """The helper's log, read from where it stood when the helper started."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.text = ""

    def _read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return
        self.offset += len(chunk)
        self.text += chunk.decode("utf-8", "replace")

    def wait_for(self, fragment, timeout, start=0):
        """(monotonic time the fragment was seen, position after it) once it
        appears at or after `start`; None on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            self._read()
            at = self.text.find(fragment, start)
            if at >= 0:
                return time.monotonic(), self.text.find("\n", at) + 1
            if time.monotonic() > deadline:
                return None
            time.sleep(POLL)

    def line_with(self, fragment, start=0):
        self._read()
        at = self.text.find(fragment, start)
        if at < 0:
            return None
        return self.text[self.text.rfind("\n", 0, at) + 1:self.text.find("\n", at)]


# ---------------------------------------------------------------- one helper

def config_for(base, backend, domains, hub_url):
    return {"basedir": base, "liveindex": "on", "domains": ",".join(domains), "watch_backend": backend,
            "hub_url": hub_url, "loglevel": "3"}


class Armed:
    """A helper started on the node and armed, with what arming cost."""

    def __init__(self, installed, base, config):
        helper.write_config(base, config)
        self.log = Log(os.path.join(base, "Helpers", "norrith-helper", "norrith.log"))
        started = time.monotonic()
        self.helper = helper.Helper(installed)
        self.pid = self.helper.process.pid
        seen = self.log.wait_for("[Watcher] starting, ", ARM_TIMEOUT)
        armed = self.log.wait_for("[Watcher] armed ", ARM_TIMEOUT)
        if armed is None:
            raise RuntimeError("the helper never armed:\n" + self.log.text[-2000:])
        self.armed_at, self.after_armed = armed
        self.process_cpu = self.helper.cpu_seconds()
        self.named = has_thread(self.pid, WATCH_THREAD)
        # The watch thread's own run time is the arming alone; without a
        # named thread (an older build) the whole process's is taken.
        self.arm_cpu = thread_cpu(self.pid, WATCH_THREAD) if self.named else self.process_cpu
        self.arm_wall = self.armed_at - (seen[0] if seen else started)
        line = self.log.line_with("[Watcher] armed ")
        self.watches = int(line.split("[Watcher] armed ")[1].split()[0])
        self.limit_reached = "watch limit reached" in self.log.text
        backend_line = self.log.line_with("[Watcher] watch backend")
        self.backend_line = backend_line.split("[Watcher] ", 1)[1] if backend_line else ""

    def close(self):
        self.helper.close()


def arming_sweep(installed, base, backend, accounts, points, hub_url):
    """Arming figures for serving the first k domains, for each k in points."""
    sizes = node_tree.domain_sizes(accounts)
    rows = []
    for k in points:
        domains = [node_tree.domain_name(i) for i in range(k)]
        served = sum(sizes[:k])
        armed = Armed(installed, base, config_for(base, backend, domains, hub_url))
        armed.close()
        folders = served * len(node_tree.FOLDERS)
        rows.append({"accounts": served, "folders": folders, "watches": armed.watches, "cpu": armed.arm_cpu,
                     "process_cpu": armed.process_cpu, "wall": armed.arm_wall, "limit": armed.limit_reached,
                     "backend_line": armed.backend_line})
        print(f"  {backend:8} {served:6} accounts {folders:7} folders: armed {armed.watches} "
              f"in {armed.arm_wall:.3f} s, {armed.arm_cpu:.3f} s CPU"
              f"{' (watch limit reached)' if armed.limit_reached else ''}", flush=True)
    return rows


# ---------------------------------------------------------------- one backend at full size

def meminfo_kb(field):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pick_accounts(accounts, count, seed):
    names = node_tree.account_names(accounts)
    rng = random.Random(seed)
    return rng.sample(names, min(count, len(names)))


def account_of(domain, user):
    return f"{user}@{domain}"


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def latency_run(base, hub, sample, singles, tag, seed):
    """Seconds from a write to the hub's receipt of its path, for changes
    spread over the sampled accounts; the number that never arrived."""
    rng = random.Random(seed)
    latencies, lost = [], 0
    for i in range(singles):
        domain, user = sample[i % len(sample)]
        folder = node_tree.CHANGE_FOLDERS[i % len(node_tree.CHANGE_FOLDERS)]
        relative = f"{folder}/{tag}-{i}.txt" if folder else f"{tag}-{i}.txt"
        time.sleep(rng.uniform(0.0, 0.1))  # changes land anywhere in the publish cycle
        written = time.monotonic()
        write_file(os.path.join(node_tree.storage_root(base, domain, user), relative), f"change {i}\n")
        arrived = hub.wait_for(account_of(domain, user), [relative], timeout=10).get(relative)
        if arrived is None:
            lost += 1
        else:
            latencies.append(arrived - written)
    return latencies, lost


def window_cpu(pid, base, hub, sample, seconds, tag, outside_dir=None, rate=0):
    """Helper CPU over a window in which a few changes land in the storage
    (5 a second, all checked to arrive) and, with `outside_dir`, a writer
    creates and deletes files there at `rate` files a second. Returns (CPU
    seconds, outside events made, storage changes lost)."""
    stop = threading.Event()
    made = [0]

    def outside_writer():
        os.makedirs(outside_dir, exist_ok=True)
        interval = 1.0 / rate
        next_at = time.monotonic()
        i = 0
        while not stop.is_set():
            path = os.path.join(outside_dir, f"noise-{i % 64}.tmp")
            write_file(path, "noise\n")
            os.unlink(path)
            made[0] += 2  # a creation and a deletion
            i += 1
            next_at += interval
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    writer = threading.Thread(target=outside_writer) if outside_dir else None
    cpu_start = thread_cpu(pid)
    if writer:
        writer.start()
    expected = {}
    started = time.monotonic()
    i = 0
    while time.monotonic() - started < seconds:
        domain, user = sample[i % len(sample)]
        relative = f"Music/{tag}-{i}.txt"
        write_file(os.path.join(node_tree.storage_root(base, domain, user), relative), "in storage\n")
        expected.setdefault(account_of(domain, user), []).append(relative)
        i += 1
        time.sleep(0.2)
    stop.set()
    if writer:
        writer.join()
    lost = 0
    for account, paths in expected.items():
        lost += len(paths) - len(hub.wait_for(account, paths, timeout=10))
    time.sleep(0.5)  # the last changes applied and published
    return thread_cpu(pid) - cpu_start, made[0], lost


def full_run(installed, base, work, backend, accounts, sample, args):
    hub = Hub()
    figures = {"backend": backend}
    try:
        domains = [node_tree.domain_name(i) for i in range(len(node_tree.DOMAIN_SHARES))]
        unreclaimable_before = meminfo_kb("SUnreclaim")
        armed = Armed(installed, base, config_for(base, backend, domains, hub.url))
        pid = armed.pid
        figures.update({"watches": armed.watches, "arm_cpu": armed.arm_cpu, "arm_wall": armed.arm_wall,
                        "limit": armed.limit_reached, "backend_line": armed.backend_line,
                        "unreclaimable_kb": meminfo_kb("SUnreclaim") - unreclaimable_before})
        print(f"  {backend}: armed {armed.watches} in {armed.arm_wall:.3f} s, {armed.arm_cpu:.3f} s CPU", flush=True)

        latencies, lost = latency_run(base, hub, sample, args.singles, f"lat-{backend}", args.seed)
        figures["latencies"] = latencies
        figures["latency_lost"] = lost
        print(f"  {backend}: latency p50 {statistics.median(latencies) * 1000:.1f} ms, lost {lost}", flush=True)

        quiet_cpu, _, quiet_lost = window_cpu(pid, base, hub, sample, args.outside_seconds, f"quiet-{backend}")
        noisy_cpu, events, noisy_lost = window_cpu(pid, base, hub, sample, args.outside_seconds,
                                                   f"noisy-{backend}", os.path.join(work, "outside"),
                                                   args.outside_rate)
        figures.update({"quiet_cpu": quiet_cpu, "noisy_cpu": noisy_cpu, "outside_events": events,
                        "window_lost": quiet_lost + noisy_lost})
        per_event = max(noisy_cpu - quiet_cpu, 0.0) / events if events else 0.0
        figures["outside_us"] = per_event * 1e6
        print(f"  {backend}: {events} outside events, {per_event * 1e6:.2f} us helper CPU each", flush=True)

        # The re-arm: the watch thread's CPU from just before it to the next
        # "armed" line, and the time between the two log lines.
        if args.rearm:
            until = armed.armed_at + REARM_PERIOD - 3 - time.monotonic()
            if until > 0:
                time.sleep(until)
            before = thread_cpu(pid, WATCH_THREAD)
            rearming = armed.log.wait_for("[Watcher] re-arming", 30, armed.after_armed)
            again = armed.log.wait_for("[Watcher] armed ", ARM_TIMEOUT, rearming[1]) if rearming else None
            if again:
                figures["rearm_cpu"] = thread_cpu(pid, WATCH_THREAD) - before
                figures["rearm_wall"] = again[0] - rearming[0]
                print(f"  {backend}: re-armed in {figures['rearm_wall']:.3f} s, {figures['rearm_cpu']:.3f} s CPU",
                      flush=True)
        figures["peak_rss_mb"] = armed.helper.peak_resident_bytes() / 1e6
        armed.close()
    finally:
        hub.close()
    return figures


# ---------------------------------------------------------------- report

def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * share // 100) - 1)] if ordered else float("nan")


def draw_plot(sweeps, path):
    """Arming CPU against the number of folders, one line per backend (SVG by
    gnuplot); skipped with a note when gnuplot is missing."""
    if shutil.which("gnuplot") is None:
        print("(gnuplot not installed: no plot)")
        return
    data = path + ".dat"
    with open(data, "w") as f:
        for backend, rows in sweeps.items():
            f.write(f"# {backend}\n")
            for row in rows:
                f.write(f"{row['folders']} {row['cpu']:.6f}\n")
            f.write("\n\n")
    plots = ", ".join(f"'{data}' index {i} with linespoints title '{backend}'" for i, backend in enumerate(sweeps))
    script = (f"set terminal svg size 720,440; set output '{path}'; "
              "set title 'Arming the watcher: CPU against folders served'; "
              "set xlabel 'folders in the served accounts'; set ylabel 'CPU seconds to arm (watch thread)'; "
              "set key left top; set grid; set logscale y; "
              f"plot {plots}")
    subprocess.run(["gnuplot", "-e", script], check=True)
    os.unlink(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--lookup-bench", help="the owning-root lookup benchmark program")
    parser.add_argument("--work", required=True)
    parser.add_argument("--accounts", type=int, default=20000, help="accounts on the node (100000: a large node)")
    parser.add_argument("--singles", type=int, default=100, help="changes timed from write to hub, per backend")
    parser.add_argument("--outside-seconds", type=float, default=10.0)
    parser.add_argument("--outside-rate", type=int, default=1000, help="files created and deleted a second")
    parser.add_argument("--no-rearm", dest="rearm", action="store_false", help="skip the 240 s wait for a re-arm")
    parser.add_argument("--seed", type=int, default=20241)
    parser.add_argument("--json")
    parser.add_argument("--plot")
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    base = os.path.join(work, "server")
    facts = machine_facts()
    print(f"machine: {facts['nproc']} cores, {facts['cpu']}, {facts['memory_gib']} GiB, Linux {facts['kernel']}; "
          f"inotify max_user_watches {open('/proc/sys/fs/inotify/max_user_watches').read().strip()}", flush=True)
    started = time.monotonic()
    if node_tree.build(base, args.accounts):
        print(f"node built: {time.monotonic() - started:.0f} s", flush=True)
    installed = helper.install(os.path.abspath(args.helper), base, {"basedir": base})
    folders_each = len(node_tree.FOLDERS)
    print(f"node: {args.accounts} accounts x {folders_each} folders and {len(node_tree.FILE_FOLDERS)} files", flush=True)

    results = {"machine": facts, "accounts": args.accounts}
    if args.lookup_bench:
        out = subprocess.run([args.lookup_bench, str(args.accounts), "10000"], check=True, capture_output=True,
                             text=True).stdout
        results["lookup"] = json.loads(out)

    # Pre-built indexes for the accounts the changes land in, as on a node
    # whose users have searched before; both backends find them the same.
    sample = pick_accounts(args.accounts, 50, args.seed)
    helper.write_config(base, {"basedir": base})
    with helper.Helper(installed) as running:
        for domain, user in sample:
            running.request(helper.search_request(account_of(domain, user)))

    sweeps = {}
    full = {}
    points = list(range(1, len(node_tree.DOMAIN_SHARES)))
    for backend in BACKENDS:
        print(f"{backend}: arming against the node's size", flush=True)
        sweeps[backend] = arming_sweep(installed, base, backend, args.accounts, points, "http://127.0.0.1:9/publish")
        print(f"{backend}: the whole node", flush=True)
        full[backend] = full_run(installed, base, work, backend, args.accounts, sample, args)
        sweeps[backend].append({"accounts": args.accounts, "folders": args.accounts * folders_each,
                                "watches": full[backend]["watches"], "cpu": full[backend]["arm_cpu"],
                                "wall": full[backend]["arm_wall"], "limit": full[backend]["limit"]})
    results["sweeps"] = sweeps
    results["full"] = full

    rows = []

    def row(figure, value, target=None, met=None):
        rows.append((figure, value, target or "", {True: "ok", False: "MISSED", None: ""}[met]))

    three = next((r for r in sweeps["inotify"] if r["accounts"] == round(args.accounts * 0.15)), None)
    whole = sweeps["inotify"][-1]
    if three and whole["watches"] and three["watches"]:
        per_small = three["cpu"] / three["watches"]
        per_large = whole["cpu"] / whole["watches"]
        ratio = per_large / per_small
        row(f"inotify CPU per watch, {three['accounts']} accounts", f"{per_small * 1e6:.1f} us")
        row(f"inotify CPU per watch, {whole['accounts']} accounts", f"{per_large * 1e6:.1f} us")
        row("  ratio (linear arming)", f"{ratio:.2f}", "<= 1.3", ratio <= 1.3)
    if "lookup" in results:
        lookup = results["lookup"]
        row(f"owning root of a change, {lookup['roots']} roots", f"{lookup['lookup_ns'] / 1000:.2f} us", "<= 2 us",
            lookup["lookup_ns"] <= 2000)
        row("  against one hash probe of the root", f"{lookup['lookup_ns'] / lookup['floor_ns']:.2f}x")
        row("  against the longest-first scan", f"{lookup['lookup_ns'] / lookup['scan_ns']:.4f}x")
    for backend in BACKENDS:
        f = full[backend]
        row(f"{backend}: armed", f"{f['watches']} {'marks' if backend == 'fanotify' else 'watches'}"
            + (" (watch limit reached)" if f["limit"] else ""))
        target = backend == "fanotify"
        row(f"{backend}: arming wall", f"{f['arm_wall']:.3f} s", "<= 0.1 s" if target else None,
            f["arm_wall"] <= 0.1 if target else None)
        row(f"{backend}: arming CPU", f"{f['arm_cpu']:.3f} s", "<= 0.1 s" if target else None,
            f["arm_cpu"] <= 0.1 if target else None)
        if "rearm_cpu" in f:
            row(f"{backend}: re-arm wall", f"{f['rearm_wall']:.3f} s", "<= 0.1 s" if target else None,
                f["rearm_wall"] <= 0.1 if target else None)
            row(f"{backend}: re-arm CPU", f"{f['rearm_cpu']:.3f} s", "<= 0.1 s" if target else None,
                f["rearm_cpu"] <= 0.1 if target else None)
        row(f"{backend}: kernel unreclaimable slab grown by arming", f"{f['unreclaimable_kb'] / 1024:.1f} MB")
        if backend == "inotify":
            slabs = slab_bytes({"ext4_inode_cache"})
            if slabs and "ext4_inode_cache" in slabs:
                size = slabs["ext4_inode_cache"][1]
                row("inotify: inodes pinned by watches", f"{f['watches']} x {size} B = "
                    f"{f['watches'] * size / 1e6:.0f} MB (lower bound: folders below are watched too)")
        row(f"{backend}: helper peak RSS", f"{f['peak_rss_mb']:.0f} MB")
        lat = f["latencies"]
        row(f"{backend}: write -> hub p50 / p99 ({len(lat)} changes)",
            f"{statistics.median(lat) * 1000:.1f} / {percentile(lat, 99) * 1000:.1f} ms")
        row(f"{backend}: outside events, helper CPU each", f"{f['outside_us']:.2f} us",
            "<= 2 us" if target else None, f["outside_us"] <= 2 if target else None)
        lost = f["latency_lost"] + f["window_lost"]
        row(f"{backend}: changes lost", f"{lost}", "0", lost == 0)
    p50 = {b: statistics.median(full[b]["latencies"]) for b in BACKENDS}
    latency_ratio = p50["fanotify"] / p50["inotify"]
    row("latency p50 fanotify / inotify", f"{latency_ratio:.2f}", "<= 1.1", latency_ratio <= 1.1)

    print()
    for figure, value, target, verdict in rows:
        print(f"{figure:<58} {value:>24}  {target:<9} {verdict}")
    print("\narming sweep (accounts, folders, armed, CPU s, wall s):")
    for backend in BACKENDS:
        for r in sweeps[backend]:
            print(f"  {backend:8} {r['accounts']:7} {r['folders']:8} {r['watches']:7} {r['cpu']:8.3f} {r['wall']:8.3f}")
    if args.plot:
        draw_plot(sweeps, os.path.abspath(args.plot))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(results, rows=rows), f, indent=2)
    print(f"\ntotal {time.monotonic() - started:.0f} s")
    return 0 if all(r[3] != "MISSED" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
