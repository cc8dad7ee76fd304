"""A missing or damaged table fails the same way in every store: FileNotFoundError
for what is not there, OSError for what is corrupt or truncated, each naming the
file; never a crash."""
import os
import shutil

import pytest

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
