"""Risk(...).all() against the lean numpy form of exactly the 15 figures all()
returns (each intermediate computed once, checked equal to ours), and the cost
of each figure group at the largest length beside one plain pass."""
import math
import time

import numpy as np

from _harness import compare, report, rounds_ns

from kestrix.utils.risk import Risk

F = 244  # daily returns


def lean_all(r, b, risk_free_rate, days):
    """The 15 headline figures as a numpy user writes them for series with
    n >= 2, a nonzero volatility and a drawdown (the benchmark's inputs)."""
    n = len(r)
    rf = risk_free_rate / F
    root_f = math.sqrt(F)
    log_r = np.log1p(r)
    ret = math.expm1(log_r.sum())
    bench = math.expm1(np.log1p(b).sum())
    annual = (1 + ret) ** (365 / days) - 1
    r_mean = r.mean()
    r_dev = r - r_mean
    b_mean = b.mean()
    b_dev = b - b_mean
    beta = r_dev.dot(b_dev) / b_dev.dot(b_dev)
    excess = r_mean - rf
    volatility = math.sqrt(r_dev.dot(r_dev) / (n - 1))
    cum = np.exp(np.cumsum(log_r))
    peak = np.maximum.accumulate(cum)
    max_dd = abs(((cum - peak) / peak).min())
    active = r - b
    active_mean = active.mean()
    active_dev = active - active_mean
    tracking = math.sqrt(active_dev.dot(active_dev) / (n - 1))
    shortfall = np.minimum(active, 0.0)
    downside = math.sqrt(shortfall.dot(shortfall) / (n - 1))
    return {
        "return": ret,
        "annual_return": annual,
        "benchmark_return": bench,
        "benchmark_annual_return": (1 + bench) ** (365 / days) - 1,
        "alpha": (excess - beta * (b_mean - rf)) * F,
        "beta": beta,
        "sharpe": root_f * excess / volatility,
        "max_drawdown": max_dd,
        "volatility": volatility,
        "annual_volatility": volatility * root_f,
        "information_ratio": root_f * active_mean / tracking,
        "downside_risk": downside,
        "sortino": F * excess / (downside * root_f),
        "tracking_error": tracking,
        "calmar": annual / max_dd,
    }


def returns(rng, n):
    r = rng.normal(0.0005, 0.012, n)
    return r, 0.6 * r + rng.normal(0.0002, 0.009, n)


def check_equal(r, b, days):
    ours, lean = Risk(r, b, 0.03, days).all(), lean_all(r, b, 0.03, days)
    assert list(ours) == list(lean)
    for key, value in ours.items():
        assert math.isclose(value, lean[key], rel_tol=1e-9), (key, value, lean[key])


def first_read_ns(r, b, name, rounds=7):
    """Best time of the first read of one figure on a fresh object."""
    best = float("inf")
    for _ in range(rounds):
        risk = Risk(r, b, 0.03, 4000)
        start = time.perf_counter_ns()
        getattr(risk, name)
        best = min(best, time.perf_counter_ns() - start)
    return best


def main():
    rng = np.random.default_rng(2024)
    rows = []
    for n in (250, 2_500, 1_000_000):
        r, b = returns(rng, n)
        days = n * 365 // 244
        check_equal(r, b, days)
        rows.append(compare("{:,} returns".format(n), lambda: Risk(r, b, 0.03, days).all(),
                            lambda: lean_all(r, b, 0.03, days)))
    report("Risk(...).all() against the lean numpy form of its 15 figures, us per call", rows,
           theirs="numpy", unit="us")

    r, b = returns(rng, 1_000_000)
    print("Figure groups at 1,000,000 returns, first read, us (best of 7)")
    lines = [
        ("one pass: numpy r.sum() + b.sum()",
         min(rounds_ns([lambda: (r.sum(), b.sum())], 20, rounds=7)[0])),
        ("construction: log1p sums of r, b",
         min(rounds_ns([lambda: Risk(r, b, 0.03, 4000)], 10, rounds=7)[0])),
        ("downside_risk: the plain sums", first_read_ns(r, b, "downside_risk")),
        ("volatility: + the deviations", first_read_ns(r, b, "volatility")),
        ("alpha: + beta + the alpha pass", first_read_ns(r, b, "alpha")),
        ("max_drawdown: log1p, cumsum, exp", first_read_ns(r, b, "max_drawdown")),
    ]
    for label, ns in lines:
        print("  %-36s %10.1f" % (label, ns / 1e3))


if __name__ == "__main__":
    main()
