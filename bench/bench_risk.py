"""Risk(...).all() against the same figures written as numpy expressions, and
the cost of each figure group at the largest length beside one plain pass."""
import sys
import time

import numpy as np

from _harness import best_ns

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests")
from fixtures.risk_numpy import numpy_figures  # noqa: E402

from kestrix.utils.risk import Risk  # noqa: E402


def returns(rng, n):
    r = rng.normal(0.0005, 0.012, n)
    return r, 0.6 * r + rng.normal(0.0002, 0.009, n)


def first_read_ns(r, b, name, repeat=7):
    """Best time of the first read of one figure on a fresh object."""
    best = float("inf")
    for _ in range(repeat):
        risk = Risk(r, b, 0.03, 4000)
        start = time.perf_counter_ns()
        getattr(risk, name)
        best = min(best, time.perf_counter_ns() - start)
    return best


def main():
    rng = np.random.default_rng(2024)
    print("Risk(...).all() against numpy expressions")
    print("  %-12s %14s %14s %8s" % ("returns", "kestrix us", "numpy us", "ratio"))
    for n in (250, 2_500, 1_000_000):
        r, b = returns(rng, n)
        days = n * 365 // 244
        number = 2000 if n < 10_000 else 10
        ours = best_ns(lambda: Risk(r, b, 0.03, days).all(), number)
        theirs = best_ns(lambda: numpy_figures(r, b, 0.03, days), max(1, number // 10))
        print("  %-12s %14.1f %14.1f %7.2fx" % ("{:,}".format(n), ours / 1e3, theirs / 1e3,
                                                 theirs / ours))

    r, b = returns(rng, 1_000_000)
    print("Figure groups at 1,000,000 returns, first read, us")
    rows = [
        ("one pass: numpy r.sum() + b.sum()", best_ns(lambda: (r.sum(), b.sum()), 20)),
        ("construction: log1p sums of r, b", best_ns(lambda: Risk(r, b, 0.03, 4000), 10)),
        ("downside_risk: the plain sums", first_read_ns(r, b, "downside_risk")),
        ("volatility: + the deviations", first_read_ns(r, b, "volatility")),
        ("alpha: + beta + the alpha pass", first_read_ns(r, b, "alpha")),
        ("max_drawdown: log1p, cumsum, exp", first_read_ns(r, b, "max_drawdown")),
    ]
    for label, ns in rows:
        print("  %-36s %10.1f" % (label, ns / 1e3))


if __name__ == "__main__":
    main()
