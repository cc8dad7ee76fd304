"""Shared timing helper for the benchmarks: best of several repeats, so a
moment of machine noise does not count against either side."""
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 2)[0])


def best_ns(fn, number, repeat=7):
    """Best time per call of fn() over `repeat` runs of `number` calls, in ns."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter_ns() - start) / number)
    return best


def best_loop_ns(loop, number, repeat=7):
    """Best time per iteration of loop(number), which runs `number` iterations itself."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        loop(number)
        best = min(best, (time.perf_counter_ns() - start) / number)
    return best


def report(title, rows):
    """rows: (label, ours_ns, python_ns) -> prints one aligned table."""
    print(title)
    print("  %-28s %12s %12s %8s" % ("case", "kestrix ns", "python ns", "ratio"))
    for label, ours, theirs in rows:
        print("  %-28s %12.1f %12.1f %7.2fx" % (label, ours, theirs, theirs / ours))
