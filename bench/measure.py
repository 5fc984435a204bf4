"""Wall-clock and CPU seconds of measured runs, their medians, and ratios of
runs made side by side."""

import statistics
from dataclasses import dataclass


@dataclass
class Sample:
    wall: float
    cpu: float

    def __sub__(self, other):
        return Sample(self.wall - other.wall, self.cpu - other.cpu)

    def __add__(self, other):
        return Sample(self.wall + other.wall, self.cpu + other.cpu)


def interleaved_runs(runs, measures):
    """Runs every measure once to warm up, then `runs` rounds of all of them
    in turn, so that each figure and its baseline see the same machine load.
    Each round starts one measure further on, so that no measure always
    follows the same one (and inherits its caches or its disk writes).
    `measures` maps names to callables returning a Sample; the result maps
    the same names to their lists of samples, one per round."""
    names = list(measures)
    for measure in measures.values():
        measure()
    samples = {name: [] for name in names}
    for round_number in range(runs):
        start = round_number % len(names)
        for name in names[start:] + names[:start]:
            samples[name].append(measures[name]())
    return samples


def median(samples):
    return Sample(statistics.median(s.wall for s in samples), statistics.median(s.cpu for s in samples))


def paired(first, second, combine):
    """`combine` applied round by round to two lists of samples."""
    return [combine(a, b) for a, b in zip(first, second)]


def median_ratio(values, baselines, clock):
    """The median of the per-round ratios: load that drifts between rounds
    cancels out, since each round measures both sides."""
    ratios = [getattr(v, clock) / getattr(b, clock) for v, b in zip(values, baselines) if getattr(b, clock) > 0]
    return statistics.median(ratios) if ratios else None
