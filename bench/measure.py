"""Wall-clock and CPU seconds of measured runs, and their medians."""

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


def interleaved_medians(runs, measures):
    """Runs every measure once to warm up, then `runs` rounds of all of them
    in turn, so that each figure and its baseline see the same machine load.
    `measures` maps names to callables returning a Sample; the result maps
    the same names to the medians of both clocks."""
    for measure in measures.values():
        measure()
    samples = {name: [] for name in measures}
    for _ in range(runs):
        for name, measure in measures.items():
            samples[name].append(measure())
    return {name: Sample(statistics.median(s.wall for s in taken), statistics.median(s.cpu for s in taken))
            for name, taken in samples.items()}
