"""Data stores over a large generated bundle (3,000 stocks x 10 years, written
once under bench/data/):

- DayBarStore.get_bars of one stock with ~2,500 rows, every field, against the
  same read done in Python with python3-blosc and numpy (decompress the chunks
  the rows overlap, slice, scale and round, build the record array). Both sides
  run on one thread and keep the last chunk decompressed for a partial read of
  each column, as the reader does, so repeated reads compare code, not caches;
- first reads of stocks whose rows lie in chunks no other read touches, against
  the same reads and against the floor: raw decompression of the same chunk
  files by libblosc on one thread, from memory and with the files read from
  disk the way the reader reads them, a whole pass in C++ (rawfloor.cpp);
- peak memory of opening every store of the bundle, measured in a fresh
  interpreter: opening reads line maps and what each store keeps in memory,
  not every column.
"""
import ctypes
import json
import os
import subprocess
import sys

from _harness import compare, report

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LARGE = os.path.join(ROOT, "bench", "data", "large-3000x10")
# the same bundle with 8192-row chunks, where decompression weighs less
SMALL_CHUNKS = os.path.join(ROOT, "bench", "data", "large-3000x10-chunk8192")
RAWFLOOR = os.path.join(ROOT, os.environ.get("KX_BUILD_DIR", "build"), "bench",
                        "libkx_rawfloor.so")
sys.path.insert(0, os.path.join(ROOT, "tests"))

import blosc  # noqa: E402
import numpy as np  # noqa: E402

from kestrix.data.converter import StockBarConverter  # noqa: E402
from kestrix.data.ohlcbank import DayBarStore  # noqa: E402

# The reader decompresses on the calling thread; so does every side here.
blosc.set_nthreads(1)


def large_bundle(path=LARGE, chunklen=None):
    if not os.path.exists(os.path.join(path, "instruments.pk")):
        import shutil

        from fixtures.bundle import make_bundle
        print("writing the benchmark bundle %s (once; about a minute)" % path)
        sys.stdout.flush()
        shutil.rmtree(path, ignore_errors=True)
        make_bundle(path, n_stocks=3000, years=10, start_year=2010, chunklen=chunklen)
    return path


def chunk_file(d, i):
    return os.path.join(d, "data", "__%d.blp" % i)


class PyDayBars(object):
    """The same request in Python: metadata parsed once at opening, chunk
    files read and decompressed per request, the last chunk decompressed for
    a partial read of each column kept (the reader's cache)."""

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
            with open(os.path.join(d, "meta", "sizes")) as f:
                size = json.load(f)["shape"][0]
            self.cols[name] = (np.dtype(st["dtype"]), st["chunklen"], d, size)
        self.rules = rules
        self.cache = {}

    def chunk(self, d, i):
        with open(chunk_file(d, i), "rb") as f:
            return blosc.decompress(memoryview(f.read())[16:])

    def column(self, name, s, e):
        dtype, L, d, size = self.cols[name]
        parts = []
        for i in range(s // L, (e - 1) // L + 1):
            lo, hi = max(s, i * L), min(e, (i + 1) * L, size)
            if lo == i * L and hi == min((i + 1) * L, size):
                parts.append(np.frombuffer(self.chunk(d, i), dtype))
                continue
            cached = self.cache.get(name)
            if cached is None or cached[0] != i:
                cached = self.cache[name] = (i, np.frombuffer(self.chunk(d, i), dtype))
            parts.append(cached[1][lo - i * L:hi - i * L])
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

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


class RawChunks(object):
    """The floor of a first read: every chunk file the rows of the codes
    overlap, decompressed whole by libblosc on one thread into a reused buffer,
    either from copies already in memory or with each file read per pass the
    way the reader reads it (open, then its headers and the compressed bytes
    into a reused buffer). A pass is one call into C++ (bench/rawfloor.cpp),
    so the floor carries no Python work per file. No slicing, scaling or
    record."""

    def __init__(self, bars, codes, in_memory):
        self.lib = ctypes.CDLL(RAWFLOOR)
        files = []
        for code in codes:
            s, e = bars.line_map[code]
            for name in bars.names:
                _, L, d, _ = bars.cols[name]
                files += [chunk_file(d, i) for i in range(s // L, (e - 1) // L + 1)]
        self.n = len(files)
        self.out = ctypes.create_string_buffer(8 << 20)
        if in_memory:
            self.loaded = []
            for path in files:
                with open(path, "rb") as f:
                    self.loaded.append(ctypes.create_string_buffer(f.read()))
            self.args = (ctypes.c_void_p * self.n)(
                *[ctypes.addressof(b) + 16 for b in self.loaded])
            self.call = self.lib.kx_raw_memory
        else:
            self.args = (ctypes.c_char_p * self.n)(*[os.fsencode(f) for f in files])
            self.call = self.lib.kx_raw_files
        self.call.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
        self.run()

    def run(self):
        if self.call(self.args, self.n, self.out, len(self.out)) != 0:
            raise RuntimeError("raw decompression failed")


def spread_codes(line_map, chunklen, count=16):
    """Long-listed stocks whose rows share no chunk with each other."""
    spread, seen = [], set()
    for code, (s, e) in sorted(line_map.items(), key=lambda kv: kv[1][0]):
        chunks = set(range(s // chunklen, (e - 1) // chunklen + 1)) if e > s else set()
        if e - s >= 2500 and not chunks & seen:
            spread.append(code)
            seen |= chunks
    return spread[:count]


def bars_rows(path, label, floor_rows):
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
        rows.append(compare("%s: %d rows, again" % (label, e - s), lambda: ours.get_bars(code),
                            lambda: theirs.get_bars(code)))
    # first reads: every call takes a stock whose rows lie in other chunks than
    # the previous one's, so every call decompresses what it touches
    spread = spread_codes(lm, theirs.cols["close"][1])
    if len(spread) >= 2:
        def cycle(get_bars):
            return lambda: [get_bars(code) for code in spread]
        rows.append(compare("%s: first reads x%d" % (label, len(spread)), cycle(ours.get_bars),
                            cycle(theirs.get_bars), number=1, rounds=15, per=len(spread)))
        for in_memory, how in ((True, "decompression only"), (False, "files read, decompressed")):
            raw = RawChunks(theirs, spread, in_memory)
            floor_rows.append(compare("%s: first reads vs %s" % (label, how),
                                      cycle(ours.get_bars), raw.run, number=1, rounds=15,
                                      per=len(spread)))
    return rows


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
    floor = []
    report("DayBarStore.get_bars, every field, ns per call, against Python with python3-blosc",
           bars_rows(path, "default chunks", floor) + bars_rows(small, "8192-row chunks", floor))
    report("First reads against raw decompression of the same chunk files (the floor; "
           "the aim is a ratio of 1/1.2 = 0.83 or more), ns per stock", floor, theirs="raw")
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
