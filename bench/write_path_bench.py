"""The index's write path of two executables side by side: the first
indexing of a generated tree (every entry written) and an unchanged refresh
(nothing written), measured in turns on the same tree so that the machine's
load weighs on both alike. Prints the medians and the ratio new / old.

  python3 bench/write_path_bench.py --old OLD --new NEW --work DIR [--entries N]
"""

import argparse
import os
import shutil
import statistics

import treegen
from helper import Helper, install, search_request


def measure(executable, base, account_dir, runs_first, runs_unchanged):
    # The last helper may still be ending: replace its file rather than write into it.
    previous = os.path.join(base, "Helpers", "norrith-helper", "norrith-helper")
    if os.path.exists(previous):
        os.remove(previous)
    installed = install(executable, base, {"indexdir": "idx", "keywords": "on"})
    first, unchanged = [], []
    for _ in range(runs_first):
        shutil.rmtree(os.path.join(account_dir, "idx"), ignore_errors=True)
        with Helper(installed) as helper:
            _, sample = helper.timed_request(search_request("alice", "invoice"))
            first.append(sample.wall)
    with Helper(installed) as helper:
        for _ in range(runs_unchanged):
            _, sample = helper.timed_request(search_request("alice", "invoice"))
            unchanged.append(sample.wall)
    return first, unchanged


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--entries", type=int, default=30000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    base = os.path.join(args.work, "base")
    account_dir = os.path.join(base, "Accounts", "alice.macnt")
    treegen.build_tree(os.path.join(account_dir, "account.web"), 7, args.entries, documents=False)
    results = {"old": ([], []), "new": ([], [])}
    for _ in range(args.rounds):
        for name, executable in (("old", args.old), ("new", args.new)):
            first, unchanged = measure(executable, base, account_dir, 1, 3)
            results[name][0].extend(first)
            results[name][1].extend(unchanged)
    print(f"{args.entries} entries, {args.rounds} rounds, medians in seconds")
    for label, index in (("first indexing", 0), ("unchanged refresh", 1)):
        old = statistics.median(results["old"][index])
        new = statistics.median(results["new"][index])
        print(f"{label:18s} old {old:8.3f}  new {new:8.3f}  new/old {new / old:5.2f}")


if __name__ == "__main__":
    main()
