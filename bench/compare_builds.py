#!/usr/bin/env python3
"""Two builds of norrith-helper side by side on one tree, in one run: the
unchanged refresh, a rare-word search, the full dump and a sync naming half
the files, each request of each build interleaved round by round (see
measure.interleaved_runs), so that both see the same machine load. Prints
the medians and the per-round ratios second/first. For changes meant to
leave these figures as they were."""

import argparse
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import helper  # noqa: E402
import treegen  # noqa: E402
from measure import interleaved_runs, median  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("first", help="the executable measured first (the baseline)")
    parser.add_argument("second", help="the executable compared with it")
    parser.add_argument("--work", required=True, help="scratch directory for the tree and the index")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--seed", type=int, default=20241)
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    base = os.path.join(work, "server")
    os.makedirs(os.path.join(base, "Accounts"), exist_ok=True)
    settings = {"basedir": base, "indexdir": "index", "keywords": "off", "liveindex": "off", "loglevel": "1"}
    storage = os.path.join(base, "Accounts", "alice.macnt", "account.web")
    tree = treegen.build_tree(storage, args.seed, args.entries)
    shutil.rmtree(os.path.join(base, "Accounts", "alice.macnt", "index"), ignore_errors=True)
    # Each build in a program folder of its own; both serve the same tree and index.
    installed = {name: helper.install(os.path.abspath(exe), os.path.join(work, name), settings)
                 for name, exe in (("first", args.first), ("second", args.second))}

    files = [entry for entry in tree.entries if not entry.is_directory]
    known = "|".join(entry.path for entry in files[::2])
    requests = {
        "refresh": helper.search_request("alice"),
        "search": helper.search_request("alice", treegen.SEARCH_WORD),
        "dump": helper.full_dump_request("alice"),
        "sync": f"USER alice REQ {{command=fetchFilesIndex;knownPaths={known};}}",
    }
    running = {name: helper.Helper(path) for name, path in installed.items()}
    try:
        running["first"].request(requests["refresh"])  # the first indexing, untimed
        measures = {f"{what} {name}": (lambda h=h, r=r: h.timed_request(r)[1])
                    for name, h in running.items() for what, r in requests.items()}
        samples = interleaved_runs(args.runs, measures)
    finally:
        for h in running.values():
            h.close()

    print(f"{len(tree.entries)} entries, {args.runs} runs; medians in ms (wall / CPU); "
          "ratio = median of the per-round ratios second/first")
    for what in requests:
        first, second = samples[f"{what} first"], samples[f"{what} second"]
        wall = statistics.median(s.wall / f.wall for s, f in zip(second, first))
        cpu = [s.cpu / f.cpu for s, f in zip(second, first) if f.cpu > 0]
        cpu_text = f"{statistics.median(cpu):.3f}" if cpu else "-"
        a, b = median(first), median(second)
        print(f"{what:8s} first {a.wall * 1000:8.1f} / {a.cpu * 1000:7.1f}   second {b.wall * 1000:8.1f} / "
              f"{b.cpu * 1000:7.1f}   ratio wall {wall:.3f}, CPU {cpu_text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
