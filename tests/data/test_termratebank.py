import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

from fixtures.bundle import TENORS, stored_tenor
from kestrix.data.termratebank import YieldCurveStore


def day(d):
    d = int(d)
    return dt.date(d // 10000, d // 100 % 100, d % 100)


@pytest.fixture
def yc(bundle):
    return YieldCurveStore(bundle.file("yield_curve.bcolz"))


def quotes(bundle, tenor):
    return bundle["yield_curve.bcolz"].columns[stored_tenor(tenor)]


def test_dates_loaded(bundle, yc):
    np.testing.assert_array_equal(yc._dates, bundle.dates)


def test_one_day_frame(bundle, yc):
    d = bundle.dates[7]
    frame = yc.get_yield_curve(day(d), day(d))
    assert list(frame.columns) == TENORS
    assert list(frame.index) == [pd.Timestamp(str(d))]
    for t in TENORS:
        np.testing.assert_array_equal(frame[t].values, quotes(bundle, t)[7:8])


def test_window_to_after_the_last_day(bundle, yc):
    frame = yc.get_yield_curve(day(bundle.dates[-3]), dt.date(2100, 1, 1))
    assert len(frame) == 3 and frame.index[-1] == pd.Timestamp(str(bundle.dates[-1]))


@pytest.mark.parametrize("d", [dt.date(2015, 1, 3), dt.date(2000, 1, 1), dt.date(2100, 1, 1)])
def test_day_without_row_gives_empty(yc, d):
    assert len(yc.get_yield_curve(d, d)) == 0
    assert len(yc.get_yield_curve(d, d, "3M")) == 0


def test_reversed_windows(bundle, yc):
    d = day(bundle.dates[6])
    assert len(yc.get_yield_curve(d, d - dt.timedelta(days=1))) == 0
    assert yc.get_yield_curve(day(bundle.dates[9]), day(bundle.dates[5])) is None


def test_tenor_series_and_time_of_day(bundle, yc):
    d = bundle.dates[50]
    s = yc.get_yield_curve(dt.datetime(d // 10000, d // 100 % 100, d % 100, 15, 30), day(d), "3M")
    assert isinstance(s, pd.Series) and s.name == "3M"
    assert s.iloc[0] == quotes(bundle, "3M")[50]
    with pytest.raises(KeyError):
        yc.get_yield_curve(day(d), day(d), "M3")


def rate(yc, start, days):
    return yc.get_risk_free_rate(start, start + dt.timedelta(days=days))


@pytest.mark.parametrize("days,tenor", [(100, "3M"), (29, "0S"), (400, "1Y")])
def test_risk_free_rate_tenor(bundle, yc, days, tenor):
    assert rate(yc, day(bundle.dates[60]), days) == quotes(bundle, tenor)[60]


def test_start_on_a_day_without_row(bundle, yc):
    # a Saturday reads the Friday before it
    i = next(i for i in range(60, 80) if day(bundle.dates[i]).weekday() == 4)
    assert rate(yc, day(bundle.dates[i]) + dt.timedelta(days=1), 100) == quotes(bundle, "3M")[i]


def test_walks_back_over_missing_quotes(bundle, yc):
    q = quotes(bundle, "3M")
    assert np.isnan(q[40:45]).all() and not np.isnan(q[39])
    assert rate(yc, day(bundle.dates[44]), 100) == q[39]


def test_before_first_and_after_last(bundle, yc):
    assert rate(yc, dt.date(2000, 1, 1), 100) == quotes(bundle, "3M")[0]
    assert rate(yc, dt.date(2100, 1, 1), 100) == quotes(bundle, "3M")[-1]


@pytest.mark.parametrize("start", [0, 24])
def test_no_quote_down_to_the_first_row_is_nan(bundle, yc, start):
    q = quotes(bundle, "50Y")
    assert np.isnan(q[:25]).all() and not np.isnan(q[-1])
    # the walk stops at the first row: never the newest quote
    assert math.isnan(rate(yc, day(bundle.dates[start]), 20000))


def test_tenor_through_baserate_at_call_time(bundle, yc, monkeypatch):
    from kestrix.data import baserate
    monkeypatch.setattr(baserate, "get_tenor_for", lambda s, e: "1Y")
    assert rate(yc, day(bundle.dates[60]), 1) == quotes(bundle, "1Y")[60]


def test_bad_days(yc):
    with pytest.raises(AttributeError):
        yc.get_yield_curve("2015-01-05", dt.date(2015, 1, 5))
    with pytest.raises(TypeError):
        yc.get_risk_free_rate(dt.date(2015, 1, 5), 3)
