import datetime as dt

import numpy as np
import pytest

from kestrix.data import adjust
from kestrix.data.adjust import FIELDS_REQUIRE_ADJUSTMENT, PRICE_FIELDS, _factor_for_date, adjust_bars

FACTOR = [("start_date", "<u8"), ("ex_cum_factor", "<f8")]
BAR = [("datetime", "<u8"), ("close", "<f8"), ("open", "<f4"), ("settlement", "<f8"),
       ("volume", "<f8")]


def day(d):
    return 20200100000000 + d * 1000000


def root(a):
    """The array that owns a's memory (a view's base)."""
    return a if a.base is None else a.base


def factors(*rows):
    return np.array([(day(d), f) for d, f in rows], dtype=FACTOR)


def bars(*rows, dtype=BAR):
    """rows of (day, close, volume); open is close + 1, settlement close + 2."""
    return np.array([(day(d), c, c + 1, c + 2, v) for d, c, v in rows], dtype=dtype)


# the worked example: factor 1.0 from day 1, 2.0 from day 10
EX = factors((1, 1.0), (10, 2.0))
WINDOW = bars((9, 10.0, 100.0), (10, 5.0, 300.0))


def test_sets():
    assert PRICE_FIELDS == {"open", "close", "high", "low", "limit_up", "limit_down",
                            "acc_net_value", "unit_net_value"}
    assert FIELDS_REQUIRE_ADJUSTMENT == PRICE_FIELDS | {"volume"}
    assert isinstance(PRICE_FIELDS, set)


@pytest.mark.parametrize("kind,origin,closes,volumes", [
    ("pre", dt.date(2020, 1, 10), [5.0, 5.0], [200.0, 300.0]),
    ("pre", dt.datetime(2020, 1, 10, 15, 30), [5.0, 5.0], [200.0, 300.0]),
    ("post", None, [10.0, 10.0], [100.0, 150.0]),
    # an origin after the last start: the base is the last factor
    ("pre", dt.date(2020, 1, 25), [5.0, 5.0], [200.0, 300.0]),
    # an origin before the first start: base 1, the same as "post"
    ("pre", dt.date(2019, 12, 1), [10.0, 10.0], [100.0, 150.0]),
])
def test_worked_example(kind, origin, closes, volumes):
    got = adjust_bars(WINDOW, EX, None, kind, origin)
    assert got is not WINDOW
    assert list(got["close"]) == closes and list(got["volume"]) == volumes
    assert list(got["datetime"]) == list(WINDOW["datetime"])
    # the float32 open is scaled in its own type; settlement never is
    np.testing.assert_allclose(got["open"], np.array(closes) * (WINDOW["open"] / WINDOW["close"]))
    assert got["open"].dtype == np.float32
    assert list(got["settlement"]) == list(WINDOW["settlement"])
    # the input stays as it was
    assert list(WINDOW["close"]) == [10.0, 5.0] and list(WINDOW["volume"]) == [100.0, 300.0]


@pytest.mark.parametrize("fields,expected", [
    ("close", [5.0, 5.0]),
    ("open", [5.5, 6.0]),
    ("volume", [200.0, 300.0]),
])
def test_one_field(fields, expected):
    got = adjust_bars(WINDOW, EX, fields, "pre", dt.date(2020, 1, 10))
    assert got.dtype == np.float64 and got.ndim == 1
    assert list(got) == expected
    assert not np.shares_memory(got, WINDOW)


@pytest.mark.parametrize("fields", ["datetime", "settlement"])
def test_unscaled_field_is_the_stored_column(fields):
    got = adjust_bars(WINDOW, EX, fields, "post", None)
    assert np.shares_memory(got, WINDOW)
    assert list(got) == list(WINDOW[fields])


def test_field_list():
    got = adjust_bars(WINDOW, EX, ["volume", "close"], "post", None)
    assert got.dtype.names == ("volume", "close")
    assert list(got["close"]) == [10.0, 10.0] and list(got["volume"]) == [100.0, 150.0]
    assert not np.shares_memory(got, WINDOW)


@pytest.mark.parametrize("ex,window,kind,origin", [
    (None, WINDOW, "pre", dt.date(2020, 1, 10)),
    (EX, WINDOW[:0], "pre", dt.date(2020, 1, 10)),
    # every bar in the origin's factor period
    (EX, bars((10, 5.0, 1.0), (12, 6.0, 1.0)), "pre", dt.date(2020, 1, 20)),
    # "post" with every bar before the first start
    (factors((20, 3.0)), WINDOW, "post", None),
    # an empty factor table holds no event
    (EX[:0], WINDOW, "post", None),
])
def test_early_returns(ex, window, kind, origin):
    assert adjust_bars(window, ex, None, kind, origin) is window
    sel = adjust_bars(window, ex, ["close", "volume"], kind, origin)
    assert root(sel) is root(window) and sel.dtype.names == ("close", "volume")
    assert root(adjust_bars(window, ex, "volume", kind, origin)) is root(window)


def test_early_return_keeps_stored_integers():
    w = bars((9, 10.0, 100), (10, 5.0, 300), dtype=BAR[:-1] + [("volume", "<i8")])
    got = adjust_bars(w, None, "volume", "post", None)
    assert got.dtype == np.int64


@pytest.mark.parametrize("fields", [None, ["close", "volume"], "volume"])
def test_integer_volume_is_scaled_as_float(fields):
    # public-fund tables keep volume as stored integers
    w = bars((9, 10.0, 100), (10, 5.0, 300), dtype=BAR[:-1] + [("volume", "<i8")])
    got = adjust_bars(w, EX, fields, "post", None)
    vol = got if fields == "volume" else got["volume"]
    assert vol.dtype == np.float64 and list(vol) == [100.0, 150.0]
    if fields is not None and fields != "volume":
        assert list(got["close"]) == [10.0, 10.0]
    assert w["volume"].dtype == np.int64 and list(w["volume"]) == [100, 300]


@pytest.mark.parametrize("damaged", ["volume", "close"])
def test_a_restored_dtype_with_a_field_entry_that_is_no_tuple(damaged):
    # dtype.__setstate__ takes any fields mapping: numpy's own read of such a
    # field fails with an error, and so does the adjustment, without a crash
    dtype = np.dtype(BAR[:-1] + [("volume", "<i8")])
    state = dtype.__reduce__()[2]
    dtype.__setstate__(state[:4] + (dict(state[4], **{damaged: 5}),) + state[5:])
    w = np.zeros(2, dtype=dtype)
    w["datetime"] = [day(9), day(10)]
    with pytest.raises(Exception) as numpy_own:
        w[damaged]
    with pytest.raises(numpy_own.type):
        adjust_bars(w, EX, None, "post", None)


def test_window_reaching_past_the_first_start():
    w = bars((5, 1.0, 10.0), (20, 1.0, 10.0), (25, 1.0, 10.0))
    got = adjust_bars(w, factors((20, 2.0), (25, 4.0)), None, "post", None)
    # before the first row: factor 1; on a row's start: that row's factor
    assert list(got["close"]) == [1.0, 2.0, 4.0]
    assert list(got["volume"]) == [10.0, 5.0, 2.5]


def test_bars_out_of_order_take_their_own_factor():
    w = bars((25, 1.0, 8.0), (5, 1.0, 8.0), (20, 1.0, 8.0), (26, 1.0, 8.0), (1, 1.0, 8.0))
    got = adjust_bars(w, factors((20, 2.0), (25, 4.0)), None, "post", None)
    assert list(got["close"]) == [4.0, 1.0, 2.0, 4.0, 1.0]
    assert list(got["volume"]) == [2.0, 8.0, 4.0, 2.0, 8.0]


def test_factors_below_one():
    got = adjust_bars(bars((3, 8.0, 10.0)), factors((1, 0.5)), None, "post", None)
    assert list(got["close"]) == [4.0] and list(got["volume"]) == [20.0]


def test_errors_pass_through():
    with pytest.raises(ValueError):
        adjust_bars(WINDOW, EX, "nope", "post", None)
    with pytest.raises(ValueError):
        adjust_bars(WINDOW, np.zeros(2, dtype=[("x", "<u8")]), None, "post", None)
    with pytest.raises(AttributeError):
        adjust_bars(WINDOW, EX, None, "pre", None)
    with pytest.raises(TypeError):
        adjust_bars(WINDOW, EX, None)


def test_origin_through_the_host(monkeypatch):
    import kestrix.utils.datetime_func as df
    calls = []

    def convert(d):
        calls.append(d)
        return day(10)

    monkeypatch.setattr(df, "convert_date_to_int", convert)
    got = adjust_bars(WINDOW, EX, "close", "pre", "any origin")
    assert calls == ["any origin"] and list(got) == [5.0, 5.0]


def test_price_fields_read_at_call_time(monkeypatch):
    monkeypatch.setattr(adjust, "PRICE_FIELDS", {"settlement"})
    got = adjust_bars(WINDOW, EX, None, "post", None)
    assert list(got["close"]) == [10.0, 5.0]
    assert list(got["settlement"]) == [12.0, 14.0]


@pytest.mark.parametrize("d,expected", [(0, 1), (1, 1.0), (5, 1.0), (10, 2.0), (11, 2.0)])
def test_factor_for_date(d, expected):
    got = _factor_for_date([1, 10], [1.0, 2.0], d)
    assert got == expected and type(got) is type(expected)


def test_factor_for_date_over_arrays():
    assert _factor_for_date(EX["start_date"], EX["ex_cum_factor"], np.uint64(day(0))) == 1
    assert _factor_for_date(EX["start_date"], EX["ex_cum_factor"], np.uint64(day(12))) == 2.0
