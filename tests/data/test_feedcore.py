import datetime as dt
import gc
import importlib
import itertools
import math
import os
import shutil
import weakref

import numpy as np
import pytest

from fixtures.bundle import make_bundle
from fixtures.entries import ENTRIES, assert_unpacks_as_python
from fixtures.feedsteps import PySource
from kestrix.const import MARGIN_TYPE
from kestrix.data import converter as cv
from kestrix.data import feedcore
from kestrix.data.feedcore import BaseDataSource
from kestrix.data.ohlcbank import DayBarStore
from kestrix.interface import AbstractDataSource
from kestrix.utils.legacyshim import clear_all_cached_functions

STOCK = "000001.XSHE"          # traded every day, with ex-cum factor changes
SUSPENDED = "600000.XSHG"      # ten zero-volume days from its 21st row


@pytest.fixture(autouse=True)
def fresh_memo():
    clear_all_cached_functions()
    yield
    clear_all_cached_functions()


@pytest.fixture(scope="module")
def ds(bundle):
    return BaseDataSource(bundle.path)


@pytest.fixture(scope="module")
def insts(ds):
    return {i.order_book_id: i for i in ds.get_all_instruments()}


def stored(bundle, code, table="stocks.bcolz", conv=cv.StockBarConverter):
    return DayBarStore(bundle.file(table), conv).get_bars(code)


def day(d):
    d = int(d) // 1000000 if d > 100000000 else int(d)
    return dt.datetime(d // 10000, d // 100 % 100, d % 100)


class Counting(object):
    """A day-bar store that counts its reads."""

    def __init__(self, store):
        self.store, self.calls = store, []

    def get_bars(self, code, fields=None):
        self.calls.append(code)
        return self.store.get_bars(code, fields)


# ---- construction and the bundle directory ------------------------------------------------

def test_class_shape():
    assert BaseDataSource.__bases__ == (AbstractDataSource,)
    assert type(BaseDataSource) is type(AbstractDataSource)
    own = [k for k in vars(BaseDataSource) if not k.startswith("__")]
    assert own == [
        "get_dividend", "get_trading_minutes_for", "get_trading_calendar",
        "get_all_instruments", "is_suspended", "is_st_stock", "INSTRUMENT_TYPE_MAP", "_index_of",
        "_all_day_bars_of", "_filtered_day_bars", "get_bar", "get_settle_price",
        "_are_fields_valid", "get_ex_cum_factor", "history_bars", "get_yield_curve",
        "get_risk_free_rate", "current_snapshot", "get_split", "available_data_range",
        "get_margin_info", "get_commission_info", "get_ticks", "public_fund_commission",
        "non_subscribable", "non_redeemable"]
    assert BaseDataSource.INSTRUMENT_TYPE_MAP == {
        "CS": 0, "INDX": 1, "Future": 2, "ETF": 3, "LOF": 3, "FenjiA": 3, "FenjiB": 3,
        "FenjiMu": 3, "PublicFund": 4}


def test_stores_opened(ds, bundle):
    assert len(ds._day_bars) == 5
    assert [s._converter for s in ds._day_bars] == [
        cv.StockBarConverter, cv.IndexBarConverter, cv.FutureDayBarConverter,
        cv.FundDayBarConverter, cv.PublicFundDayBarConverter]
    for name in ("_instruments", "_dividends", "_trading_dates", "_yield_curve", "_split_factor",
                 "_ex_cum_factor", "_st_stock_days", "_suspend_days", "_public_fund_dividends",
                 "_non_subscribable_days", "_non_redeemable_days"):
        assert name in vars(ds)
    # the store's own operations, bound per instance
    assert ds.get_yield_curve == ds._yield_curve.get_yield_curve
    assert ds.get_risk_free_rate == ds._yield_curve.get_risk_free_rate


@pytest.mark.parametrize("name", ["nowhere", "no\udcffwhere", "no\ud800where"])
def test_missing_path(tmp_path, monkeypatch, name):
    # also names no codec can encode (a lone surrogate) or that came from a
    # directory listing in another encoding
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as e:
        BaseDataSource(name)
    assert str(e.value) == "bundle path %s not exist" % os.path.join(str(tmp_path), name)


def test_relative_path(bundle, monkeypatch):
    parent, name = os.path.split(bundle.path)
    monkeypatch.chdir(parent)
    ds = BaseDataSource(name)
    assert len(ds.get_trading_calendar()) == len(bundle.dates)


def test_ordinary_file_fails_at_the_first_store(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(OSError) as e:
        BaseDataSource(str(f))
    assert "stocks.bcolz" in str(e.value)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return make_bundle(str(tmp_path_factory.mktemp("small") / "b"), n_stocks=3, years=1)


@pytest.mark.parametrize("table", ["split_factor.bcolz", "suspended_days.bcolz",
                                   "public_fund_dividends.bcolz", "non_redeemable_days.bcolz"])
def test_missing_table(small, tmp_path, table):
    copy = str(tmp_path / "b")
    shutil.copytree(small.path, copy)
    shutil.rmtree(os.path.join(copy, table))
    with pytest.raises(FileNotFoundError) as e:
        BaseDataSource(copy)
    assert table in str(e.value)


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def test_damaged_tables(small, tmp_path):
    copy = str(tmp_path / "b")
    shutil.copytree(small.path, copy)
    # a table loaded whole fails the construction, naming its file
    factors = os.path.join(copy, "ex_cum_factor.bcolz", "ex_cum_factor", "data", "__0.blp")
    with open(factors, "rb") as f:
        saved = f.read()
    truncate(factors)
    with pytest.raises(OSError) as e:
        BaseDataSource(copy)
    assert "ex_cum_factor.bcolz" in str(e.value) and "__0.blp" in str(e.value)
    with open(factors, "wb") as f:
        f.write(saved)
    # a day-bar table read on request fails that request, and nothing is memoised
    truncate(os.path.join(copy, "stocks.bcolz", "close", "data", "__0.blp"))
    ds = BaseDataSource(copy)
    stock = next(i for i in ds.get_all_instruments() if i.type == "CS")
    with pytest.raises(OSError) as e:
        ds.history_bars(stock, 5, "1d", None, dt.date(2015, 6, 1), adjust_type="none")
    assert "stocks.bcolz" in str(e.value)
    assert BaseDataSource._all_day_bars_of.cache_info().currsize == 0


def test_without_public_funds(bundle_default):
    ds = BaseDataSource(bundle_default.path)
    assert len(ds._day_bars) == 4 and ds.INSTRUMENT_TYPE_MAP["PublicFund"] == 4
    for name in ("_public_fund_dividends", "_non_subscribable_days", "_non_redeemable_days"):
        assert name not in vars(ds)
    fund = type(ds.get_all_instruments()[0])({"order_book_id": "000198.OF", "type": "PublicFund"})
    with pytest.raises(IndexError):
        ds.history_bars(fund, 5, "1d", None, dt.datetime(2016, 1, 1))
    assert BaseDataSource._all_day_bars_of.cache_info().currsize == 0
    with pytest.raises(AttributeError):
        ds.get_dividend("000198.OF", public_fund=True)
    with pytest.raises(AttributeError):
        ds.non_subscribable("000198.OF", [20150105])
    with pytest.raises(AttributeError):
        ds.non_redeemable("000198.OF", [20150105])
    # every other family is served
    stock = next(i for i in ds.get_all_instruments() if i.type == "CS")
    assert ds.get_bar(stock, stock.listed_date, "1d") is not None


# ---- memo tables --------------------------------------------------------------------------

def test_memo_keys_and_clearing(bundle, ds, insts):
    counting = Counting(ds._day_bars[0])
    ds._day_bars[0] = counting
    try:
        s = insts[STOCK]
        first = ds._all_day_bars_of(s)
        assert ds._all_day_bars_of(s) is first
        ds.get_bar(s, dt.date(2015, 3, 2), "1d")
        ds.history_bars(s, 5, "1d", "close", dt.date(2015, 3, 2), skip_suspended=False,
                        adjust_type="none")
        assert counting.calls == [STOCK]
        # another Instrument object of the same contract is another key
        twin = type(s)(dict(next(r for r in bundle.instruments if r["order_book_id"] == STOCK)))
        ds._all_day_bars_of(twin)
        assert counting.calls == [STOCK, STOCK]
        # the traded history is computed once, from the whole history; traded
        # every day, the stock's is the whole history itself
        traded = ds._filtered_day_bars(s)
        assert ds._filtered_day_bars(s) is traded and traded is first
        assert len(counting.calls) == 2
        # after clearing, the per-call paths read the store again, once
        clear_all_cached_functions()
        bar = ds.get_bar(s, dt.date(2015, 3, 2), "1d")
        assert counting.calls == [STOCK] * 3
        ds.history_bars(s, 5, "1d", "close", dt.date(2015, 3, 2), skip_suspended=False,
                        adjust_type="none")
        assert bar.base is ds._all_day_bars_of(s) is not first
        assert counting.calls == [STOCK] * 3
    finally:
        ds._day_bars[0] = counting.store


def test_traded_history_is_a_copy_only_where_days_are_left_out(bundle, ds, insts):
    s = insts[SUSPENDED]
    whole, traded = ds._all_day_bars_of(s), ds._filtered_day_bars(s)
    assert len(traded) == len(whole) - 10 and not traded.flags.writeable
    np.testing.assert_array_equal(traded, whole[whole["volume"] > 0])

    class Writable(BaseDataSource):
        """A whole history that may still change is never handed out as the
        traded one (nor made read-only behind its owner's back)."""
        def _all_day_bars_of(self, instrument):
            self.kept = BaseDataSource._all_day_bars_of(self, instrument).copy()
            return self.kept

    w = Writable(bundle.path)
    traded = w._filtered_day_bars(insts[STOCK])
    assert traded is not w.kept and w.kept.flags.writeable and not traded.flags.writeable
    np.testing.assert_array_equal(traded, w.kept)


def test_two_sources_never_share(bundle, ds, insts):
    other = BaseDataSource(bundle.path)
    s, d = insts[STOCK], dt.date(2015, 3, 2)
    for source in (ds, other, ds, other):
        assert source.get_bar(s, d, "1d").base is source._all_day_bars_of(s)
        window = source.history_bars(s, 5, "1d", None, d, adjust_type="none")
        assert window.base is source._filtered_day_bars(s)
    assert ds._all_day_bars_of(s) is not other._all_day_bars_of(s)
    assert BaseDataSource._all_day_bars_of.cache_info().currsize == 2


def test_memo_keys_compare_as_the_table_compares(bundle, insts):
    """Data sources equal by their own __eq__ share entries, as the lru_cache
    tables key them, through every path."""
    class Keyed(BaseDataSource):
        def __eq__(self, other):
            return isinstance(other, Keyed)

        def __hash__(self):
            return 7

    a, b = Keyed(bundle.path), Keyed(bundle.path)
    s, d = insts[STOCK], dt.date(2015, 3, 2)
    whole = a._all_day_bars_of(s)
    for _ in range(2):
        assert b.get_bar(s, d, "1d").base is whole
        assert b.history_bars(s, 5, "1d", None, d, skip_suspended=False,
                              adjust_type="none").base is whole
    assert BaseDataSource._all_day_bars_of.cache_info().currsize == 1


def test_unknown_instrument_memoised_as_none(ds, insts, capsys):
    ghost = type(insts[STOCK])({"order_book_id": "999999.XSHE", "type": "CS"})
    for _ in range(2):
        assert ds.get_bar(ghost, dt.date(2015, 3, 2), "1d") is None
        assert ds.history_bars(ghost, 5, "1d", None, dt.date(2015, 3, 2)) is None
    assert ds.get_settle_price(ghost, dt.date(2015, 3, 2)) != ds.get_settle_price(ghost, dt.date(2015, 3, 2))
    assert capsys.readouterr().out == "No data for 999999.XSHE\n"


def test_unknown_type_leaves_no_entry(ds, insts):
    option = type(insts[STOCK])({"order_book_id": "10000001", "type": "Option"})
    with pytest.raises(KeyError) as e:
        ds.get_bar(option, dt.date(2015, 3, 2), "1d")
    assert e.value.args == ("Option",)
    assert BaseDataSource._all_day_bars_of.cache_info().currsize == 0


# ---- day bars -----------------------------------------------------------------------------

def test_get_bar(bundle, ds, insts):
    s = insts[STOCK]
    want = stored(bundle, STOCK)
    for k in (0, 7, len(want) - 1):
        d = day(want["datetime"][k])
        for moment in (d.date(), d, d.replace(hour=15)):
            bar = ds.get_bar(s, moment, "1d")
            assert bar.tolist() == want[k].tolist()
    # a weekend, and the day after the last bar
    assert ds.get_bar(s, dt.date(2015, 1, 10), "1d") is None
    assert ds.get_bar(s, day(want["datetime"][-1]) + dt.timedelta(days=1), "1d") is None


def test_day_after_day_and_out_of_order(bundle, ds, insts):
    # asked the way a run asks (each day after the last), then back, skipping
    # and in turn with other instruments: each answer is its own day's
    codes = [STOCK, SUSPENDED]
    stored_of = {c: stored(bundle, c) for c in codes}
    days = [int(d) for d in bundle.dates[:60]]
    order = days + days[::-1] + days[::7] + [days[5], days[5], days[40], days[0] - 1]
    for d in order:
        for code in codes:
            want = stored_of[code]
            rows = np.flatnonzero(want["datetime"] // 1000000 == d)
            bar = ds.get_bar(insts[code], day(d * 1000000), "1d")
            assert (bar is None) == (len(rows) == 0) and (
                bar is None or bar.tolist() == want[rows[0]].tolist()), (code, d)
        window = ds.history_bars(insts[STOCK], 3, "1d", "datetime", day(d * 1000000),
                                 skip_suspended=False)
        prior = stored_of[STOCK]["datetime"]
        np.testing.assert_array_equal(window, prior[prior // 1000000 <= d][-3:])


def test_get_bar_on_a_suspended_day(bundle, ds, insts):
    d = bundle.facts["suspended"][SUSPENDED][0]
    bar = ds.get_bar(insts[SUSPENDED], day(d), "1d")
    assert bar["volume"] == 0 and bar["datetime"] == d * 1000000


@pytest.mark.parametrize("call", [
    lambda ds, s: ds.get_bar(s, dt.date(2015, 3, 2), "1m"),
    lambda ds, s: ds.history_bars(s, 5, "tick", None, dt.date(2015, 3, 2)),
    lambda ds, s: ds.available_data_range("1m"),
    lambda ds, s: ds.current_snapshot(s, "1d", None),
    lambda ds, s: ds.get_ticks(STOCK, None),
    lambda ds, s: ds.get_trading_minutes_for(STOCK, None),
    lambda ds, s: ds.get_merge_ticks([STOCK], None, None),
])
def test_not_implemented(ds, insts, call):
    with pytest.raises(NotImplementedError) as e:
        call(ds, insts[STOCK])
    assert e.value.args == ()
    assert BaseDataSource._all_day_bars_of.cache_info().currsize == 0


def test_settle_price(bundle, ds, insts):
    fut = insts["IF1512"]
    want = stored(bundle, "IF1512", "futures.bcolz", cv.FutureDayBarConverter)
    got = ds.get_settle_price(fut, day(want["datetime"][3]))
    assert got == want["settlement"][3] and isinstance(got, float)
    assert math.isnan(ds.get_settle_price(fut, dt.date(2015, 1, 10)))


def test_available_data_range(bundle, ds):
    first, last = day(bundle.dates[0]).date(), day(bundle.dates[-1]).date()
    assert ds.available_data_range("1d") == (first, last)
    assert ds.available_data_range("tick") == (first, last)
    assert type(ds.available_data_range("1d")[0]) is dt.date


def test_available_data_range_without_the_index(bundle, ds):
    saved = ds._day_bars[1]
    ds._day_bars[1] = ds._day_bars[0]  # a table without "000001.XSHG"
    try:
        with pytest.raises(KeyError):
            ds.available_data_range("1d")
    finally:
        ds._day_bars[1] = saved


@pytest.mark.parametrize("kind", ENTRIES)
def test_available_data_range_unpacks_the_store_answer_as_python(bundle, ds, kind):
    # a host's store may answer get_date_range with any pair
    saved = ds._day_bars[1]
    first, last = saved.get_date_range("000001.XSHG")
    ds._day_bars[1] = type("Store", (), {"get_date_range": lambda self, code: ENTRIES[kind](
        first, last)})()
    try:
        assert_unpacks_as_python(kind, lambda: ds.available_data_range("1d"),
                                 (day(bundle.dates[0]).date(), day(bundle.dates[-1]).date()))
    finally:
        ds._day_bars[1] = saved


def test_ex_cum_factor(bundle, ds):
    rows = ds.get_ex_cum_factor(STOCK)
    s, e = bundle["ex_cum_factor.bcolz"].line_map[STOCK]
    assert list(rows["ex_cum_factor"]) == list(bundle["ex_cum_factor.bcolz"].columns["ex_cum_factor"][s:e])
    assert ds.get_ex_cum_factor("999999.XSHE") is None


# ---- history windows ----------------------------------------------------------------------

def test_window_ends_on_or_before_the_day(bundle, ds, insts):
    s = insts[STOCK]
    want = stored(bundle, STOCK)
    d = day(want["datetime"][30])
    for moment in (d, d.replace(hour=15), d.date()):
        got = ds.history_bars(s, 5, "1d", None, moment, adjust_type="none")
        assert got.tolist() == want[26:31].tolist()
    # a weekend ends with the Friday before
    friday = next(k for k, v in enumerate(want["datetime"]) if day(v).weekday() == 4 and k > 10)
    sat = day(want["datetime"][friday]) + dt.timedelta(days=1)
    got = ds.history_bars(s, 3, "1d", "datetime", sat)
    assert list(got) == list(want["datetime"][friday - 2:friday + 1])


@pytest.mark.parametrize("count,rows", [(10 ** 6, (0, 31)), (0, (31, 31)), (-3, (31, 31)),
                                        (np.int64(4), (27, 31))])
def test_window_counts(bundle, ds, insts, count, rows):
    want = stored(bundle, STOCK)
    got = ds.history_bars(insts[STOCK], count, "1d", "close", day(want["datetime"][30]),
                          adjust_type="none")
    assert list(got) == list(want["close"][rows[0]:rows[1]])


def test_window_before_the_first_bar(ds, insts):
    for kind in ("none", "pre", "post"):
        got = ds.history_bars(insts[STOCK], 5, "1d", None, dt.date(2014, 1, 1), adjust_type=kind,
                              adjust_orig=dt.date(2016, 1, 4))
        assert len(got) == 0


def test_skip_suspended(bundle, ds, insts):
    s = insts[SUSPENDED]
    want = stored(bundle, SUSPENDED)
    suspended = bundle.facts["suspended"][SUSPENDED]
    end = day(want["datetime"][35])
    traded = ds.history_bars(s, 10, "1d", "volume", end, adjust_type="none")
    assert len(traded) == 10 and all(traded > 0)
    # ten traded days reach back past the ten suspended ones
    got = ds.history_bars(s, 10, "1d", "datetime", end, adjust_type="none")
    assert list(got) == list(want["datetime"][16:20]) + list(want["datetime"][30:36])
    every = ds.history_bars(s, 10, "1d", "datetime", end, skip_suspended=False,
                            adjust_type="none")
    assert list(every) == list(want["datetime"][26:36])
    assert sum(want["volume"][26:36] == 0) == len([d for d in suspended if d * 1000000 in every])


@pytest.mark.parametrize("code,table,conv", [
    ("000300.XSHG", "indexes.bcolz", cv.IndexBarConverter),
    ("510050.XSHG", "funds.bcolz", cv.FundDayBarConverter),
])
def test_skip_suspended_only_for_stocks(bundle, ds, insts, code, table, conv):
    want = stored(bundle, code, table, conv)
    end = day(want["datetime"][-1])
    a = ds.history_bars(insts[code], 8, "1d", None, end, skip_suspended=True, adjust_type="none")
    b = ds.history_bars(insts[code], 8, "1d", None, end, skip_suspended=False, adjust_type="none")
    assert a.tolist() == b.tolist() == want[-8:].tolist()


def test_include_now_is_not_read(ds, insts):
    s = insts[STOCK]
    a = ds.history_bars(s, 5, "1d", None, dt.date(2016, 7, 1), include_now=True,
                        adjust_orig=dt.date(2015, 6, 1))
    b = ds.history_bars(s, 5, "1d", None, dt.date(2016, 7, 1), include_now=False,
                        adjust_orig=dt.date(2015, 6, 1))
    assert a.tolist() == b.tolist()


@pytest.mark.parametrize("code,fields,expected", [
    (STOCK, "nope", None),
    (STOCK, ["close", "nope"], None),
    (STOCK, "settlement", None),
    ("IF1512", "settlement", "column"),
])
def test_field_checks(ds, insts, code, fields, expected):
    got = ds.history_bars(insts[code], 5, "1d", fields, dt.date(2015, 6, 1),
                          adjust_orig=dt.date(2016, 12, 1))
    if expected is None:
        assert got is None
    else:
        assert got.ndim == 1 and got.dtype == np.float64 and len(got) == 5


@pytest.mark.parametrize("fields,valid", [(None, True), ("a", True), ("c", False), ([], True),
                                          (["a", "b"], True), (("a", "c"), False)])
def test_are_fields_valid(fields, valid):
    assert BaseDataSource._are_fields_valid(fields, ("a", "b")) is valid


def reference(bars, ex, origin=None):
    """The per-bar factors of the window: ex's factor in force, over the origin's."""
    k = np.searchsorted(ex["start_date"], bars["datetime"], side="right")
    f = np.where(k == 0, 1.0, ex["ex_cum_factor"][np.maximum(k - 1, 0)])
    if origin is None:
        return f
    key = (origin.year * 10000 + origin.month * 100 + origin.day) * 1000000
    j = np.searchsorted(ex["start_date"], key, side="right")
    return f / (1.0 if j == 0 else ex["ex_cum_factor"][j - 1])


@pytest.mark.parametrize("kind,origin", [("pre", dt.date(2017, 12, 1)), ("post", None),
                                         ("pre", dt.date(2015, 1, 6))])
def test_adjusted_window(bundle, ds, insts, kind, origin):
    s = insts[STOCK]
    want = stored(bundle, STOCK)
    ex = ds.get_ex_cum_factor(STOCK)
    change = int(ex["start_date"][1])
    k = int(np.searchsorted(want["datetime"], change))
    end = day(want["datetime"][k + 3])
    f = reference(want[k - 6:k + 4], ex, origin if kind == "pre" else None)
    got = ds.history_bars(s, 10, "1d", None, end, adjust_type=kind, adjust_orig=origin)
    np.testing.assert_array_equal(got["close"], want["close"][k - 6:k + 4] * f)
    np.testing.assert_array_equal(got["volume"], want["volume"][k - 6:k + 4] * (1 / f))
    assert list(got["datetime"]) == list(want["datetime"][k - 6:k + 4])
    close = ds.history_bars(s, 10, "1d", "close", end, adjust_type=kind, adjust_orig=origin)
    np.testing.assert_array_equal(close, got["close"])
    pair = ds.history_bars(s, 10, "1d", ["high", "volume"], end, adjust_type=kind,
                           adjust_orig=origin)
    np.testing.assert_array_equal(pair["high"], want["high"][k - 6:k + 4] * f)
    # an unscaled single field and "none" hand out the stored column
    assert list(ds.history_bars(s, 10, "1d", "datetime", end, adjust_type=kind,
                                adjust_orig=origin)) == list(got["datetime"])
    stored_close = ds.history_bars(s, 10, "1d", "close", end, adjust_type="none")
    assert list(stored_close) == list(want["close"][k - 6:k + 4])


def test_windows_against_their_steps(bundle, ds, insts):
    """Every family, window end and length, field choice and adjustment: the
    same values, types and layout as the steps in plain Python, read-only
    where nothing was adjusted."""
    codes = [STOCK, SUSPENDED, "000300.XSHG", "IF1512", "510050.XSHG", "000198.OF"]
    first, last = day(bundle.dates[0]), day(bundle.dates[-1])
    ends = [first - dt.timedelta(days=3), first, day(bundle.dates[130]),
            day(bundle.dates[130]) + dt.timedelta(hours=15), last + dt.timedelta(days=9)]
    origins = [None, first - dt.timedelta(days=30), day(bundle.dates[200]), last]
    steps, checked = PySource(ds), 0
    for code in codes:
        inst = insts[code]
        names = ds._all_day_bars_of(inst).dtype.names
        for fields in (None, "close", "volume", "datetime", names[-1], ["close", "volume"]):
            for n, when, skip, origin in itertools.product((0, 1, 7, 400), ends, (True, False),
                                                         origins):
                for kind in (("none", "post") if origin is None else ("pre",)):
                    got = ds.history_bars(inst, n, "1d", fields, when, skip, False, kind, origin)
                    want = steps.history_bars(inst, n, "1d", fields, when, skip, False, kind,
                                              origin)
                    assert got.dtype == want.dtype and got.shape == want.shape
                    # field by field: a copy of a selection of fields may differ in its gaps
                    assert ([got[f].tobytes() for f in got.dtype.names or ()] == [
                        want[f].tobytes() for f in want.dtype.names or ()]
                        and (got.dtype.names or got.tobytes() == want.tobytes())), (
                        code, fields, n, when, kind, origin)
                    if want.base is not None:
                        assert not got.flags.writeable
                    checked += 1
    assert checked > 2000


def test_futures_and_indexes_are_never_adjusted(ds, insts):
    calls = []
    for code in ("IF1512", "000300.XSHG"):
        ds.get_ex_cum_factor = lambda c: calls.append(c)
        try:
            got = ds.history_bars(insts[code], 5, "1d", None, dt.date(2015, 6, 1))
        finally:
            del ds.get_ex_cum_factor
        assert got.base is not None  # a view, not an adjusted copy
    assert calls == []


def test_public_fund_adjusted_with_integer_volume(ds, insts):
    fund = insts["000198.OF"]
    raw = ds.history_bars(fund, 6, "1d", None, dt.date(2015, 6, 1), adjust_type="none")
    assert raw["volume"].dtype == np.int64
    ex = np.array([(int(raw["datetime"][3]), 2.0)],
                  dtype=[("start_date", "<u8"), ("ex_cum_factor", "<f8")])
    ds.get_ex_cum_factor = lambda code: ex
    try:
        for fields in (None, ["close", "volume"]):
            got = ds.history_bars(fund, 6, "1d", fields, dt.date(2015, 6, 1), adjust_type="post")
            assert got["volume"].dtype == np.float64
            assert list(got["volume"]) == list(raw["volume"][:3]) + list(raw["volume"][3:] / 2)
            assert list(got["close"]) == list(raw["close"][:3]) + list(raw["close"][3:] * 2)
        vol = ds.history_bars(fund, 6, "1d", "volume", dt.date(2015, 6, 1), adjust_type="post")
        assert vol.dtype == np.float64 and list(vol[3:]) == list(raw["volume"][3:] / 2)
    finally:
        del ds.get_ex_cum_factor


class FactorStore(object):
    """An ex-cum factor store of one factor change, counting its reads."""

    def __init__(self, start, factor):
        self.rows = np.array([(start, factor)], dtype=[("start_date", "<u8"),
                                                       ("ex_cum_factor", "<f8")])
        self.calls = 0

    def get_factors(self, code):
        self.calls += 1
        return self.rows


def test_factor_rows_memoised_with_the_bars(ds, insts):
    s, end = insts[STOCK], dt.date(2015, 6, 1)
    raw = ds.history_bars(s, 4, "1d", "close", end, adjust_type="none")
    saved = ds._ex_cum_factor
    ds._ex_cum_factor = fake = FactorStore(int(ds.history_bars(s, 4, "1d", "datetime", end)[2]),
                                           3.0)
    try:
        for _ in range(2):
            got = ds.history_bars(s, 4, "1d", "close", end, adjust_type="post")
            assert list(got) == list(raw[:2]) + list(raw[2:] * 3.0)
        assert fake.calls == 1 and feedcore._factor_memo.cache_info().currsize == 1
        clear_all_cached_functions()
        ds.history_bars(s, 4, "1d", "close", end, adjust_type="post")
        assert fake.calls == 2
        # another store in its place is read, not the memoised rows of the first
        ds._ex_cum_factor = other = FactorStore(0, 2.0)
        got = ds.history_bars(s, 4, "1d", "close", end, adjust_type="post")
        assert list(got) == list(raw * 2.0) and other.calls == 1
    finally:
        ds._ex_cum_factor = saved


# ---- read-only results --------------------------------------------------------------------

def test_nothing_handed_out_can_corrupt_later_requests(bundle, ds, insts):
    s, end = insts[STOCK], dt.date(2015, 6, 1)
    window = ds.history_bars(s, 5, "1d", None, end, adjust_type="none")
    before = window.tolist()
    handed = [window, ds.history_bars(s, 5, "1d", "close", end, adjust_type="none"),
              ds.history_bars(s, 5, "1d", ["close"], end, adjust_type="none"),
              ds.history_bars(insts[SUSPENDED], 5, "1d", "close", end, adjust_type="none"),
              ds._all_day_bars_of(s), ds._filtered_day_bars(s),
              ds.get_dividend(STOCK), ds.get_split(STOCK), ds.get_ex_cum_factor(STOCK),
              ds.get_dividend("000198.OF", public_fund=True)]
    for a in handed:
        assert not a.flags.writeable
        name = a.dtype.names[-1] if a.dtype.names else None
        with pytest.raises(ValueError):
            if name:
                a[name] *= 2
            else:
                a *= 2
    rec = ds.get_bar(s, end, "1d")
    with pytest.raises(ValueError):
        rec["close"] = 0.0
    assert ds.history_bars(s, 5, "1d", None, end, adjust_type="none").tolist() == before
    # an adjusted window is the strategy's own copy
    adjusted = ds.history_bars(s, 5, "1d", None, dt.date(2016, 7, 1), adjust_type="post")
    assert adjusted.base is None
    adjusted["close"] *= 2


# ---- members a subclass replaces ------------------------------------------------------------

def test_subclass_members_are_used(ds, insts, bundle):
    calls = []

    class Mine(BaseDataSource):
        @staticmethod
        def _are_fields_valid(fields, valid_fields):
            calls.append(("valid", fields))
            return True

        def get_ex_cum_factor(self, order_book_id):
            calls.append(("factors", order_book_id))
            return None

        def get_bar(self, instrument, dt_, frequency):
            calls.append(("bar", frequency))
            return {"settlement": 7.5}

    mine = Mine(bundle.path)
    s = insts[STOCK]
    got = mine.history_bars(s, 3, "1d", "close", dt.date(2015, 6, 1))
    assert calls == [("valid", "close"), ("factors", STOCK)]
    assert list(got) == list(ds.history_bars(s, 3, "1d", "close", dt.date(2015, 6, 1),
                                             adjust_type="none"))
    assert mine.get_settle_price(s, dt.date(2015, 6, 1)) == 7.5 and calls[-1] == ("bar", "1d")

    class Looked(BaseDataSource):
        """Members given by its own attribute lookup."""

        def __getattribute__(self, name):
            if name == "_are_fields_valid":
                return lambda fields, valid: calls.append(("looked", fields)) or False
            return object.__getattribute__(self, name)

    assert Looked(bundle.path).history_bars(s, 3, "1d", "close", dt.date(2015, 6, 1)) is None
    assert calls[-1] == ("looked", "close")


def test_members_replaced_after_use(ds, insts):
    """Members replaced on the instance or the class after calls through the
    class's own are used from then on, and the own ones again once restored."""
    s, end = insts[STOCK], dt.date(2015, 6, 1)
    assert ds.get_bar(s, end, "1d") is not None
    assert len(ds.history_bars(s, 5, "1d", "close", end, adjust_orig=end)) == 5
    empty = ds._all_day_bars_of(s)[:0]
    ds._all_day_bars_of = ds._filtered_day_bars = lambda instrument: empty
    try:
        assert ds.get_bar(s, end, "1d") is None
        for skip in (True, False):
            assert len(ds.history_bars(s, 5, "1d", None, end, skip_suspended=skip,
                                          adjust_orig=end)) == 0
    finally:
        del ds._all_day_bars_of, ds._filtered_day_bars
    assert ds.get_bar(s, end, "1d") is not None
    own, calls = BaseDataSource.__dict__["_are_fields_valid"], []
    BaseDataSource._are_fields_valid = staticmethod(lambda f, v: calls.append(f) or False)
    try:
        assert ds.history_bars(s, 5, "1d", "close", end, adjust_orig=end) is None and calls == ["close"]
    finally:
        BaseDataSource._are_fields_valid = own
    assert len(ds.history_bars(s, 5, "1d", "close", end, adjust_orig=end)) == 5 and calls == ["close"]


def test_other_array_types_take_numpy_paths(bundle, ds, insts):
    class Records(BaseDataSource):
        def _all_day_bars_of(self, instrument):
            return BaseDataSource._all_day_bars_of(self, instrument).view(np.recarray)

    rec = Records(bundle.path)
    s = insts[STOCK]
    want = stored(bundle, STOCK)
    d = day(want["datetime"][300])
    for kind, fields in (("none", None), ("post", "close"), ("post", None), ("post", ["open"])):
        a = rec.history_bars(s, 260, "1d", fields, d, skip_suspended=False, adjust_type=kind)
        b = ds.history_bars(s, 260, "1d", fields, d, skip_suspended=False, adjust_type=kind)
        assert a.tolist() == b.tolist()
    assert rec.get_bar(s, d, "1d").tolist() == ds.get_bar(s, d, "1d").tolist()
    assert rec.get_bar(s, dt.date(2015, 1, 10), "1d") is None
    assert len(rec._filtered_day_bars(s)) == len(ds._filtered_day_bars(s))


def test_adjust_bars_looked_up_at_call_time(ds, insts, monkeypatch):
    seen = []
    monkeypatch.setattr(feedcore, "adjust_bars", lambda *a: seen.append(a) or "adjusted")
    got = ds.history_bars(insts[STOCK], 3, "1d", ["close"], dt.date(2015, 6, 1), adjust_type="post",
                          adjust_orig="origin")
    assert got == "adjusted"
    window, factors, fields, kind, origin = seen[0]
    assert len(window) == 3 and factors is not None and fields == ["close"]
    assert (kind, origin) == ("post", "origin")


def test_day_key_through_the_host(ds, insts, monkeypatch):
    import kestrix.utils.datetime_func as df
    monkeypatch.setattr(df, "convert_date_to_int", lambda d: 20150302000000)
    assert ds.get_bar(insts[STOCK], "any day", "1d")["datetime"] == 20150302000000


# ---- what the per-call paths remember: a value replaced after use is read, the old released --

AROUND = dt.date(2016, 6, 21)  # a window of four ending here spans STOCK's factor change
FIRST_DAY = 20150105000000


def closes(ds, insts, kind="post"):
    got = ds.history_bars(insts[STOCK], 4, "1d", "close", AROUND, adjust_type=kind)
    return got if isinstance(got, str) else got.tolist()


def rows_around(ds, insts):
    """The four rows of that window, read without a date."""
    whole = ds._all_day_bars_of(insts[STOCK])
    k = int(np.searchsorted(whole["datetime"], 20160617000000))
    return whole[k - 2:k + 2]


def closes_by_adjust_bars(ds, insts, origin=AROUND):
    from kestrix.data.adjust import adjust_bars
    return adjust_bars(rows_around(ds, insts), ds.get_ex_cum_factor(STOCK), "close", "pre",
                       origin).tolist()


def bar_day(ds, insts):
    return int(ds.get_bar(insts[STOCK], AROUND, "1d")["datetime"])


# module, global, its replacement, a probe reading it, what the probe gives while replaced
GLOBALS = {
    "adjust_bars": ("kestrix.data.feedcore", "adjust_bars", lambda: lambda *a: "replaced",
                    closes, lambda ds, insts: "replaced"),
    "fields to adjust": ("kestrix.data.feedcore", "FIELDS_REQUIRE_ADJUSTMENT", set, closes,
                         lambda ds, insts: closes(ds, insts, "none")),
    "price fields, data source": ("kestrix.data.adjust", "PRICE_FIELDS", set, closes,
                                  lambda ds, insts: closes(ds, insts, "none")),
    "price fields, adjust_bars": ("kestrix.data.adjust", "PRICE_FIELDS", set,
                                  closes_by_adjust_bars,
                                  lambda ds, insts: rows_around(ds, insts)["close"].tolist()),
    "date key, data source": ("kestrix.utils.datetime_func", "convert_date_to_int",
                              lambda: lambda d: FIRST_DAY, bar_day, lambda ds, insts: FIRST_DAY),
    "date key, adjust_bars": ("kestrix.utils.datetime_func", "convert_date_to_int",
                              lambda: lambda d: FIRST_DAY, closes_by_adjust_bars,
                              lambda ds, insts: closes_by_adjust_bars(ds, insts,
                                                                      dt.date(2015, 1, 5))),
}


@pytest.mark.parametrize("module, name, replacement, probe, replaced", GLOBALS.values(),
                         ids=GLOBALS.keys())
def test_module_globals_replaced_after_use_are_read_and_released(ds, insts, module, name,
                                                                 replacement, probe, replaced):
    module = importlib.import_module(module)
    original = getattr(module, name)
    before = [probe(ds, insts) for _ in range(2)][-1]
    want = replaced(ds, insts)
    new = replacement()
    setattr(module, name, new)
    try:
        assert probe(ds, insts) == want != before
    finally:
        setattr(module, name, original)
    gone = weakref.ref(new)
    del new
    assert probe(ds, insts) == before and gone() is None


def memo_table(wrapper):
    """The dict an unbounded lru_cache wrapper keeps its entries in."""
    return next(x for x in gc.get_referents(wrapper) if type(x) is dict)


def read_only_copy(rows):
    rows = np.array(rows)
    rows.flags.writeable = False
    return rows


def first_suspended_day(bundle):
    return day(bundle.facts["suspended"][SUSPENDED][0])


def bar_rows(bar):
    return None if bar is None else bar.tolist()


# the memo table, the key of the entry replaced, the replacement made from the entry, a probe
# reading the entry, what the probe gives while the replacement is in place
MEMO_ENTRIES = {
    "whole history": (
        lambda ds: BaseDataSource._all_day_bars_of, lambda ds, insts: (ds, insts[STOCK]),
        lambda rows: read_only_copy(rows[:10]),
        lambda ds, insts, bundle: bar_rows(ds.get_bar(insts[STOCK], AROUND, "1d")),
        lambda new: None),
    "traded history": (
        lambda ds: BaseDataSource._filtered_day_bars, lambda ds, insts: (ds, insts[SUSPENDED]),
        lambda rows: read_only_copy(rows[:5]),
        lambda ds, insts, bundle: ds.history_bars(insts[SUSPENDED], 3, "1d", "datetime", AROUND,
                                                  adjust_type="none").tolist(),
        lambda new: new["datetime"][2:].tolist()),
    "day set": (
        lambda ds: type(ds._suspend_days)._get_set,
        lambda ds, insts: next(k for k in memo_table(type(ds._suspend_days)._get_set)
                               if k[0] is ds._suspend_days),
        lambda days: set(),
        lambda ds, insts, bundle: ds.is_suspended(SUSPENDED, [first_suspended_day(bundle)]),
        lambda new: [False]),
}


@pytest.mark.parametrize("table, key, replacement, probe, replaced", MEMO_ENTRIES.values(),
                         ids=MEMO_ENTRIES.keys())
def test_memo_entries_replaced_are_read_and_the_old_released(bundle, ds, insts, table, key,
                                                             replacement, probe, replaced):
    """An entry put under an equal key (the memo tables' hits are read straight from the
    table's dict) is what the next calls read; the entry it replaced is held no longer."""
    before = [probe(ds, insts, bundle) for _ in range(2)][-1]
    entries, key = memo_table(table(ds)), key(ds, insts)
    old = entries[key]
    entries[tuple(list(key))] = new = replacement(old)
    gone = weakref.ref(old)
    del old
    for _ in range(2):
        assert probe(ds, insts, bundle) == replaced(new) != before
    assert gone() is None and entries[key] is new


def given_rows(bundle, rows):
    class Given(BaseDataSource):
        def _all_day_bars_of(self, instrument):
            return rows

    return Given(bundle.path)


def test_datetime_field_renamed_in_place_is_searched_anew(bundle, insts):
    """The datetime field's place is remembered per record layout; renaming the fields of
    that very dtype makes another field the datetimes."""
    rows = np.zeros(3, dtype=[("datetime", "<u8"), ("stamp", "<u8"), ("close", "<f8")])
    rows["datetime"] = [20150105000000, 20150106000000, 20150107000000]
    rows["stamp"] = rows["datetime"] + 10000000000  # a year later
    rows["close"] = [1.0, 2.0, 3.0]
    source, s = given_rows(bundle, rows), insts[STOCK]
    for _ in range(2):
        assert source.get_bar(s, dt.date(2015, 1, 6), "1d")["close"] == 2.0
    rows.dtype.names = ("stamp", "datetime", "close")
    assert source.get_bar(s, dt.date(2015, 1, 6), "1d") is None
    assert source.get_bar(s, dt.date(2016, 1, 6), "1d")["close"] == 2.0
    assert source.history_bars(s, 5, "1d", "close", dt.date(2016, 1, 6), skip_suspended=False,
                               adjust_type="none").tolist() == [1.0, 2.0]


def test_days_searched_again_after_the_datetimes_changed_in_place(bundle, insts):
    """The point found last in a column is tried first, and taken only where it is the
    answer: the same column (same place, same length) may hold other days by now."""
    days = [int(d) * 1000000 for d in bundle.dates[:10]]
    rows = np.zeros(10, dtype=[("datetime", "<u8"), ("close", "<f8")])
    rows["datetime"], rows["close"] = days, range(10)
    source, s, asked = given_rows(bundle, rows), insts[STOCK], day(days[5])

    def window():
        return source.history_bars(s, 2, "1d", "close", asked, skip_suspended=False,
                                   adjust_type="none").tolist()

    for _ in range(2):
        assert source.get_bar(s, asked, "1d")["close"] == 5 and window() == [4, 5]
    rows["datetime"] = [days[0] - 2000000, days[0] - 1000000] + days[:8]  # two rows later
    assert source.get_bar(s, asked, "1d")["close"] == 7 and window() == [6, 7]


def test_factor_rows_are_read_again_for_a_renamed_instrument(bundle, ds, insts):
    """The memoised factor rows serve the code they were read for only."""
    record = next(r for r in bundle.instruments if r["order_book_id"] == STOCK)
    s = type(insts[STOCK])(dict(record))
    unadjusted = ds.history_bars(s, 4, "1d", "close", AROUND, adjust_type="none").tolist()
    for _ in range(2):
        assert ds.history_bars(s, 4, "1d", "close", AROUND,
                               adjust_type="post").tolist() != unadjusted
    s.order_book_id = "999999.XSHE"  # no factors: its windows are not scaled
    assert ds.history_bars(s, 4, "1d", "close", AROUND, adjust_type="post").tolist() == unadjusted


# ---- calendar, dividends, factors, day sets, yield curve, fees -------------------------------

def test_shared_store_objects(ds):
    assert ds.get_trading_calendar() is ds.get_trading_calendar()
    assert ds.get_all_instruments() is ds.get_all_instruments()
    assert len(ds.get_all_instruments()) > 0


@pytest.mark.parametrize("public_fund,code,found", [
    (False, STOCK, True), (0, STOCK, True), (1, STOCK, False), ("yes", "000198.OF", True),
    (False, "000198.OF", False),
])
def test_get_dividend(bundle, ds, public_fund, code, found):
    got = ds.get_dividend(code, public_fund=public_fund)
    assert (got is not None) == found
    if found:
        table = "public_fund_dividends.bcolz" if public_fund else "original_dividends.bcolz"
        s, e = bundle[table].line_map[code]
        assert list(got["ex_dividend_date"]) == list(bundle[table].columns["ex_date"][s:e])
    assert ds.get_dividend(STOCK) is not None


def test_split(bundle, ds):
    table = bundle["split_factor.bcolz"]
    code = next(iter(table.line_map))
    s, e = table.line_map[code]
    assert list(ds.get_split(code)["split_factor"]) == list(table.columns["split_factor"][s:e])
    assert ds.get_split("999999.XSHE") is None


def test_day_sets(bundle, ds):
    d = bundle.facts["suspended"][SUSPENDED][0]
    forms = [d, d * 1000000 + 143000, day(d), day(d).date()]
    assert ds.is_suspended(SUSPENDED, forms) == [True] * 4
    assert ds.is_suspended(STOCK, forms[:3]) == [False] * 3
    assert ds.is_suspended(SUSPENDED, []) == []
    code, days = next(iter(bundle.facts["st"].items()))
    assert ds.is_st_stock(code, [days[0], 19000101]) == [True, False]
    assert ds.non_subscribable("000198.OF", [int(bundle.dates[3])]) == [True]
    assert ds.non_redeemable("110022.OF", [int(bundle.dates[100]), int(bundle.dates[0])]) == [True, False]


def test_yield_curve(bundle, ds):
    a, b = day(bundle.dates[5]), day(bundle.dates[9])
    curve = ds.get_yield_curve(a, b)
    assert curve.equals(ds.get_yield_curve(a, b, None))
    assert curve.equals(BaseDataSource.get_yield_curve(ds, a, b))
    assert len(curve) == 5 and "1Y" in curve.columns
    assert list(ds.get_yield_curve(a, b, "1Y")) == list(curve["1Y"])
    rate = ds.get_risk_free_rate(a, b)
    assert rate == BaseDataSource.get_risk_free_rate(ds, a, b) and isinstance(rate, float)


def test_margin_info(insts, ds):
    for code in ("IF1512", STOCK):
        inst = insts[code]
        vars(inst).setdefault("margin_rate", 0.25)
        got = ds.get_margin_info(inst)
        assert list(got) == ["margin_type", "long_margin_ratio", "short_margin_ratio"]
        assert got["margin_type"] is MARGIN_TYPE.BY_MONEY
        assert got["long_margin_ratio"] == got["short_margin_ratio"] == inst.margin_rate
    with pytest.raises(AttributeError):
        ds.get_margin_info(insts["000300.XSHG"])


def test_commission_info(insts, ds):
    assert ds.get_commission_info(insts["IF1512"]) is feedcore.CN_FUTURE_INFO["IF"]["speculation"]
    with pytest.raises(AttributeError):
        ds.get_commission_info(insts[STOCK])
    unknown = type(insts[STOCK])({"underlying_symbol": "ZZ"})
    with pytest.raises(KeyError):
        ds.get_commission_info(unknown)


@pytest.mark.parametrize("buy,side", [(True, "Buy"), ("x", "Buy"), (0, "Sell"), (False, "Sell"),
                                      (None, "Sell"), ("", "Sell")])
def test_public_fund_commission(insts, ds, buy, side):
    fund = insts["110022.OF"]
    table = feedcore.PUBLIC_FUND_COMMISSION
    assert ds.public_fund_commission(fund, buy) is table[fund.fund_type][side]


def test_public_fund_commission_errors(insts, ds):
    with pytest.raises(AttributeError):
        ds.public_fund_commission(insts[STOCK], True)
    with pytest.raises(KeyError):
        ds.public_fund_commission(type(insts[STOCK])({"fund_type": "Nope"}), True)


def test_fee_tables_shape():
    from kestrix.data.future_info_cn import CN_FUTURE_INFO
    from kestrix.data.public_fund_commission import PUBLIC_FUND_COMMISSION
    assert feedcore.CN_FUTURE_INFO is CN_FUTURE_INFO
    assert feedcore.PUBLIC_FUND_COMMISSION is PUBLIC_FUND_COMMISSION
    assert all("speculation" in v for v in CN_FUTURE_INFO.values())
    assert all({"Buy", "Sell"} <= set(v) for v in PUBLIC_FUND_COMMISSION.values())
