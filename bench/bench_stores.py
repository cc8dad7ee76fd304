"""Data stores over a large generated bundle (3,000 stocks x 10 years, written
once under bench/data/):

- DayBarStore.get_bars of one stock with ~2,500 rows, every field, against the
  same read done in Python with python3-blosc and numpy (decompress the chunks
  the rows overlap, slice, scale and round, build the record array);
- peak memory of opening every store of the bundle, measured in a fresh
  interpreter: opening reads line maps and what each store keeps in memory,
  not every column.
"""
import json
import os
import subprocess
import sys
import time

from _harness import best_ns, report

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LARGE = os.path.join(ROOT, "bench", "data", "large-3000x10")
# the same bundle with 8192-row chunks, where decompression weighs less
SMALL_CHUNKS = os.path.join(ROOT, "bench", "data", "large-3000x10-chunk8192")
sys.path.insert(0, os.path.join(ROOT, "tests"))

import blosc  # noqa: E402
import numpy as np  # noqa: E402

from kestrix.data.converter import StockBarConverter  # noqa: E402
from kestrix.data.ohlcbank import DayBarStore  # noqa: E402


def large_bundle(path=LARGE, chunklen=None):
    if not os.path.exists(os.path.join(path, "instruments.pk")):
        import shutil

        from fixtures.bundle import make_bundle
        shutil.rmtree(path, ignore_errors=True)
        make_bundle(path, n_stocks=3000, years=10, start_year=2010, chunklen=chunklen)
    return path


class PyDayBars(object):
    """The same request in Python: metadata parsed once at opening, chunk
    files read and decompressed per request."""

    def __init__(self, root, rules):
        with open(os.path.join(root, "__rootdirs__")) as f:
            self.names = json.load(f)["names"]
        with open(os.path.join(root, "__attrs__")) as f:
            self.line_map = json.load(f)["line_map"]
        self.cols = {}
        for name in self.names:
            d = os.path.join(root, name)
            with open(os.path.join(d, "meta", "storage")) as f:
                st = json.load(f)
            self.cols[name] = (np.dtype(st["dtype"]), st["chunklen"], d)
        self.rules = rules

    def column(self, name, s, e):
        dtype, L, d = self.cols[name]
        parts = []
        for i in range(s // L, (e - 1) // L + 1):
            with open(os.path.join(d, "data", "__%d.blp" % i), "rb") as f:
                parts.append(blosc.decompress(f.read()[16:]))
        first = (s // L) * L
        return np.frombuffer(b"".join(parts), dtype)[s - first:e - first]

    def get_bars(self, code):
        s, e = self.line_map[code]
        fields = self.names[1:]
        layout = [("datetime", "<u8")] + [
            (f, self.rules[f].dtype if f in self.rules else self.cols[f][0]) for f in fields]
        out = np.empty(e - s, dtype=layout)
        for f in fields:
            data = self.column(f, s, e)
            rule = self.rules.get(f)
            if rule is not None:
                data = data * rule.multiplier
                if rule.round:
                    data = np.round(data, rule.round)
            out[f] = data
        out["datetime"] = self.column(self.names[0], s, e)
        out["datetime"] *= 1000000
        return out


def bars_rows(path, label):
    ours = DayBarStore(os.path.join(path, "stocks.bcolz"), StockBarConverter)
    theirs = PyDayBars(os.path.join(path, "stocks.bcolz"), StockBarConverter._rules)
    lm = ours._index
    # the first stock (rows from 0) and a long-listed one deep inside the table
    codes = ["000001.XSHE"] + [c for c, (s, e) in lm.items() if e - s >= 2500 and s > 3000000][:1]
    rows = []
    for code in codes:
        a, b = ours.get_bars(code), theirs.get_bars(code)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), code
        s, e = lm[code]
        # the reader keeps the chunk it last decompressed, so a repeated read
        # of one stock decompresses nothing
        rows.append(("%s: %d rows, again" % (label, e - s),
                     best_ns(lambda: ours.get_bars(code), 200),
                     best_ns(lambda: theirs.get_bars(code), 50)))
    # first reads: every call takes a stock whose rows lie in other chunks than
    # the previous one's, so every call decompresses what it touches
    chunklen = theirs.cols["close"][1]
    spread, seen = [], set()
    for code, (s, e) in sorted(lm.items(), key=lambda kv: kv[1][0]):
        chunks = set(range(s // chunklen, (e - 1) // chunklen + 1)) if e > s else set()
        if e - s >= 2500 and not chunks & seen:
            spread.append(code)
            seen |= chunks
    spread = spread[:16]
    if len(spread) >= 2:
        rows.append(("%s: first reads x%d" % (label, len(spread)),
                     cycle_ns(ours.get_bars, spread), cycle_ns(theirs.get_bars, spread)))
    return rows


def cycle_ns(get_bars, codes, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        for code in codes:
            get_bars(code)
        best = min(best, (time.perf_counter_ns() - start) / len(codes))
    return best


OPEN_ALL = r"""
import os, sys
import numpy, pandas
path = sys.argv[1]


def peak_kb():
    # VmHWM starts afresh with the new program (ru_maxrss would carry the parent's peak)
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith("VmHWM:")).split()[1])


from kestrix.data import converter as cv
from kestrix.data.ohlcbank import DayBarStore
from kestrix.data.symbolbank import InstrumentStore
from kestrix.data.payoutbank import DividendStore
from kestrix.data.sessioncal import TradingDatesStore
from kestrix.data.termratebank import YieldCurveStore
from kestrix.data.scalebank import SimpleFactorStore
from kestrix.data.calmask import DateSet
j = lambda name: os.path.join(path, name)
before = peak_kb()
stores = [DayBarStore(j("stocks.bcolz"), cv.StockBarConverter),
          DayBarStore(j("indexes.bcolz"), cv.IndexBarConverter),
          DayBarStore(j("futures.bcolz"), cv.FutureDayBarConverter),
          DayBarStore(j("funds.bcolz"), cv.FundDayBarConverter),
          InstrumentStore(j("instruments.pk")), DividendStore(j("original_dividends.bcolz")),
          TradingDatesStore(j("trading_dates.bcolz")), YieldCurveStore(j("yield_curve.bcolz")),
          SimpleFactorStore(j("split_factor.bcolz")), SimpleFactorStore(j("ex_cum_factor.bcolz")),
          DateSet(j("st_stock_days.bcolz")), DateSet(j("suspended_days.bcolz")),
          DayBarStore(j("public_funds.bcolz"), cv.PublicFundDayBarConverter),
          DividendStore(j("public_fund_dividends.bcolz")),
          DateSet(j("non_subscribable_days.bcolz")), DateSet(j("non_redeemable_days.bcolz"))]
after = peak_kb()
print(before, after)
"""


def stock_table_bytes(path):
    root = os.path.join(path, "stocks.bcolz")
    total = 0
    for name in os.listdir(root):
        sizes = os.path.join(root, name, "meta", "sizes")
        if os.path.exists(sizes):
            with open(sizes) as f:
                total += json.load(f)["nbytes"]
    return total


def main():
    path = large_bundle()
    small = large_bundle(SMALL_CHUNKS, 8192)
    report("DayBarStore.get_bars, every field, ns per call",
           bars_rows(path, "default chunks") + bars_rows(small, "8192-row chunks"))
    out = subprocess.run([sys.executable, "-c", OPEN_ALL, path], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout.split()
    before, after = int(out[0]), int(out[1])
    print("Opening every store of the bundle (%s)" % os.path.basename(path))
    print("  peak RSS with the modules loaded %.1f MB, with every store open %.1f MB: "
          "%.1f MB for opening"
          % (before / 1024.0, after / 1024.0, (after - before) / 1024.0))
    print("  (the stock table alone holds %.1f MB uncompressed)"
          % (stock_table_bytes(path) / 2.0 ** 20))


if __name__ == "__main__":
    main()
