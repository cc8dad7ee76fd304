"""The data source's per-call paths over a generated bundle of 3,000 stocks x
10 years (written once under bench/data/, shared with bench_stores.py):

- history_bars(instrument, n, "1d", fields, dt) on a memoised stock, n = 20 and
  250, fields one name ("close") and None, unadjusted ("none") and "pre" over a
  window that spans an ex-cum factor change (so adjustment is no early return);
- get_bar(instrument, dt, "1d"), which the bar map asks for every code at every
  step.

Each against two plain-Python sides over the same memoised arrays and factor
rows, in every table the lean one first:

- lean: per instrument, memoised in a dict as ours memoises its loaders and
  decoded factors, the array, a memoryview of its datetime column (bisected in
  place, leaner than searchsorted, which converts its scalar key at every
  call), its field views and the factor table; the window is a slice of the
  array or of the cached field view, and an adjusted window is scaled by
  per-bar factors gathered vectorised;
- as the steps: the same steps as the data source reads them, with numpy
  (functools.lru_cache memos, searchsorted, the shared vectorised adjustment
  over the factor store's rows).

Both return exactly what ours does (checked once before timing). The sides take
turns within each round; the ratios are Python's time over ours per round (x
faster, higher is better), min and median.

Then, ours alone: the first request of an instrument (its rows decompressed and
the array built) against a warm one, and, in a fresh interpreter, the growth of
peak memory when every stock is touched (whole and traded histories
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
from bisect import bisect_left, bisect_right

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LARGE = os.path.join(ROOT, "bench", "data", "large-3000x10")
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import numpy as np  # noqa: E402
from _harness import compare_many, report  # noqa: E402
from bench_run import rss_kb  # noqa: E402

from fixtures.feedsteps import PySource, scaled_copy  # noqa: E402
from kestrix.data.adjust import FIELDS_REQUIRE_ADJUSTMENT, PRICE_FIELDS  # noqa: E402
from kestrix.data.feedcore import BaseDataSource  # noqa: E402
from kestrix.utils.datetime_func import convert_date_to_int  # noqa: E402
from kestrix.utils.legacyshim import clear_all_cached_functions  # noqa: E402


def large_bundle(path=LARGE):
    if not os.path.exists(os.path.join(path, "instruments.pk")):
        import shutil

        from fixtures.bundle import make_bundle
        shutil.rmtree(path, ignore_errors=True)
        make_bundle(path, n_stocks=3000, years=10, start_year=2010)
    return path


# ------------------------------------------------------------------ the lean Python side

UNADJUSTED_TYPES = frozenset(("Future", "INDX"))


class LeanSource(object):
    """get_bar and history_bars (fields one name or None) as lean plain Python."""

    def __init__(self, source):
        self._source = source
        self._whole, self._traded, self._factors = {}, {}, {}

    def _load(self, instrument, traded):
        if traded:
            bars, memo = self._source._filtered_day_bars(instrument), self._traded
        else:
            bars, memo = self._source._all_day_bars_of(instrument), self._whole
        if bars is None:
            entry = None, None, None
        else:
            entry = bars, memoryview(bars["datetime"]), {n: bars[n] for n in bars.dtype.names}
        memo[instrument] = entry
        return entry

    def _decoded_factors(self, instrument):
        # the factor in force at a datetime is factors[bisect_right(starts, it)]:
        # 1 before the first start
        rows = self._source.get_ex_cum_factor(instrument.order_book_id)
        if rows is None or len(rows) == 0:
            entry = None
        else:
            starts = rows["start_date"]
            factors = np.concatenate(([1.0], rows["ex_cum_factor"]))
            entry = starts, factors, memoryview(starts), memoryview(factors)
        self._factors[instrument] = entry
        return entry

    def get_bar(self, instrument, dt_, frequency):
        if frequency != "1d":
            raise NotImplementedError
        try:
            bars, dates, _ = self._whole[instrument]
        except KeyError:
            bars, dates, _ = self._load(instrument, False)
        if bars is None:
            return None
        key = convert_date_to_int(dt_)
        i = bisect_left(dates, key)
        return bars[i] if i != len(dates) and dates[i] == key else None

    def history_bars(self, instrument, bar_count, frequency, fields, dt_, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if frequency != "1d":
            raise NotImplementedError
        kind = instrument.type
        traded = skip_suspended and kind == "CS"
        try:
            bars, dates, views = (self._traded if traded else self._whole)[instrument]
        except KeyError:
            bars, dates, views = self._load(instrument, traded)
        if bars is None:
            return None
        if fields is None:
            rows = bars
        else:
            rows = views.get(fields)
            if rows is None:
                return None
        end = bisect_right(dates, convert_date_to_int(dt_))
        start = end - bar_count if end > bar_count else 0
        window = rows[start:end]
        if (adjust_type == "none" or kind in UNADJUSTED_TYPES
                or fields is not None and fields not in FIELDS_REQUIRE_ADJUSTMENT):
            return window
        try:
            factors = self._factors[instrument]
        except KeyError:
            factors = self._decoded_factors(instrument)
        if factors is None or start >= end:
            return window
        starts, factors, starts_at, factors_at = factors
        base = (factors_at[bisect_right(starts_at, convert_date_to_int(adjust_orig))]
                if adjust_type == "pre" else 1.0)
        if (factors_at[bisect_right(starts_at, dates[start])] == base
                and factors_at[bisect_right(starts_at, dates[end - 1])] == base):
            return window
        scale = factors[starts.searchsorted(views["datetime"][start:end], "right")] / base
        if fields is not None:
            return window * scale if fields in PRICE_FIELDS else window * (1 / scale)
        return scaled_copy(window, scale)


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


def against(label, call, source, sides, rounds):
    """Rows of ours against each plain-Python side, after checking that every
    side returns what ours does."""
    ours = call(source)
    for _, side in sides:
        theirs = call(side)
        assert ours.tobytes() == theirs.tobytes() and ours.dtype == theirs.dtype
    return compare_many(lambda: call(source), [("%s, %s" % (label, name), lambda s=side: call(s))
                                               for name, side in sides], rounds=rounds)


def timings(bundle, rounds):
    source = BaseDataSource(bundle)
    sides = [("lean", LeanSource(source)), ("as the steps", PySource(source))]
    stocks = [i for i in source.get_all_instruments() if i.type == "CS"]
    inst, day, origin = window_case(source, stocks)
    rows = []
    for n in (20, 250):
        for fields in ("close", None):
            for kind in ("none", "pre"):
                def call(side, n=n, fields=fields, kind=kind):
                    return side.history_bars(inst, n, "1d", fields, day, adjust_type=kind,
                                             adjust_orig=origin)

                if kind == "pre":
                    assert call(source).base is None  # adjusted, not an early return
                rows += against("history_bars n=%d %s %s" % (n, fields or "all", kind), call,
                                source, sides, rounds)
    rows += against("get_bar", lambda side: side.get_bar(inst, day, "1d"), source, sides, rounds)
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
    print("First request of a stock (whole history read, traded history made): %.1f us (best of "
          "3 over %d stocks); a warm request: %.2f us" % (min(firsts) / 1e3, len(some),
                                                          warm / 1e3))


# ------------------------------------------------------------------ memory, in a fresh process

def memory_child(bundle):
    import resource
    base = rss_kb()
    source = BaseDataSource(bundle)
    stocks = [i for i in source.get_all_instruments() if i.type == "CS"]
    end = dt.date(2030, 1, 1)
    arrays = {}  # each once: a stock traded every day shares its whole history
    for s in stocks:
        source.history_bars(s, 20, "1d", "close", end, adjust_type="none")
        for a in (source._all_day_bars_of(s), source._filtered_day_bars(s)):
            if a is not None:
                arrays[id(a)] = a
    memo = sum(a.nbytes for a in arrays.values())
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
