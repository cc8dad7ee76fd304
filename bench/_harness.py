"""Shared timing of the benchmarks.

Every comparison runs its sides in turn within each round, the order reversed
from one round to the next, so a busy moment of the machine falls on every side
alike; each round gives one ratio, and a table shows the minimum and the median
of those ratios. Ratios run one way everywhere: the other side's time over
kestrix's, so above 1 kestrix is faster.
"""
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

LEGEND = "ratio = %s time / kestrix time per round (above 1: kestrix faster); min and median"


def calibrate(fns, target_s=0.02):
    """Calls per round so that the slowest side takes about target_s a round."""
    slowest = 0.0
    for fn in fns:
        start = time.perf_counter()
        fn()
        slowest = max(slowest, time.perf_counter() - start)
    return max(1, int(target_s / slowest)) if slowest > 0 else 1000


def rounds_ns(fns, number=None, rounds=9, per=1, warmup=True, loop=False):
    """Time per call (ns, divided by `per` items a call handles) of every callable
    in `fns`: one list per side, one entry per round. A round calls each side
    `number` times in a row (None: calibrated), the sides taking turns. With
    loop=True each side is a loop(n) that runs n iterations itself (no call
    overhead of the harness in the figure) and `number` must be given."""
    if loop and number is None:
        raise ValueError("loop sides need a number of iterations")
    if warmup:
        for fn in fns:
            fn(1) if loop else fn()
    if number is None:
        number = calibrate(fns)
    times = [[] for _ in fns]
    order = list(range(len(fns)))
    clock = time.perf_counter_ns
    for r in range(rounds):
        for i in (order if r % 2 == 0 else order[::-1]):
            fn = fns[i]
            start = clock()
            if loop:
                fn(number)
            else:
                for _ in range(number):
                    fn()
            times[i].append((clock() - start) / (number * per))
    return times


class Row(object):
    """One case: kestrix's and the other side's per-round times."""

    def __init__(self, label, ours, theirs):
        self.label = label
        self.ours = min(ours)
        self.theirs = min(theirs)
        ratios = [t / o for o, t in zip(ours, theirs)]
        self.ratio_min = min(ratios)
        self.ratio_median = statistics.median(ratios)


def compare(label, ours, theirs, number=None, rounds=9, per=1, warmup=True, loop=False):
    """One Row: `ours` (kestrix) against `theirs`, alternated within each round."""
    o, t = rounds_ns([ours, theirs], number, rounds, per, warmup, loop)
    return Row(label, o, t)


def compare_many(ours, others, number=None, rounds=9, per=1, warmup=True, loop=False):
    """Rows of `ours` against each (label, fn) of `others`, all sides taking
    turns in the same rounds."""
    times = rounds_ns([ours] + [fn for _, fn in others], number, rounds, per, warmup, loop)
    return [Row(label, times[0], t) for (label, _), t in zip(others, times[1:])]


UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def report(title, rows, theirs="python", unit="ns"):
    """Prints one aligned table of Rows; times are each side's best round."""
    scale = UNITS[unit]
    print(title)
    print("  " + LEGEND % theirs)
    width = max([28] + [len(r.label) for r in rows])
    print("  %-*s %12s %12s %9s %9s" % (width, "case", "kestrix " + unit, theirs[:9] + " " + unit,
                                        "ratio min", "median"))
    for r in rows:
        print("  %-*s %12.1f %12.1f %8.2fx %8.2fx" % (width, r.label, r.ours / scale,
                                                      r.theirs / scale, r.ratio_min,
                                                      r.ratio_median))
    sys.stdout.flush()
