"""A missing or damaged table fails the same way in every store: FileNotFoundError
for what is not there, OSError for what is corrupt or truncated, each naming the
file; never a crash. The same holds for damage that would read as wrong data
where a check is cheap (byte strings where numbers are stored, dates that are
not integers, a line map whose ranges are not the table's rows, a reordered
table, a chunk unshuffled by another type size)."""
import datetime as dt
import json
import os
import shutil

import numpy as np
import pandas as pd
import pytest

from fixtures.bcolzwrite import write_carray
from fixtures.bundle import make_bundle
from fixtures.entries import Swapped, three_then_fail
from kestrix.data import converter as cv
from kestrix.data.calmask import DateSet
from kestrix.data.ohlcbank import DayBarStore
from kestrix.data.payoutbank import DividendStore
from kestrix.data.scalebank import SimpleFactorStore
from kestrix.data.sessioncal import TradingDatesStore
from kestrix.data.termratebank import YieldCurveStore

# store, table, a column whose chunks the store reads when it is built (None:
# the store reads rows only on request)
STORES = [
    (lambda p: DayBarStore(p, cv.StockBarConverter), "stocks.bcolz", None),
    (TradingDatesStore, "trading_dates.bcolz", "."),
    (DateSet, "suspended_days.bcolz", "."),
    (DividendStore, "original_dividends.bcolz", "cash_before_tax"),
    (SimpleFactorStore, "ex_cum_factor.bcolz", "ex_cum_factor"),
    (YieldCurveStore, "yield_curve.bcolz", "date"),
]


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """The bundle the damage tests copy their tables from; none writes into it."""
    b = make_bundle(str(tmp_path_factory.mktemp("pristine") / "b"), n_stocks=3, years=2,
                    public_funds=False)
    for table in b.tables.values():
        for values in table.columns.values():
            values.flags.writeable = False
    b.dates.flags.writeable = False
    return b


class Damaged(object):
    """The pristine bundle as one test sees it: file(table) is that test's own copy
    of the table, made when first asked for (a full bundle per test left 240 MB in
    the temporary directory); the arrays and records are the pristine ones, read
    only."""

    def __init__(self, pristine, path):
        self._pristine = pristine
        self.path = path

    def file(self, name):
        copy = os.path.join(self.path, name)
        if not os.path.exists(copy):
            shutil.copytree(self._pristine.file(name), copy)
        return copy

    def __getitem__(self, name):
        return self._pristine[name]

    def __getattr__(self, name):
        return getattr(self._pristine, name)


@pytest.fixture
def damaged(pristine, tmp_path):
    return Damaged(pristine, str(tmp_path / "b"))


@pytest.mark.parametrize("make,table,_", STORES)
def test_missing_table(tmp_path, make, table, _):
    path = str(tmp_path / table)
    with pytest.raises(FileNotFoundError) as e:
        make(path)
    assert table in str(e.value) and table in e.value.filename


@pytest.mark.parametrize("make,table,column", STORES)
def test_truncated_chunk(damaged, make, table, column):
    chunk = os.path.join(column_dir(damaged, table, column), "data", "__0.blp")
    with open(chunk, "r+b") as f:
        f.truncate(os.path.getsize(chunk) // 2)
    with pytest.raises(OSError) as e:
        s = make(damaged.file(table))
        s.get_bars("000001.XSHE")
    assert not isinstance(e.value, FileNotFoundError)
    assert "__0.blp" in str(e.value)


@pytest.mark.parametrize("make,table,_", STORES)
def test_mangled_attributes(damaged, make, table, _):
    with open(os.path.join(damaged.file(table), "__attrs__"), "w") as f:
        f.write('{"line_map": {"000001.XSHE": [0, ')
    with pytest.raises(OSError) as e:
        make(damaged.file(table))
    assert "__attrs__" in str(e.value)


def column_dir(bundle, table, column):
    return os.path.join(bundle.file(table), "" if column == "." else column or "close")


@pytest.mark.parametrize("make,table,column", STORES)
def test_missing_chunk_file(damaged, make, table, column):
    shutil.rmtree(os.path.join(column_dir(damaged, table, column), "data"))
    with pytest.raises(OSError) as e:
        s = make(damaged.file(table))
        s.get_bars("000001.XSHE")
    assert damaged.file(table) in str(e.value)


def rows_of(path):
    with open(os.path.join(path, "meta", "sizes")) as f:
        return json.load(f)["shape"][0]


def rewritten(bundle, table, column, values):
    """Rewrites one column (the table itself for ".") with values(rows) instead,
    its attributes kept; returns the column's meta/storage."""
    path = column_dir(bundle, table, column)
    rows = rows_of(path)
    with open(os.path.join(path, "__attrs__")) as f:
        attrs = json.load(f)
    shutil.rmtree(path)
    write_carray(path, values(rows), attrs=attrs)
    return os.path.join(path, "meta", "storage")


def as_byte_strings(bundle, table, column):
    return rewritten(bundle, table, column, lambda n: np.array([b"abcd"] * n, dtype="S4"))


def stock_bars(fields=None):
    return lambda p: DayBarStore(p, cv.StockBarConverter).get_bars("000001.XSHE", fields)


# store call, table, the column that holds byte strings where numbers are read
NOT_NUMBERS = [
    (stock_bars(), "stocks.bcolz", "close"),
    (stock_bars(["close"]), "stocks.bcolz", "close"),
    (stock_bars(["open", "close"]), "stocks.bcolz", "close"),
    (lambda p: DayBarStore(p, cv.StockBarConverter), "stocks.bcolz", "date"),
    (TradingDatesStore, "trading_dates.bcolz", "."),
    (DateSet, "suspended_days.bcolz", "."),
    (DividendStore, "original_dividends.bcolz", "cash_before_tax"),
    (YieldCurveStore, "yield_curve.bcolz", "date"),
    (lambda p: YieldCurveStore(p).get_risk_free_rate(dt.date(2011, 1, 4), dt.date(2012, 1, 4)),
     "yield_curve.bcolz", "Y1"),
]


@pytest.mark.parametrize("call,table,column", NOT_NUMBERS)
def test_byte_strings_where_numbers_are_stored(damaged, call, table, column):
    storage = as_byte_strings(damaged, table, column)
    with pytest.raises(OSError) as e:
        call(damaged.file(table))
    assert not isinstance(e.value, FileNotFoundError)
    assert e.value.filename == storage and "byte strings" in str(e.value)


def test_a_column_without_rule_may_hold_byte_strings(damaged):
    as_byte_strings(damaged, "stocks.bcolz", "volume")
    conv = cv.Converter({"close": cv.StockBarConverter._rules["close"]})
    bars = DayBarStore(damaged.file("stocks.bcolz"), conv).get_bars("000001.XSHE")
    assert bars["volume"][0] == b"abcd"


def test_day_bars_take_the_dates_from_a_first_column_named_date(damaged):
    root = damaged.file("stocks.bcolz")
    with open(os.path.join(root, "__rootdirs__")) as f:
        names = json.load(f)["names"]
    names.remove("close")
    with open(os.path.join(root, "__rootdirs__"), "w") as f:
        json.dump({"names": ["close"] + names}, f)
    with pytest.raises(OSError) as e:
        DayBarStore(root, cv.StockBarConverter)
    assert e.value.filename == os.path.join(root, "__rootdirs__")
    assert "'close', not 'date'" in str(e.value)


def test_chunk_shuffled_by_another_type_size(damaged):
    # zstd keeps one stream per block, so blosc itself would not notice
    root = damaged.file("stocks.bcolz")
    close = os.path.join(root, "close")
    rows = DayBarStore(root, cv.StockBarConverter).get_bars("000001.XSHE", ["close"])
    stored = damaged["stocks.bcolz"].columns["close"]
    with open(os.path.join(close, "__attrs__")) as f:
        attrs = json.load(f)
    shutil.rmtree(close)
    write_carray(close, stored, attrs=attrs, cname="zstd")
    assert DayBarStore(root, cv.StockBarConverter).get_bars(
        "000001.XSHE", ["close"]).tobytes() == rows.tobytes()
    chunk = os.path.join(close, "data", "__0.blp")
    with open(chunk, "r+b") as f:
        f.seek(19)
        f.write(b"\x02")
    with pytest.raises(OSError) as e:
        DayBarStore(root, cv.StockBarConverter).get_bars("000001.XSHE")
    assert e.value.filename == chunk and "type size" in str(e.value)


# store, table, a date column ("." for the array itself)
DATE_COLUMNS = [
    (lambda p: DayBarStore(p, cv.StockBarConverter), "stocks.bcolz", "date"),
    (TradingDatesStore, "trading_dates.bcolz", "."),
    (DateSet, "suspended_days.bcolz", "."),
    (SimpleFactorStore, "ex_cum_factor.bcolz", "start_date"),
    (YieldCurveStore, "yield_curve.bcolz", "date"),
] + [(DividendStore, "original_dividends.bcolz", c)
     for c in ("announcement_date", "closure_date", "ex_date", "payable_date")]


@pytest.mark.parametrize("make,table,column,dtype", [
    pytest.param(*case, dtype, id="%s-%s-%s" % (case[1], case[2], dtype))
    for case in DATE_COLUMNS for dtype in ("f8", "?")] + [
    # the factor store keeps any column: only the date check sees byte strings there
    pytest.param(SimpleFactorStore, "ex_cum_factor.bcolz", "start_date", "S4", id="factor-S4")])
def test_date_columns_hold_integers(damaged, make, table, column, dtype):
    # a float keeps a real day's value: read as a date until checked
    values = (lambda n: np.array([b"abcd"] * n, dtype="S4")) if dtype == "S4" else (
        lambda n: np.full(n, 20150105, dtype=dtype))
    storage = rewritten(damaged, table, column, values)
    with pytest.raises(OSError) as e:
        make(damaged.file(table))
    assert not isinstance(e.value, FileNotFoundError)
    assert e.value.filename == storage and "dates are stored as integers" in str(e.value)


LINE_MAPPED = [
    (lambda p: DayBarStore(p, cv.StockBarConverter), "stocks.bcolz"),
    (DateSet, "suspended_days.bcolz"),
    (DividendStore, "original_dividends.bcolz"),
    (SimpleFactorStore, "ex_cum_factor.bcolz"),
]

# entries that are not two integers 0 <= start <= end <= rows, of a table of n rows
BAD_ENTRIES = {
    "far past the end": lambda n: [0, 100000],
    "one past the end": lambda n: [n - 1, n + 1],
    "negative": lambda n: [-5, -1],
    "reversed": lambda n: [1, 0],
    "boolean": lambda n: [True, 1],
    "nulls": lambda n: [None, None],
    "float": lambda n: [0.0, 1],
    "one value": lambda n: [1],
    "three values": lambda n: [0, 1, 1],
    "text": lambda n: "01",
    "number": lambda n: 5,
}


def table_rows(bundle, table):
    root = bundle.file(table)
    if not os.path.exists(os.path.join(root, "__rootdirs__")):
        return rows_of(root)
    with open(os.path.join(root, "__rootdirs__")) as f:
        return rows_of(os.path.join(root, json.load(f)["names"][0]))


def attrs_of(bundle, table):
    path = os.path.join(bundle.file(table), "__attrs__")
    with open(path) as f:
        return path, json.load(f)


@pytest.mark.parametrize("entry", BAD_ENTRIES.values(), ids=list(BAD_ENTRIES))
@pytest.mark.parametrize("make,table", LINE_MAPPED)
def test_line_map_entries_are_row_ranges(damaged, make, table, entry):
    path, attrs = attrs_of(damaged, table)
    code = next(iter(attrs["line_map"]))
    rows = table_rows(damaged, table)
    attrs["line_map"][code] = entry(rows)
    with open(path, "w") as f:
        json.dump(attrs, f)
    with pytest.raises(OSError) as e:
        make(damaged.file(table))
    assert not isinstance(e.value, FileNotFoundError) and e.value.filename == path
    assert repr(code) in str(e.value) and repr(entry(rows)) in str(e.value)


@pytest.mark.parametrize("line_map", [[["A", [0, 1]]], "A", None])
@pytest.mark.parametrize("make,table", LINE_MAPPED)
def test_line_map_is_a_mapping(damaged, make, table, line_map):
    path, attrs = attrs_of(damaged, table)
    attrs["line_map"] = line_map
    with open(path, "w") as f:
        json.dump(attrs, f)
    with pytest.raises(OSError) as e:
        make(damaged.file(table))
    assert e.value.filename == path and "line_map" in str(e.value)


# store, table, a lookup by code
LOOKUPS = [
    (lambda p: DayBarStore(p, cv.StockBarConverter), "stocks.bcolz",
     lambda s, code: s.get_bars(code)),
    (lambda p: DayBarStore(p, cv.StockBarConverter), "stocks.bcolz",
     lambda s, code: s.get_date_range(code)),
    (DateSet, "suspended_days.bcolz", lambda s, code: s.get_days(code)),
    (DateSet, "suspended_days.bcolz", lambda s, code: s.contains(code, [20150105])),
    (DividendStore, "original_dividends.bcolz", lambda s, code: s.get_dividend(code)),
    (SimpleFactorStore, "ex_cum_factor.bcolz", lambda s, code: s.get_factors(code)),
]


@pytest.mark.parametrize("entry", [
    [0, 100000], [-1, 2], (True, 1), (np.True_, 1), [2, 1], None, 5, [1],
    [0, 2 ** 64 + 1], [0, np.uint64(2 ** 64 - 1)]])  # beyond 64 bits: never wrapped
@pytest.mark.parametrize("make,table,lookup", LOOKUPS)
def test_entry_replaced_after_opening(bundle, make, table, lookup, entry):
    s = make(bundle.file(table))
    code = next(iter(s._index))
    s._index[code] = entry
    with pytest.raises(ValueError) as e:
        lookup(s, code)
    assert repr(code) in str(e.value) and repr(entry) in str(e.value)


@pytest.mark.parametrize("make,table,lookup", LOOKUPS)
def test_entry_replaced_after_opening_unpacks_as_python(bundle, make, table, lookup):
    s = make(bundle.file(table))
    code = next(iter(s._index))
    start, end = s._index[code]
    expected = lookup(s, code)
    # a pair that iterates otherwise than it is stored is what its iteration gives
    s._index[code] = Swapped((end, start))
    np.testing.assert_equal(lookup(s, code), expected)
    # numpy integers are row numbers, as a range taken from numpy arrays holds them
    s._index[code] = [np.int64(start), np.uint32(end)]
    np.testing.assert_equal(lookup(s, code), expected)
    # no further than a third item: an entry that goes on is no range, at once
    entry = three_then_fail(start, end)
    s._index[code] = entry
    with pytest.raises(ValueError) as e:
        lookup(s, code)
    assert repr(code) in str(e.value) and repr(entry) in str(e.value)


# store call, table, date column ("." for the array itself): a stored day
# pandas does not take fails as pandas fails, naming the table
DAY_TEXTS = [
    (TradingDatesStore, "trading_dates.bcolz", "."),
    (lambda p: YieldCurveStore(p).get_yield_curve(dt.date(2015, 3, 2), dt.date(9999, 1, 1)),
     "yield_curve.bcolz", "date"),
]


@pytest.mark.parametrize("bad", [30000101, 29991301])  # out of pandas' range, no such month
@pytest.mark.parametrize("call,table,column", DAY_TEXTS)
def test_unparsed_days_name_the_table(damaged, call, table, column, bad):
    days = damaged.dates.astype(np.int64)
    last = len(days) - 1
    days[last] = bad  # still in ascending order
    rewritten(damaged, table, column, lambda n: days)
    with pytest.raises(Exception) as ours:
        call(damaged.file(table))
    with pytest.raises(Exception) as theirs:
        pd.Timestamp(str(bad))
    assert type(ours.value) is type(theirs.value)
    assert damaged.file(table) in str(ours.value) and "row %d holds %d" % (last, bad) in str(
        ours.value)
