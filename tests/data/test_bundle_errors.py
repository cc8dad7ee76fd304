"""A missing or damaged table fails the same way in every store: FileNotFoundError
for what is not there, OSError for what is corrupt or truncated, each naming the
file; never a crash. The same holds for damage that would read as wrong data
where a check is cheap (byte strings where numbers are stored, a reordered
table, a chunk unshuffled by another type size)."""
import datetime as dt
import json
import os
import shutil

import numpy as np
import pytest

from fixtures.bcolzwrite import write_carray
from fixtures.bundle import make_bundle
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


@pytest.fixture
def damaged(tmp_path_factory):
    return make_bundle(str(tmp_path_factory.mktemp("bad") / "b"), n_stocks=3, years=2,
                       public_funds=False)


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


def as_byte_strings(bundle, table, column):
    """Rewrites one column (the table itself for ".") as a column of byte strings."""
    path = column_dir(bundle, table, column)
    with open(os.path.join(path, "meta", "sizes")) as f:
        rows = json.load(f)["shape"][0]
    with open(os.path.join(path, "__attrs__")) as f:
        attrs = json.load(f)
    shutil.rmtree(path)
    write_carray(path, np.array([b"abcd"] * rows, dtype="S4"), attrs=attrs)
    return os.path.join(path, "meta", "storage")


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
