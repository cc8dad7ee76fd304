"""Arguments the stores cannot convert raise the error Python's own functions
raise for such a value, naming the argument: TypeError for another type,
ValueError for a text that cannot be encoded, OverflowError for an integer out
of range; never pybind11's RuntimeError "Unable to cast ..."."""
import datetime as dt
import os
import pathlib
import pickle

import pytest

from kestrix.data import converter as cv
from kestrix.data.calmask import DateSet
from kestrix.data.ohlcbank import DayBarStore
from kestrix.data.payoutbank import DividendStore
from kestrix.data.scalebank import SimpleFactorStore
from kestrix.data.sessioncal import TradingDatesStore
from kestrix.data.symbolbank import InstrumentStore
from kestrix.data.termratebank import YieldCurveStore

OPENERS = [
    ("main", lambda f: DayBarStore(f, cv.StockBarConverter), "stocks.bcolz"),
    ("f", TradingDatesStore, "trading_dates.bcolz"),
    ("f", DateSet, "suspended_days.bcolz"),
    ("f", DividendStore, "original_dividends.bcolz"),
    ("f", SimpleFactorStore, "ex_cum_factor.bcolz"),
    ("f", YieldCurveStore, "yield_curve.bcolz"),
    ("f", InstrumentStore, "instruments.pk"),
]


@pytest.mark.parametrize("arg,open_store,_", OPENERS)
@pytest.mark.parametrize("value,error,text", [
    (7, TypeError, "expected str, bytes or os.PathLike object, not int"),
    (None, TypeError, "expected str, bytes or os.PathLike object, not NoneType"),
    ("\ud800", ValueError, "cannot be encoded"),
])
def test_a_file_name_that_cannot_be_converted(arg, open_store, _, value, error, text):
    with pytest.raises(error) as e:
        open_store(value)
    assert "argument '%s'" % arg in str(e.value) and text in str(e.value)


@pytest.mark.parametrize("arg,open_store,table", OPENERS)
def test_file_names_in_the_file_system_encoding(tmp_path, bundle, arg, open_store, table):
    # a directory name that is not UTF-8 reaches Python as a surrogate escape
    root = os.path.join(os.fsencode(str(tmp_path)), b"b\xff")
    os.symlink(os.fsencode(bundle.file("")), root)
    name = os.fsdecode(os.path.join(root, os.fsencode(table)))
    assert "\udcff" in name
    open_store(name)
    open_store(os.fsencode(name))


@pytest.mark.parametrize("arg,open_store,table", OPENERS)
@pytest.mark.parametrize("spelling", [str, os.fsencode])
def test_a_file_name_with_a_null_byte_is_refused(bundle, arg, open_store, table, spelling):
    # as open() refuses it: the reader would otherwise stop the name at the
    # null byte and report the table it names as damaged
    with pytest.raises(ValueError) as e:
        open_store(spelling(bundle.file(table) + "\0/x"))
    assert "argument '%s'" % arg in str(e.value) and "embedded null byte" in str(e.value)


@pytest.mark.parametrize("arg,open_store,table", OPENERS)
def test_a_path_object_names_the_file(bundle, arg, open_store, table):
    class FsPath(object):
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return self.path

    open_store(pathlib.Path(bundle.file(table)))
    open_store(FsPath(os.fsencode(bundle.file(table))))
    with pytest.raises(TypeError) as e:
        open_store(FsPath(7))
    assert "argument '%s'" % arg in str(e.value)


@pytest.mark.parametrize("fields", [["\ud800"], ["close", "\ud800"]])
def test_a_field_name_that_cannot_be_encoded(bundle, fields):
    store = DayBarStore(bundle.file("stocks.bcolz"), cv.StockBarConverter)
    with pytest.raises(ValueError) as e:
        store.get_bars("000001.XSHE", fields)
    assert "argument 'fields'" in str(e.value)
    assert isinstance(e.value.__cause__, UnicodeEncodeError)


class DateLike(object):
    def __init__(self, year, month=1, day=4):
        self.year, self.month, self.day = year, month, day


@pytest.mark.parametrize("start,error", [
    (DateLike(None), TypeError),
    (DateLike(2011, "1"), TypeError),
    (DateLike(2 ** 40), OverflowError),
])
def test_date_fields_that_cannot_be_converted(bundle, start, error):
    store = YieldCurveStore(bundle.file("yield_curve.bcolz"))
    with pytest.raises(error):
        store.get_yield_curve(start, dt.date(2011, 2, 1))


def test_a_class_name_no_codec_can_encode_is_refused(tmp_path):
    # protocol 4, STACK_GLOBAL of a module name holding a lone surrogate
    path = tmp_path / "odd.pk"
    path.write_bytes(b"\x80\x04\x8c\x03\xed\xa0\x80\x8c\x01x\x93.")
    with pytest.raises(pickle.UnpicklingError) as e:
        InstrumentStore(str(path))
    assert str(path) in str(e.value)


@pytest.mark.parametrize("call", [
    lambda: DividendStore.get_dividend(1, "x"), lambda: DividendStore._table.fget(1),
    lambda: SimpleFactorStore.get_factors(1, "x"), lambda: SimpleFactorStore._table.fget(1),
    lambda: DateSet.contains(1, "x", []), lambda: DateSet.get_days(1, "x"),
    lambda: DateSet._get_set(1, 0, 1), lambda: DateSet._dates.fget(1),
    lambda: YieldCurveStore._dates.fget(1),
])
def test_a_method_called_on_another_object(call):
    with pytest.raises(TypeError) as e:
        call()
    assert "doesn't apply to a 'int' object" in str(e.value)
