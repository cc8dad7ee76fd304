"""The host's data proxy over the default data source of a generated bundle."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from fixtures.bundle import codes_of
from kestrix.data.data_proxy import DataProxy
from kestrix.data.feedcore import BaseDataSource
from kestrix.model.bar import BarObject
from kestrix.model.snapshot import SnapshotObject


def price(stored):
    """A stored price as the converter rounds it (2 places for stocks and futures)."""
    return pytest.approx(stored / 10000.0, abs=0.005)


def day(d):
    d = int(d)
    return datetime.date(d // 10000, d // 100 % 100, d % 100)


@pytest.fixture(scope="module")
def proxy(bundle):
    return DataProxy(BaseDataSource(bundle.path))


@pytest.fixture(scope="module")
def stock(bundle):
    """The stock with ten suspended days, and its table rows."""
    (code, days), = bundle.facts["suspended"].items()
    return code, bundle.tables["stocks.bcolz"].rows(code), days


def test_instrument_lookups_are_the_mixins(proxy, bundle):
    code = codes_of(bundle, "CS")[0]
    inst = proxy.instruments(code)
    assert inst.order_book_id == code and proxy.instruments(inst.symbol) is inst
    assert proxy.instruments("nope") is None
    assert len(proxy.all_instruments(None)) == len(bundle.instruments)


def test_calendar(proxy, bundle):
    cal = [day(d) for d in bundle.dates]
    assert proxy.get_trading_dates(cal[3], cal[6]) == cal[3:7]
    assert proxy.get_trading_dates(str(bundle.dates[3]), cal[3]) == [cal[3]]
    prev = proxy.get_previous_trading_date(cal[10])
    assert isinstance(prev, pd.Timestamp) and prev == pd.Timestamp(cal[9])
    assert proxy.get_previous_trading_date(datetime.datetime.combine(cal[10], datetime.time(15)),
                                           3) == pd.Timestamp(cal[7])
    assert proxy.get_next_trading_date(cal[10]) == pd.Timestamp(cal[11])
    saturday = next(cal[i] + datetime.timedelta(days=1) for i in range(len(cal))
                    if cal[i].weekday() == 4)
    assert proxy.get_next_trading_date(saturday) == pd.Timestamp(saturday + datetime.timedelta(2))
    assert proxy.get_previous_trading_date(cal[0]) is None
    assert proxy.get_next_trading_date(cal[-1]) is None


def test_bars_and_previous_day_figures(proxy, stock):
    code, rows, _ = stock
    d = rows["date"][30]
    bar = proxy.get_bar(code, datetime.datetime.combine(day(d), datetime.time(15)), "1d")
    assert isinstance(bar, BarObject) and bar.volume == rows["volume"][30]
    assert bar.close == price(rows["close"][30])
    assert proxy.get_bar(code, day(d) - datetime.timedelta(days=400), "1d") is None
    assert proxy.get_bar(code, None, "1m") is None
    moment = datetime.datetime.combine(day(d), datetime.time(15))
    by_symbol = proxy.get_bar(proxy.instruments(code).symbol, moment, "1d")
    assert by_symbol.instrument is bar.instrument and by_symbol.close == bar.close
    assert proxy.get_bar("nope", moment, "1d") is None
    assert proxy.get_prev_close(code, day(d)) == price(rows["close"][29])
    assert proxy.get_prev_close(code, day(rows["date"][0])) is None  # before the stock's rows


def test_windows(proxy, stock):
    code, rows, _ = stock
    end = day(rows["date"][60])
    window = proxy.history_bars(code, 5, "1d", "volume", end, skip_suspended=False,
                                include_now=False, adjust_type="none", adjust_orig=end)
    assert list(window) == list(rows["volume"][56:61])
    symbol = proxy.instruments(code).symbol
    assert list(proxy.history_bars(symbol, 5, "1d", "volume", end, adjust_type="none")) == list(
        window)
    fast = proxy.fast_history(code, 5, "1d", ["close", "volume"], end)
    assert fast.dtype.names == ("close", "volume") and len(fast) == 5
    assert proxy.fast_history(code, 5, "1d", "close", end).ndim == 1


def test_suspension_by_int_date_and_datetime(proxy, stock):
    code, _, days = stock
    d = days[3]
    for value in (d, day(d), datetime.datetime.combine(day(d), datetime.time(15))):
        assert proxy.is_suspended(code, value) is True
    assert proxy.is_suspended(code, days[-1] + 1) is False


def test_snapshot_of_a_daily_run(proxy, stock, bundle):
    code, rows, _ = stock
    dt = datetime.datetime.combine(day(rows["date"][30]), datetime.time(15))
    snap = proxy.current_snapshot(code, "1d", dt)
    assert isinstance(snap, SnapshotObject)
    assert snap.last == price(rows["close"][30])
    assert snap.open == price(rows["open"][30])
    assert snap.prev_close == price(rows["close"][29])
    assert snap.volume == rows["volume"][30] and snap.datetime == dt
    assert math.isnan(proxy.current_snapshot(code, None, dt - datetime.timedelta(days=900)).last)
    future = codes_of(bundle, "Future")[0]
    frows = bundle.tables["futures.bcolz"].rows(future)
    fdt = day(frows["date"][5])
    fsnap = proxy.current_snapshot(future, "1d", fdt)
    assert fsnap.prev_settlement == price(frows["settlement"][4])
    assert proxy.get_prev_settlement(future, fdt) == price(frows["settlement"][4])


def test_last_price_of_the_environment(env, proxy, stock):
    code, rows, _ = stock
    env.data_proxy = proxy
    env.calendar_dt = datetime.datetime.combine(day(rows["date"][30]), datetime.time(15))
    assert env.get_last_price(code) == price(rows["close"][30])


def test_dividends_and_yield_curve(proxy, bundle):
    divs = bundle.tables["original_dividends.bcolz"]
    code = next(iter(divs.line_map))
    got = proxy.get_dividend(code)
    assert list(got["announcement_date"]) == list(divs.rows(code)["announcement_date"])
    assert proxy.get_dividend("nope") is None
    d = day(bundle.dates[50])
    curve = proxy.get_yield_curve(d, d)
    assert list(curve.index) == [pd.Timestamp(d)] and "1Y" in curve.columns
    assert np.isclose(proxy.get_yield_curve(d, d, "1Y").iloc[0], curve["1Y"].iloc[0])


@pytest.mark.parametrize("call, message", [
    (lambda p, d, c: p.get_previous_trading_date(pd.NaT), "get_previous_trading_date: the date"),
    (lambda p, d, c: p.get_next_trading_date("NaT"), "get_next_trading_date: the date"),
    (lambda p, d, c: p.get_trading_dates(pd.NaT, d), "get_trading_dates: the start_date"),
    (lambda p, d, c: p.get_trading_dates(d, pd.NaT), "get_trading_dates: the end_date"),
    (lambda p, d, c: p.get_prev_close(c, pd.NaT), "get_prev_close: the dt"),
])
def test_nat_is_refused_naming_the_argument(proxy, bundle, call, message):
    # NaT's fields read as NaN: it was taken for the calendar's last day
    with pytest.raises(ValueError, match=message + " argument is NaT, not a date"):
        call(proxy, day(bundle.dates[10]), codes_of(bundle, "CS")[0])


@pytest.mark.parametrize("fields", [("close",), ["close", "close"], [["close"]]])
def test_window_fields_that_cannot_index_a_window_are_the_users_error(proxy, stock, fields):
    from kestrix.utils.exception import KXInvalidArgument

    code, rows, _ = stock
    with pytest.raises(KXInvalidArgument, match=r"function history_bars: invalid fields "
                       r"argument, expect a field name or a list of distinct field names"):
        proxy.history_bars(code, 5, "1d", fields, day(rows["date"][60]))
