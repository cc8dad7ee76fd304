"""The data source's per-call paths over a generated bundle of 3,000 stocks x
10 years (written once under bench/data/, shared with bench_stores.py):

- history_bars(instrument, n, "1d", fields, dt) on a memoised stock, n = 20 and
  250, fields one name ("close") and None, unadjusted ("none") and "pre" over a
  window that spans an ex-cum factor change (so adjustment is no early return);
- get_bar(instrument, dt, "1d"), which the bar map asks for every code at every
  step.

Each against the same steps written in plain Python with numpy over the same
memoised arrays and the same factor store: the memo lookup (functools.lru_cache),
the day key, the bisection with searchsorted, the slice, the factor gather and
the scaling. The sides take turns within each round; the ratios are Python's
time over ours per round (x faster, higher is better), min and median.

Then, ours alone: the first request of an instrument (its rows decompressed and
the array built) against a warm one, and, in a fresh interpreter, the growth of
peak memory when every stock is touched (whole histories and traded copies
memoised) against the bytes of the memoised arrays (the aim is at most 1.2x).

Usage: bench_feedcore.py [--rounds R] [--skip-memory]
"""
import argparse
import datetime as dt
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LARGE = os.path.join(ROOT, "bench", "data", "large-3000x10")
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import numpy as np  # noqa: E402
from _harness import compare, report  # noqa: E402
from bench_run import rss_kb  # noqa: E402

from fixtures.feedsteps import PySource  # noqa: E402
from kestrix.data.feedcore import BaseDataSource  # noqa: E402
from kestrix.utils.legacyshim import clear_all_cached_functions  # noqa: E402


def large_bundle(path=LARGE):
    if not os.path.exists(os.path.join(path, "instruments.pk")):
        import shutil

        from fixtures.bundle import make_bundle
        shutil.rmtree(path, ignore_errors=True)
        make_bundle(path, n_stocks=3000, years=10, start_year=2010)
    return path


# ------------------------------------------------------------------ timing

def per_call_ns(fn, number):
    start = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - start) / number


def window_case(source, instruments):
    """A stock whose 250 traded days before some day span its last factor change, the
    day 5 bars after that change, and the origin (the last bar: a later factor)."""
    for inst in instruments:
        ex = source.get_ex_cum_factor(inst.order_book_id)
        if ex is None or len(ex) < 2:
            continue
        bars = source._filtered_day_bars(inst)
        k = int(np.searchsorted(bars["datetime"], ex["start_date"][-1]))
        if 250 <= k < len(bars) - 5:
            end = bars["datetime"][k + 5] // 1000000
            day = dt.datetime(int(end // 10000), int(end // 100 % 100), int(end % 100))
            last = bars["datetime"][-1] // 1000000
            origin = dt.date(int(last // 10000), int(last // 100 % 100), int(last % 100))
            return inst, day, origin
    raise SystemExit("no stock with a factor change inside a 250-day window")


def timings(bundle, rounds):
    source = BaseDataSource(bundle)
    py = PySource(source)
    stocks = [i for i in source.get_all_instruments() if i.type == "CS"]
    inst, day, origin = window_case(source, stocks)
    rows = []
    for n in (20, 250):
        for fields in ("close", None):
            for kind in ("none", "pre"):
                def ours(n=n, fields=fields, kind=kind):
                    return source.history_bars(inst, n, "1d", fields, day, adjust_type=kind,
                                               adjust_orig=origin)

                def theirs(n=n, fields=fields, kind=kind):
                    return py.history_bars(inst, n, "1d", fields, day, adjust_type=kind,
                                           adjust_orig=origin)

                a, b = ours(), theirs()
                assert a.tobytes() == b.tobytes() and a.dtype == b.dtype
                if kind == "pre":
                    assert a.base is None  # adjusted, not an early return
                rows.append(compare("history_bars n=%d %s %s" % (n, fields or "all", kind),
                                    ours, theirs, rounds=rounds))
    assert source.get_bar(inst, day, "1d").tolist() == py.get_bar(inst, day, "1d").tolist()
    rows.append(compare("get_bar", lambda: source.get_bar(inst, day, "1d"),
                        lambda: py.get_bar(inst, day, "1d"), rounds=rounds))
    report("Data source per call, %s on %s (%d rounds)" % (inst.order_book_id, day.date(), rounds),
           rows)

    # the first request of an instrument against a warm one
    some = stocks[:300]
    firsts = []
    for _ in range(3):
        clear_all_cached_functions()
        start = time.perf_counter_ns()
        for s in some:
            source.history_bars(s, 20, "1d", "close", day, adjust_type="none")
        firsts.append((time.perf_counter_ns() - start) / len(some))
    warm = per_call_ns(lambda: source.history_bars(some[0], 20, "1d", "close", day,
                                                   adjust_type="none"), 20000)
    print("First request of a stock (whole history read, traded copy made): %.1f us (best of "
          "3 over %d stocks); a warm request: %.2f us" % (min(firsts) / 1e3, len(some),
                                                          warm / 1e3))


# ------------------------------------------------------------------ memory, in a fresh process

def memory_child(bundle):
    import resource
    base = rss_kb()
    source = BaseDataSource(bundle)
    stocks = [i for i in source.get_all_instruments() if i.type == "CS"]
    end = dt.date(2030, 1, 1)
    memo = 0
    for s in stocks:
        source.history_bars(s, 20, "1d", "close", end, adjust_type="none")
        whole, traded = source._all_day_bars_of(s), source._filtered_day_bars(s)
        memo += (whole.nbytes if whole is not None else 0) + (
            traded.nbytes if traded is not None else 0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"growth": (peak - base) * 1024, "memo": memo, "stocks": len(stocks)}))


def memory(bundle):
    out = subprocess.run([sys.executable, __file__, "--memory-child", bundle], check=True,
                         capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    print("Peak memory, every one of %d stocks touched: growth %.1f MB over the imported "
          "interpreter, memoised arrays %.1f MB: %.2fx (aim: at most 1.2x)"
          % (r["stocks"], r["growth"] / 1e6, r["memo"] / 1e6, r["growth"] / max(r["memo"], 1)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--memory-child")
    args = p.parse_args()
    if args.memory_child:
        memory_child(args.memory_child)
        return
    bundle = large_bundle()
    timings(bundle, args.rounds)
    if not args.skip_memory:
        memory(bundle)


if __name__ == "__main__":
    main()
