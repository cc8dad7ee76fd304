import datetime as dt
import logging
import math
import types

import numpy as np
import pytest

from fixtures.market import RecordingProxy, config, future, index, stock
from kestrix.const import BAR_STATUS, EXC_TYPE, EXECUTION_PHASE, RUN_TYPE
from kestrix.execution_context import ExecutionContext
from kestrix.model.bar import NAMES, NANDict, BarMap, BarObject
from kestrix.model.instrument import Instrument

D = dt.datetime
DAY = D(2020, 1, 2)


def isnan(v):
    return isinstance(v, float) and math.isnan(v)


def row(**fields):
    """One element of a structured array holding exactly the given fields."""
    dtype = [(k, "u8" if k == "datetime" else "f8") for k in fields]
    arr = np.zeros(1, dtype=dtype)
    for k, v in fields.items():
        arr[k] = v
    return arr[0]


@pytest.fixture
def proxy(env):
    p = RecordingProxy([stock(), future(), index(), index("000016.XSHG", "SZ50"),
                        index("000905.XSHG", "ZZ500")], prev_close={"000001.XSHE": 9.5},
                       prev_settlement={"IF1701": 3400.0})
    env.data_proxy = p
    env.config = config()
    env.trading_dt = env.calendar_dt = D(2020, 1, 2, 10, 30)
    return p


# --- fields -------------------------------------------------------------------

def test_names_and_nan_record():
    assert NAMES == ["open", "close", "low", "high", "settlement", "limit_up", "limit_down",
                     "volume", "total_turnover", "discount_rate", "acc_net_value",
                     "unit_net_value", "open_interest", "basis_spread", "prev_settlement",
                     "datetime"]
    assert list(NANDict) == NAMES and all(v is np.nan for v in NANDict.values())


@pytest.mark.parametrize("name", [n for n in NAMES if n not in ("datetime", "basis_spread",
                                                                   "prev_settlement")])
def test_nan_bar_reads_nan_everywhere(name):
    bar = BarObject(stock(), None)
    assert bar._data is NANDict
    assert isnan(getattr(bar, name))


def test_nan_bar_flags_and_previous_close(proxy):
    bar = BarObject(stock(), None)
    assert bar.isnan is True and bar.is_trading is False
    assert isnan(bar.basis_spread) and isnan(bar.prev_settlement)
    assert bar.prev_close == 9.5 and proxy.count("get_prev_close") == 1


@pytest.mark.parametrize("shape", ["dict", "row"])
def test_fields_read_from_either_record_shape(shape):
    fields = dict(open=10.0, close=10.5, low=9.8, high=10.9, volume=1200.0,
                  total_turnover=12600.0, settlement=10.4, open_interest=7.0,
                  discount_rate=0.1, acc_net_value=1.2, unit_net_value=1.1,
                  datetime=20200102000000)
    data = dict(fields) if shape == "dict" else row(**fields)
    bar = BarObject(stock(), data)
    for name, value in fields.items():
        if name != "datetime":
            assert getattr(bar, name) == value
    assert bar.last == bar.close == 10.5
    assert bar.datetime == DAY
    assert bar.order_book_id == "000001.XSHE" and bar.symbol == "PAYH"
    assert bar._data is data


def numeric_record(dtype, value, align=False, before=()):
    """A one-element structured array's element whose `close` field has `dtype`;
    `before` puts fields ahead of it (a packed layout leaves `close` unaligned)."""
    arr = np.zeros(1, dtype=np.dtype(list(before) + [("close", dtype), ("volume", "<f8")],
                                     align=align))
    arr["close"] = value
    return arr[0]


@pytest.mark.parametrize("dtype, value", [
    ("<f8", 10.5), (">f8", 10.5), ("<f4", 10.25), (">f4", np.nan), ("<f2", 1.5), ("g", 3.25),
    ("<i8", -7), (">i4", 9), ("<u8", 2 ** 64 - 1), (">u2", 513), ("i1", -3), ("u1", 250),
    ("?", True), ("<c16", 1 + 2j), (">c8", 3 - 1j),
    ("<M8[s]", 1577923200), ("O", "any"), ("U4", "abcd"), (("<f8", (2,)), 1.0),
])
@pytest.mark.parametrize("layout", ["packed-unaligned", "aligned"])
def test_numeric_record_fields_read_as_numpy_reads_them(dtype, value, layout):
    before = [("flag", "u1")] + ([("tag", "U1")] if layout == "aligned" else [])
    rec = numeric_record(dtype, value, align=layout == "aligned", before=before)
    bar = BarObject(stock(), rec)
    for _ in range(2):
        got, want = bar.close, rec["close"]
        assert type(got) is type(want) and repr(got) == repr(want)
    assert repr(bar.volume) == repr(rec["volume"])


def test_numeric_record_fields_by_title_and_of_other_record_kinds():
    titled = np.zeros(1, dtype=[(("the close", "close"), "<f8")])
    titled["close"] = 2.5
    assert BarObject(stock(), titled[0]).close == 2.5
    records = np.rec.fromrecords([(1.5, 2.0)], names="close,volume")
    bar = BarObject(stock(), records[0])  # a numpy.record: read through its own subscript
    assert type(bar.close) is np.float64 and bar.close == 1.5
    plain = np.float64(3.0)  # a scalar without fields: its own error
    with pytest.raises((IndexError, ValueError, KeyError)):
        BarObject(stock(), plain).close


def test_fields_renamed_in_place_are_read_under_their_new_names():
    arr = np.zeros(1, dtype=[("open", "f8"), ("close", "f8")])
    arr["open"], arr["close"] = 1.0, 2.0
    bar = BarObject(stock(), arr[0])
    assert bar.close == 2.0
    arr.dtype.names = ("close", "open")  # the same type object, its fields swapped
    assert bar.close == 1.0 and bar.open == 2.0


def test_record_is_referenced_not_copied():
    rec = {"close": 1.0}
    bar = BarObject(stock(), rec)
    rec["close"] = 2.0
    assert bar.close == 2.0 and rec == {"close": 2.0}
    empty = {}
    assert BarObject(stock(), empty)._data is empty


@pytest.mark.parametrize("data", [{}, row(open=1.0)], ids=["dict", "row"])
def test_missing_fields_raise_the_records_error(data):
    bar = BarObject(stock(), data)
    error = KeyError if isinstance(data, dict) else ValueError
    for name in ("close", "last", "volume", "is_trading", "isnan", "settlement"):
        with pytest.raises(error, match="volume" if name in ("volume", "is_trading") else ""):
            getattr(bar, name)


@pytest.mark.parametrize("data, expected", [
    ({"limit_up": 0}, float("nan")),
    ({"limit_up": 0.0}, float("nan")),
    ({"limit_up": float("nan")}, float("nan")),
    ({"limit_up": 10.5}, 10.5),
    ({"limit_up": np.float64(11)}, 11.0),
    ({}, float("nan")),
    (row(close=1.0), float("nan")),
    (row(limit_up=10.5), 10.5),
    (row(limit_up=0.0), float("nan")),
])
def test_limit_up_zero_or_missing_reads_nan(data, expected):
    value = BarObject(stock(), data).limit_up
    assert (math.isnan(value) and math.isnan(expected)) or value == expected


def test_limit_down_same_rule_and_other_errors_pass():
    assert BarObject(stock(), {"limit_down": 9.0}).limit_down == 9.0
    assert isnan(BarObject(stock(), {"limit_down": 0}).limit_down)

    class Broken(dict):
        def __getitem__(self, key):
            raise RuntimeError(key)

    with pytest.raises(RuntimeError):
        BarObject(stock(), Broken()).limit_up


@pytest.mark.parametrize("prop, method, cached", [
    ("prev_close", "get_prev_close", "_prev_close"),
    ("prev_settlement", "get_prev_settlement", "_prev_settlement"),
])
def test_previous_values_come_from_the_record_else_once_from_the_proxy(proxy, env, prop,
                                                                       method, cached):
    held = BarObject(future(), {prop: 1.25})
    assert getattr(held, prop) == 1.25 and getattr(held, prop) == 1.25
    assert proxy.count(method) == 0 and held[cached] is None

    code = "000001.XSHE" if prop == "prev_close" else "IF1701"
    inst = stock() if prop == "prev_close" else future()
    bar = BarObject(inst, {"close": 1.0})
    assert bar[cached] is None
    first = getattr(bar, prop)
    env.trading_dt = D(2030, 1, 1)  # the cache is not refreshed
    assert getattr(bar, prop) == first is not None
    assert proxy.calls == [(method, code, D(2020, 1, 2, 10, 30))]
    assert bar[cached] == first


def test_a_none_answer_is_asked_again(proxy):
    bar = BarObject(index(), row(close=1.0))
    assert bar.prev_close is None and bar.prev_close is None
    assert proxy.count("get_prev_close") == 2


def test_datetime(monkeypatch):
    given = D(2020, 1, 2, 9, 31)
    assert BarObject(stock(), {"datetime": 20990101000000}, given).datetime is given
    assert BarObject(stock(), row(datetime=20200102093100)).datetime == given
    seen = []
    monkeypatch.setattr("kestrix.utils.datetime_func.convert_int_to_datetime",
                        lambda v: seen.append(v) or "converted")
    bar = BarObject(stock(), {"datetime": 20200102000000})
    assert bar.datetime == bar.datetime == "converted" and seen == [20200102000000] * 2
    with pytest.raises(KeyError):
        BarObject(stock(), {}).datetime


@pytest.mark.parametrize("volume, expected", [(0, False), (0.0, False), (float("nan"), False),
                                              (1, True), (np.float64(5), True)])
def test_is_trading(volume, expected):
    assert bool(BarObject(stock(), {"volume": volume}).is_trading) is expected


def test_item_access_reads_the_bars_own_attributes_only(proxy):
    rec = {"close": 1.0}
    inst = stock()
    bar = BarObject(inst, rec, DAY)
    assert bar["_data"] is rec and bar["_instrument"] is inst and bar["_dt"] is DAY
    assert bar["_prev_close"] is None and bar["_basis_spread"] is None
    for key in ("close", "datetime", 1):
        with pytest.raises(KeyError):
            bar[key]


def test_construction():
    inst = stock()
    bar = BarObject(data={"close": 1.0}, instrument=inst, dt=DAY)
    assert (bar.instrument, bar.datetime) == (inst, DAY)
    assert BarObject.__doc__ is None
    for args, kwargs in [((inst,), {}), ((), {"data": {}}),
                         ((inst, {}), {"data": {}}), ((inst, {}, None, 1), {}),
                         ((inst, {}), {"when": DAY})]:
        with pytest.raises(TypeError):
            BarObject(*args, **kwargs)


def test_properties_are_read_only():
    bar = BarObject(stock(), {"close": 1.0})
    for name in ("close", "limit_up", "prev_close", "_data", "_prev_close"):
        with pytest.raises(AttributeError):
            setattr(bar, name, 2.0)


def test_subclass_with_its_own_init_and_properties():
    class MyBar(BarObject):
        def __init__(self, instrument, data, tag):
            super().__init__(instrument, data)
            self.tag = tag

        @property
        def close(self):
            return 99.0

    bar = MyBar(stock(), {"close": 1.0, "volume": 1.0}, "t")
    assert (bar.tag, bar["tag"], bar.last, bar.volume) == ("t", "t", 99.0, 1.0)
    assert isinstance(bar, BarObject)


# --- text form ----------------------------------------------------------------

def test_text_form_of_a_mapping_record():
    rec = {"open": 10.5, "close": 10.8, "datetime": 20200102000000, "prev_close": 10.1}
    assert repr(BarObject(stock(symbol="S"), rec)) == (
        "Bar(symbol: 'S', order_book_id: '000001.XSHE', "
        "datetime: datetime.datetime(2020, 1, 2, 0, 0), open: 10.5, close: 10.8, "
        "prev_close: 10.1)")


def test_text_form_of_a_numeric_record_follows_its_type():
    text = repr(BarObject(stock(symbol="S"), row(close=10.0, datetime=20200102000000,
                                                 volume=3.0)))
    assert text.endswith("datetime: datetime.datetime(2020, 1, 2, 0, 0), close: 10.0, "
                         "volume: 3.0)")


@pytest.mark.parametrize("data", [None, {"close": float("nan"), "open": 1.0}])
def test_text_form_of_a_nan_bar_shows_no_fields(data):
    assert repr(BarObject(stock(symbol="S"), data, DAY)) == (
        "Bar(symbol: 'S', order_book_id: '000001.XSHE', "
        "datetime: datetime.datetime(2020, 1, 2, 0, 0), error: 'DATA UNAVAILABLE' NaN BAR)")


# --- derived figures ------------------------------------------------------------

@pytest.mark.parametrize("data, status", [
    ({"close": 11.0, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 11.5, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 9.0, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.LIMIT_DOWN),
    ({"close": 10.0, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.NORMAL),
    ({"close": 10.0, "limit_down": 9.0}, BAR_STATUS.ERROR),
    ({"close": 10.0, "limit_up": 0, "limit_down": 9.0}, BAR_STATUS.ERROR),
    ({"close": 10.0, "limit_up": 11.0}, BAR_STATUS.NORMAL),
    ({"close": 0.5, "limit_up": 11.0, "limit_down": 0}, BAR_STATUS.NORMAL),
    (None, BAR_STATUS.ERROR),
    (row(close=11.0, limit_up=11.0, limit_down=9.0), BAR_STATUS.LIMIT_UP),
])
def test_bar_status(data, status):
    assert BarObject(stock(), data)._bar_status is status


@pytest.mark.parametrize("moment", [20200102000000, 20200102145959, np.uint64(20200102093000),
                                    20200102093000.0])
def test_suspended_asks_the_proxy_for_the_bars_date(proxy, moment):
    proxy._suspended = {"000001.XSHE": {20200102}}
    assert BarObject(stock(), {"close": 1.0, "datetime": moment}).suspended is True
    (call,) = proxy.calls
    assert call == ("is_suspended", "000001.XSHE", 20200102) and type(call[2]) is int


def test_suspended_of_a_nan_bar_without_the_proxy(proxy):
    assert BarObject(stock(), None).suspended is True
    assert proxy.calls == []
    assert BarObject(stock(), {"close": 1.0, "datetime": 20200103000000}).suspended is False
    with pytest.raises(KeyError):
        BarObject(stock(), {"close": 1.0}).suspended


@pytest.fixture
def paper(env, proxy):
    env.config = config(RUN_TYPE.PAPER_TRADING)
    proxy._bars = {"1m": {"000300.XSHG": {D(2020, 1, 2, 10, 30): {"close": 3480.0}}}}
    return proxy


@pytest.mark.parametrize("run_type", list(RUN_TYPE))
def test_stored_basis_spread_in_every_run_type(env, proxy, run_type):
    env.config = config(run_type)
    assert BarObject(future(), {"basis_spread": 1.5}).basis_spread == 1.5
    assert proxy.calls == []


@pytest.mark.parametrize("run_type, inst, data, error", [
    (RUN_TYPE.BACKTEST, future(), {"close": 3500.0}, KeyError),
    (RUN_TYPE.BACKTEST, future(), row(close=3500.0), ValueError),
    (RUN_TYPE.PAPER_TRADING, stock(), {"close": 3500.0}, KeyError),
])
def test_basis_spread_without_the_field_fails_outside_paper_trading_futures(env, proxy,
                                                                             run_type, inst,
                                                                             data, error):
    env.config = config(run_type)
    bar = BarObject(inst, data)
    with pytest.raises(error):
        bar.basis_spread
    assert bar["_basis_spread"] is None


def test_basis_spread_against_the_spot_index_in_paper_trading(paper):
    bar = BarObject(future(), {"close": 3500.0})
    assert bar.basis_spread == 20.0 and bar.basis_spread == 20.0
    assert paper.calls == [("get_bar", "000300.XSHG", None, "1m")]


def test_basis_spread_of_other_underlyings_is_nan(paper):
    bar = BarObject(future("RB1701", "RB"), {"close": 3500.0})
    assert isnan(bar.basis_spread) and isnan(bar["_basis_spread"])
    assert paper.calls == []


def test_basis_spread_without_an_index_bar_is_nan_and_asked_again(paper):
    paper._bars = {}
    bar = BarObject(future("IH1701", "IH"), {"close": 2500.0})
    assert isnan(bar.basis_spread) and bar["_basis_spread"] is None
    paper._bars = {"1m": {"000016.XSHG": {D(2020, 1, 2, 10, 31): {"close": 2490.0}}}}
    assert bar.basis_spread == 10.0
    assert paper.count("get_bar") == 2


def test_basis_spread_reads_index_map_through_the_bar(paper):
    class MyBar(BarObject):
        INDEX_MAP = {"IF": "000905.XSHG"}

    paper._bars["1m"]["000905.XSHG"] = {D(2020, 1, 2): {"close": 3000.0}}
    assert MyBar(future(), {"close": 3500.0}).basis_spread == 500.0
    assert list(BarObject.INDEX_MAP.items()) == [("IF", "000300.XSHG"), ("IH", "000016.XSHG"),
                                                 ("IC", "000905.XSHG")]


HISTORY = np.array([(20191231000000, 8.0, 50.0), (20200102000000, 10.0, 100.0),
                    (20200103000000, 12.0, 300.0)],
                   dtype=[("datetime", "u8"), ("close", "f8"), ("volume", "f8")])


@pytest.fixture
def history(proxy):
    proxy._history = {"1d": {"000001.XSHE": HISTORY}, "1m": {"000001.XSHE": HISTORY}}
    proxy._trading_dates = [dt.date(2019, 12, 31), dt.date(2020, 1, 2), dt.date(2020, 1, 3)]
    return proxy


NOW = D(2020, 1, 3, 15)
PREV = dt.date(2020, 1, 2)


@pytest.mark.parametrize("run_freq, phase, freq_arg, freq, end, mean", [
    ("1d", EXECUTION_PHASE.ON_BAR, "day", "1d", NOW, 10.0),
    ("1d", EXECUTION_PHASE.ON_BAR, "1d", "1d", NOW, 10.0),
    ("1m", EXECUTION_PHASE.ON_BAR, "day", "1d", PREV, 9.0),
    ("1m", EXECUTION_PHASE.ON_BAR, "minute", "1m", NOW, 10.0),
    ("1d", EXECUTION_PHASE.BEFORE_TRADING, "day", "1d", PREV, 9.0),
    ("1m", EXECUTION_PHASE.BEFORE_TRADING, "1m", "1m", PREV, 9.0),
])
def test_mavg_window_end(env, history, run_freq, phase, freq_arg, freq, end, mean):
    env.config = config(frequency=run_freq)
    env.calendar_dt = NOW
    with ExecutionContext(phase):
        value = BarObject(stock(), {"close": 1.0}).mavg(5, freq_arg)
    expected = [("fast_history", "000001.XSHE", 5, freq, "close", end)]
    if end is PREV:
        expected.insert(0, ("get_previous_trading_date", dt.date(2020, 1, 3)))
    assert history.calls == expected
    assert value == mean


def test_mavg_default_frequency_and_keywords(env, history):
    env.calendar_dt = D(2020, 1, 3, 15)
    assert BarObject(stock(), {}).mavg(intervals=2) == 11.0
    assert history.calls[-1][1:5] == ("000001.XSHE", 2, "1d", "close")


def test_vwap(env, history):
    env.calendar_dt = D(2020, 1, 3, 15)
    assert BarObject(stock(), {}).vwap(2) == 11.5
    assert history.calls[-1][4] == ["close", "volume"]
    history._history["1d"]["000001.XSHE"] = HISTORY.copy()
    history._history["1d"]["000001.XSHE"]["volume"] = 0
    zero = BarObject(stock(), {}).vwap(2, frequency="day")
    assert zero == 0 and type(zero) is int
    history._history["1d"]["000001.XSHE"]["volume"] = np.nan
    assert isnan(BarObject(stock(), {}).vwap(2))


# --- bar map ----------------------------------------------------------------------

def universe(env, codes):
    """An ordered universe: the map asks the environment's get_universe only."""
    env.get_universe = lambda: list(codes)


@pytest.fixture
def bars(env, proxy):
    proxy._bars = {"1d": {
        "000001.XSHE": {DAY: {"close": 10.0, "datetime": 20200102000000},
                        D(2020, 1, 3): {"close": 11.0, "datetime": 20200103000000}},
        "IF1701": {DAY: {"close": 1.0}},
    }}
    env.update_universe({"000001.XSHE"})
    bar_map = BarMap(proxy, "1d")
    return bar_map


def test_map_starts_without_a_time(bars, proxy):
    assert bars.dt is None and bars._dt is None and bars._cache == {}
    assert bars._frequency == "1d" and bars._data_proxy is proxy
    bars["IF1701"]
    assert proxy.calls[-1] == ("get_bar", "IF1701", None, "1d")


def test_map_fetches_once_per_step_and_empties_in_place(bars, proxy):
    cache = bars._cache
    assert bars.update_dt(DAY) is None and bars.dt is DAY
    first = bars["000001.XSHE"]
    assert bars["000001.XSHE"] is first and first.close == 10.0
    assert bars["PAYH"] is first
    assert proxy.count("get_bar") == 1 and proxy.count("instruments") == 3
    bars.update_dt(D(2020, 1, 3))
    assert bars._cache is cache and cache == {}
    assert bars["PAYH"].close == 11.0
    assert proxy.count("get_bar") == 2 and list(cache) == ["000001.XSHE"]


def test_map_missing_bar_is_a_fresh_nan_bar_every_time(bars, proxy):
    bars.update_dt(D(2020, 1, 6))
    a, b = bars["000001.XSHE"], bars["000001.XSHE"]
    assert a is not b and type(a) is BarObject
    assert a.isnan and a._data is NANDict and a.datetime == D(2020, 1, 6)
    assert a.instrument is proxy.instruments("000001.XSHE")
    assert proxy.count("get_bar") == 2 and bars._cache == {}


def test_map_membership_and_keys_follow_the_universe_only(bars, env, proxy):
    bars.update_dt(DAY)
    assert isnan(bars["HS300"].close)  # known to the proxy, outside the universe
    assert "000300.XSHG" not in bars and "PAYH" not in bars and "000001.XSHE" in bars
    assert list(bars.keys()) == ["000001.XSHE"] and len(bars) == 1
    calls = len(proxy.calls)
    "x" in bars, len(bars), list(bars.keys())
    assert len(proxy.calls) == calls  # none of them fetches


def test_map_iterators_are_lazy_one_pass_and_see_the_universe_when_advanced(bars, env):
    bars.update_dt(DAY)
    keys, values, items = bars.keys(), bars.values(), bars.items()
    universe(env, ["IF1701", "000001.XSHE"])
    assert list(keys) == ["IF1701", "000001.XSHE"] and list(keys) == []
    assert [b.close for b in values] == [1.0, 10.0]
    assert [(k, b.order_book_id) for k, b in items] == [("IF1701", "IF1701"),
                                                        ("000001.XSHE", "000001.XSHE")]
    with pytest.raises(TypeError):
        iter(bars)


def test_map_values_raise_at_the_failing_member(bars, env):
    universe(env, ["000001.XSHE", "NOPE"])
    it = bars.values()
    next(it)
    with pytest.raises(ValueError, match="NOPE"):
        next(it)


@pytest.mark.parametrize("key, text", [
    (1, "invalid key 1 (use order_book_id please)"),
    (b"000001.XSHE", "invalid key b'000001.XSHE' (use order_book_id please)"),
    ("600000.XSHG", "invalid order book id or symbol: 600000.XSHG"),
])
def test_map_refuses_bad_keys_as_the_users_error(bars, key, text):
    with pytest.raises(ValueError) as info:
        bars[key]
    assert str(info.value) == text
    assert info.value.error_type is EXC_TYPE.USER_EXC


def test_map_turns_a_failed_fetch_into_the_users_key_error(bars, proxy, caplog, monkeypatch):
    bars.update_dt(DAY)
    bars["000001.XSHE"]
    boom = RuntimeError("disk gone")

    def get_bar(*args):
        raise boom

    monkeypatch.setattr(proxy, "get_bar", get_bar)
    monkeypatch.setattr("kestrix.utils.i18n.gettext", lambda t: t.replace("does not", "cannot"))
    with caplog.at_level(logging.ERROR, logger="kestrix.system_log"):
        with pytest.raises(KeyError) as info:
            bars["IF1701"]
    assert info.value.args == ("id_or_symbols IF1701 cannot exist",)
    assert info.value.error_type is EXC_TYPE.USER_EXC and info.value.__context__ is boom
    (logged,) = caplog.records
    assert logged.exc_info[1] is boom
    assert list(bars._cache) == ["000001.XSHE"]


@pytest.mark.parametrize("codes, text", [
    ([], "BarMap()"),
    (["000001.XSHE"], "BarMap(000001.XSHE)"),
    (["C%d" % i for i in range(10)], "BarMap(%s)" % ", ".join("C%d" % i for i in range(10))),
    (["C%d" % i for i in range(11)],
     "BarMap(%s ...)" % ", ".join("C%d" % i for i in range(10))),
])
def test_map_text_form(bars, env, codes, text):
    universe(env, codes)
    assert repr(bars) == text

    class MyMap(BarMap):
        pass

    assert repr(MyMap(None, "1d")).startswith("MyMap(")


def test_map_cached_bar_outlives_a_key_release_that_moves_the_map():
    moving = []

    class Code(str):
        def __del__(self):
            for bar_map in moving:
                bar_map.update_dt(None)

    class Fresh(Instrument):
        @property
        def order_book_id(self):  # a new code object at every read
            return Code("X")

    inst = Fresh({})
    proxy = types.SimpleNamespace(instruments=lambda key: inst,
                                  get_bar=lambda *args: BarObject(inst, {"close": 1.0}))
    bar_map = BarMap(proxy, "1d")
    bar_map["X"]
    moving.append(bar_map)
    bar = bar_map["X"]  # found in the cache, which the released code then empties
    filler = [{"close": 2.0} for _ in range(1000)]  # reuses freed memory
    assert bar.close == 1.0 and bar_map._cache == {} and len(filler) == 1000
