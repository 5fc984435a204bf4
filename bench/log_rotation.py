#!/usr/bin/env python3
"""Lines lost when logrotate rotates norrith.log during a burst of requests.

Runs the real executable (installed beside a server tree), pipelines a burst
of requests that each write one "Received:" line, and runs logrotate once
when half of the answers are in. Counts which request lines reached a log
file (the live one or the rotated one) for two stanzas:

  copytruncate  logrotate copies the file, then truncates it in place: lines
                written between the copy and the truncation are gone
  reopen        logrotate renames the file (nocreate); the helper notices the
                name no longer names its file and opens a new one

The log starts with LOG_MB of older lines, as a log due for rotation does,
since the copy takes longer the larger the file.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import helper

STANZAS = {
    "copytruncate": "copytruncate\n  nocompress",
    "reopen": "nocreate\n  compress\n  delaycompress",
}


def run_trial(executable, work, method, requests, log_mb):
    shutil.rmtree(work, ignore_errors=True)
    base = os.path.join(work, "server")
    os.makedirs(os.path.join(base, "Accounts"))
    installed = helper.install(executable, base, {"basedir": base, "liveindex": "off", "loglevel": "3"})
    log = os.path.join(os.path.dirname(installed), "norrith.log")
    with open(log, "w") as f:
        old = "2026-01-01 00:00:00 INFO an older line of the log, kept to give the file its size\n"
        f.write(old * (log_mb * 1024 * 1024 // len(old)))
    config = os.path.join(work, "logrotate.conf")
    with open(config, "w") as f:
        f.write(f'"{log}" {{\n  rotate 3\n  missingok\n  notifempty\n  {STANZAS[method]}\n}}\n')

    process = subprocess.Popen([installed], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, bufsize=0)
    half = threading.Event()

    def rotate():
        half.wait()
        subprocess.run(["logrotate", "-f", "-s", os.path.join(work, "state"), config], check=True)

    rotator = threading.Thread(target=rotate)
    rotator.start()
    writer = threading.Thread(target=lambda: process.stdin.write(
        "".join(f"{n} INTF\n" for n in range(1, requests + 1)).encode()))
    start = time.perf_counter()
    writer.start()
    answered = 0
    buffered = b""
    while answered < requests:
        chunk = os.read(process.stdout.fileno(), 1 << 16)
        if not chunk:
            raise RuntimeError("helper closed its output")
        buffered += chunk
        lines = buffered.split(b"\r\n")
        buffered = lines.pop()
        answered += sum(1 for line in lines if line.endswith(b" INTF 1"))
        if answered >= requests // 2:
            half.set()
    seconds = time.perf_counter() - start
    writer.join()
    rotator.join()
    # One more line after the identity check's period, then the end.
    time.sleep(1.1)
    process.stdin.write(b"last QUIT\n")
    process.stdin.close()
    process.wait(timeout=30)

    seen = {}
    live = 0
    received = re.compile(rb" INFO Received: (\d+) INTF$")
    for name in (log, log + ".1"):
        if not os.path.exists(name):
            continue
        with open(name, "rb") as f:
            for line in f:
                match = received.search(line.rstrip(b"\n"))
                if match:
                    live += name == log
                    seen[int(match.group(1))] = seen.get(int(match.group(1)), 0) + 1
    lost = requests - len(seen)
    doubled = sum(1 for count in seen.values() if count > 1)
    with open(log, "rb") as f:
        holes = f.read().count(b"\0")
    return lost, doubled, holes, live, requests / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--requests", type=int, default=200000)
    parser.add_argument("--log-mb", type=int, default=64)
    parser.add_argument("--trials", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("logrotate") is None:
        sys.exit("logrotate is missing (scripts/install-deps.sh installs it)")
    print(f"{args.requests} requests a burst, log of {args.log_mb} MiB before it, {args.trials} trials")
    print("| method | lines lost per trial | lines written twice | NUL bytes | lines in the new file | requests/s |")
    print("|---|---|---|---|---|---|")
    for method in STANZAS:
        results = [run_trial(os.path.abspath(args.helper), os.path.join(args.work, method), method,
                             args.requests, args.log_mb) for _ in range(args.trials)]
        print(f"| {method} | {' '.join(str(r[0]) for r in results)} | "
              f"{sum(r[1] for r in results)} | {sum(r[2] for r in results)} | "
              f"{' '.join(str(r[3]) for r in results)} | {int(sum(r[4] for r in results) / len(results))} |")


if __name__ == "__main__":
    main()
