"""The bodies of callgate's functions: what they ask of the environment and the
data proxy, and what they hand back."""
import datetime
import gc
import weakref

import numpy as np
import pandas as pd
import pytest

import kestrix.api.callgate as cg
from fixtures.apienv import in_phase
from kestrix.const import EXC_TYPE, EXECUTION_PHASE as P
from kestrix.model.order import LimitOrder, MarketOrder
from kestrix.utils import unwrapper
from kestrix.utils.exception import EXC_EXT_NAME, KXInvalidArgument

NOW = datetime.datetime(2016, 7, 6, 15, 0)
YESTERDAY = pd.Timestamp("2016-07-05")


# --- instrument and order-style arguments -----------------------------------------------

def test_assure_order_book_id(api_env, instruments):
    proxy = api_env.data_proxy
    asked = []
    proxy.instruments = lambda code: asked.append(code) or proxy.by_code.get(
        code) or proxy.by_symbol.get(code)
    assert cg.assure_order_book_id(instruments[0]) == "000001.XSHE" and asked == []
    assert cg.assure_order_book_id("000001.XSHE") == "000001.XSHE"
    assert cg.assure_order_book_id("平安银行") == "000001.XSHE"
    assert asked == ["000001.XSHE", "平安银行"]
    with pytest.raises(AttributeError):
        cg.assure_order_book_id("999999.XSHE")


@pytest.mark.parametrize("value", [["000001.XSHE"], ("000001.XSHE",), None, 1])
def test_assure_order_book_id_refuses_other_forms(api_env, value):
    with pytest.raises(KXInvalidArgument, match="unsupported order_book_id type"):
        cg.assure_order_book_id(value)


def test_cal_style():
    first, second = cg.cal_style(None, None), cg.cal_style(None, None)
    assert isinstance(first, MarketOrder) and first is not second
    for price in (10, 0):
        style = cg.cal_style(price, None)
        assert isinstance(style, LimitOrder) and style.get_limit_price() == float(price)
    market, limit = MarketOrder(), LimitOrder(3)
    assert cg.cal_style(10, market) is market
    assert cg.cal_style(price=limit, style=None) is limit
    for price in (None, 10):
        for style in ("market", 5):
            with pytest.raises(RuntimeError) as info:
                cg.cal_style(price, style)
            assert info.value.args == ()
    with pytest.raises(ValueError):
        cg.cal_style("ten", None)


# --- order functions --------------------------------------------------------------------

def test_get_order_and_open_orders(api_env, on_bar):
    thing = object()
    assert cg.get_order(thing) is thing and cg.get_order(None) is None
    assert cg.get_open_orders() is api_env.broker.open_orders == []


def test_cancel_order(api_env, on_bar):
    allowed = []
    api_env.can_cancel_order = lambda order: allowed.append(order) or order != "refused"
    assert cg.cancel_order("ok") == "ok"
    assert cg.cancel_order("refused") == "refused"
    assert api_env.broker.cancelled == ["ok"] and allowed == ["ok", "refused"]
    with pytest.raises(KeyError) as info:
        cg.cancel_order(None)
    assert info.value.args == ("Cancel order fail: invalid order id",)
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC
    assert allowed == ["ok", "refused"] and api_env.broker.cancelled == ["ok"]


# --- universe -----------------------------------------------------------------------------

class Universe(object):
    def __init__(self, env, codes=()):
        self.codes = set(codes)
        self.updates = []
        env.get_universe = lambda: set(self.codes)
        env.update_universe = self.update

    def update(self, codes):
        self.updates.append(codes)
        self.codes = set(codes)


@pytest.mark.parametrize("start, given, update", [
    ({"000001.XSHE", "000024.XSHE"}, ["000024.XSHE", "000001.XSHE", "000001.XSHE"], None),
    ({"000001.XSHE"}, [], set()),
    (set(), [], None),
    ({"000024.XSHE"}, "000001.XSHE", {"000001.XSHE"}),
    ({"000024.XSHE"}, "平安银行", {"000001.XSHE"}),
    (set(), ("000024.XSHE", "510050.XSHG"), {"000024.XSHE", "510050.XSHG"}),
])
def test_update_universe(api_env, on_bar, start, given, update):
    universe = Universe(api_env, start)
    assert cg.update_universe(given) is None
    assert universe.updates == ([] if update is None else [update])


def test_update_universe_with_an_instrument(api_env, on_bar, instruments):
    universe = Universe(api_env)
    cg.update_universe(instruments[2])
    assert universe.updates == [{"510050.XSHG"}]


@pytest.mark.parametrize("func, start, given, result", [
    (cg.subscribe, {"000001.XSHE"}, "000001.XSHE", {"000001.XSHE"}),
    (cg.subscribe, set(), "招商地产", {"000024.XSHE"}),
    (cg.subscribe, set(), (c for c in ["000001.XSHE", "RB1710"]), {"000001.XSHE", "RB1710"}),
    (cg.unsubscribe, {"000001.XSHE"}, "000024.XSHE", {"000001.XSHE"}),
    (cg.unsubscribe, {"000001.XSHE", "RB1710"}, ["RB1710"], {"000001.XSHE"}),
])
def test_subscribe_and_unsubscribe(api_env, on_bar, func, start, given, result):
    universe = Universe(api_env, start)
    assert func(given) is None
    assert universe.updates == [result]


def test_subscribe_mixes_instruments_and_codes_and_checks_once(api_env, on_bar, instruments,
                                                              monkeypatch):
    universe = Universe(api_env)
    seen = []
    from kestrix.utils.arg_checker import ArgumentChecker

    original = ArgumentChecker._are_valid_instruments
    monkeypatch.setattr(ArgumentChecker, "_are_valid_instruments",
                        lambda self, fn, value: seen.append((self.arg_name, fn, value)) or
                        original(self, fn, value))
    given = [instruments[4], "000024.XSHE"]
    cg.subscribe(given)
    assert universe.updates == [{"RB1710", "000024.XSHE"}]
    assert seen == [("id_or_symbols", "subscribe", given)]
    cg.unsubscribe(given)
    assert len(seen) == 1


def test_subscribe_hands_the_exhausted_generator_to_the_second_check(api_env, on_bar,
                                                                   monkeypatch):
    Universe(api_env)
    seen = []
    from kestrix.utils.arg_checker import ArgumentChecker

    monkeypatch.setattr(ArgumentChecker, "_are_valid_instruments",
                        lambda self, fn, value: seen.append(list(value)))
    cg.subscribe(c for c in ["000001.XSHE"])
    assert seen == [[]]


@pytest.mark.parametrize("name, error", [
    ("subscribe", KXInvalidArgument), ("unsubscribe", KXInvalidArgument),
    ("update_universe", TypeError),
])
def test_bodies_reached_with_a_number(api_env, name, error):
    Universe(api_env)
    with pytest.raises(error):
        unwrapper(getattr(cg, name))(5)


@pytest.mark.parametrize("name", ["subscribe", "update_universe"])
def test_a_failing_item_leaves_the_universe(api_env, name):
    universe = Universe(api_env, {"000001.XSHE"})
    with pytest.raises(KXInvalidArgument):
        unwrapper(getattr(cg, name))(["000024.XSHE", [1]])
    assert universe.updates == [] and universe.codes == {"000001.XSHE"}


# --- market data ----------------------------------------------------------------------------

def history_call(api_env):
    (args, kwargs), = api_env.data_proxy.called("history_bars")
    return args, kwargs


@pytest.mark.parametrize("run, phase, include_now, dt, passed_on", [
    ("1d", P.ON_BAR, True, NOW, False),
    ("1d", P.BEFORE_TRADING, False, YESTERDAY, False),
    ("1m", P.ON_BAR, False, YESTERDAY, False),
    ("1m", P.ON_BAR, True, NOW, True),
    ("1m", P.BEFORE_TRADING, True, YESTERDAY, False),
    ("tick", P.AFTER_TRADING, True, NOW, True),
    ("5d", P.ON_BAR, True, NOW, True),
    ("5d", P.BEFORE_TRADING, True, YESTERDAY, False),
])
def test_history_bars_daily_end(api_env, run, phase, include_now, dt, passed_on):
    api_env.config.base.frequency = run
    with in_phase(phase):
        cg.history_bars("平安银行", 5, "1d", include_now=include_now)
    args, kwargs = history_call(api_env)
    assert args == ("000001.XSHE", 5, "1d", ["datetime", "open", "high", "low", "close",
                                             "volume"], dt)
    assert kwargs == dict(skip_suspended=True, include_now=passed_on, adjust_type="pre",
                          adjust_orig=api_env.trading_dt)
    if dt is YESTERDAY:
        assert api_env.data_proxy.called("get_previous_trading_date") == [
            ((NOW.date(),), {})]


@pytest.mark.parametrize("replace", ["member", "class"])
def test_history_bars_asks_the_phase_as_replaced_now(api_env, on_bar, monkeypatch, replace):
    """The phase is asked of the class callgate names, as it stands at the call."""
    from kestrix.execution_context import ExecutionContext

    def end():
        cg.history_bars("000001.XSHE", 5, "1d")
        return api_env.data_proxy.called("history_bars")[-1][0][4]

    phase = classmethod(lambda cls: P.BEFORE_TRADING)
    gone = weakref.ref(phase.__func__)
    assert [end() for _ in range(2)] == [NOW, NOW]
    if replace == "member":
        monkeypatch.setattr(ExecutionContext, "phase", phase)
    else:
        monkeypatch.setattr(cg, "ExecutionContext", type("Context", (ExecutionContext,), {
            "phase": phase}))
    del phase
    assert [end() for _ in range(2)] == [YESTERDAY, YESTERDAY]
    monkeypatch.undo()
    assert end() == NOW
    gc.collect()  # a class lives in reference cycles of its own
    assert gone() is None


def test_history_bars_minute_and_other_frequencies(api_env, on_bar):
    with pytest.raises(KXInvalidArgument, match="can not get minute history in day back test"):
        cg.history_bars("000001.XSHE", 5, "1m")
    assert api_env.data_proxy.called("history_bars") == []
    cg.history_bars("000001.XSHE", 5, "tick", fields="close", include_now=True,
                    skip_suspended=False, adjust_type="none")
    api_env.config.base.frequency = "1m"
    cg.history_bars("000001.XSHE", 5, "1m", fields=["close"])
    (a1, k1), (a2, k2) = api_env.data_proxy.called("history_bars")
    assert a1 == ("000001.XSHE", 5, "tick", "close", NOW) and k1["include_now"] is True
    assert (k1["skip_suspended"], k1["adjust_type"]) == (False, "none")
    assert a2 == ("000001.XSHE", 5, "1m", ["close"], NOW) and k2["include_now"] is False


def test_history_bars_returns_the_proxy_result_and_checks_adjustment(api_env, on_bar):
    window = np.zeros(3, dtype=[("datetime", "u8"), ("close", "f8")])
    api_env.data_proxy.answers["history_bars"] = window
    assert cg.history_bars("000001.XSHE", 3, "1d") is window
    with pytest.raises(RuntimeError, match="invalid adjust_type"):
        unwrapper(cg.history_bars)("000001.XSHE", 3, "1d", adjust_type="POST")


def test_current_snapshot(api_env, instruments):
    snapshot = object()
    api_env.data_proxy.answers["current_snapshot"] = snapshot
    api_env.config.base.frequency = "1m"
    for phase in (P.BEFORE_TRADING, P.SCHEDULED):
        with in_phase(phase):
            assert cg.current_snapshot(instruments[0]) is snapshot
    assert api_env.data_proxy.called("current_snapshot") == [
        (("000001.XSHE", "1m", NOW), {})] * 2


@pytest.mark.parametrize("date, start", [
    (None, YESTERDAY),
    ("2016-07-05", YESTERDAY),
    (datetime.date(2016, 7, 1), pd.Timestamp("2016-07-01")),
])
def test_get_yield_curve(api_env, on_bar, date, start):
    curve = pd.DataFrame({"1Y": [0.02]})
    api_env.data_proxy.answers["get_yield_curve"] = curve
    assert cg.get_yield_curve(date, tenor="1Y" if date else None) is curve
    (args, kwargs), = api_env.data_proxy.called("get_yield_curve")
    assert args == () and kwargs == dict(start_date=start, end_date=start,
                                         tenor="1Y" if date else None)


def test_get_yield_curve_refuses_a_date_after_yesterday(api_env, on_bar):
    with pytest.raises(KXInvalidArgument) as info:
        cg.get_yield_curve("2016-07-06")
    assert str(info.value) == "get_yield_curve: 2016-07-06 00:00:00 >= now(2016-07-05 00:00:00)"
    assert api_env.data_proxy.called("get_yield_curve") == []


# --- reference data ---------------------------------------------------------------------

@pytest.mark.parametrize("type_, asked, full", [
    (None, None, False),
    ([], set(), False),
    ("Stock", {"CS"}, True),
    ("Fund", {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"}, False),
    (["CS", "CS"], {"CS"}, True),
    (["CS", "ETF"], {"CS", "ETF"}, False),
])
def test_all_instruments_types_and_table(api_env, on_bar, instruments, type_, asked, full):
    api_env.data_proxy.answers["all_instruments"] = instruments
    api_env.data_proxy.answers["is_suspended"] = lambda code, dt: code == "000024.XSHE"
    frame = cg.all_instruments(type_)
    (args, _), = api_env.data_proxy.called("all_instruments")
    assert args == (asked, api_env.trading_dt)
    suspended = api_env.data_proxy.called("is_suspended")
    assert suspended == [(("000001.XSHE", NOW), {}), (("000024.XSHE", NOW), {})]
    assert list(frame["order_book_id"]) == ["000001.XSHE", "510050.XSHG", "000300.XSHG",
                                            "RB1710"]
    if full:
        assert {"sector_code", "industry_code"} <= set(frame.columns)
    else:
        assert list(frame.columns) == ["order_book_id", "symbol", "type", "listed_date",
                                       "de_listed_date"]
        assert list(frame.index) == [0, 1, 2, 3]


@pytest.mark.parametrize("date, dt", [
    ("2017-01-01", NOW),
    (datetime.date(2016, 1, 4), datetime.datetime(2016, 1, 4)),
    (pd.Timestamp("2016-01-04 10:30"), datetime.datetime(2016, 1, 4, 10, 30)),
])
def test_all_instruments_date(api_env, on_bar, date, dt):
    api_env.data_proxy.answers["all_instruments"] = []
    frame = cg.all_instruments(date=date)
    (args, _), = api_env.data_proxy.called("all_instruments")
    assert args[1] == dt and type(args[1]) is datetime.datetime
    assert frame.shape == (0, 5)


def test_instruments_sector_industry(api_env, on_bar, instruments):
    assert cg.instruments("000001.XSHE") is instruments[0]
    assert cg.instruments(["RB1710", "nope"]) == [instruments[4]]
    for func, value, name in [
        (cg.sector, cg.sector_code.Financials, "Financials"),
        (cg.sector, "Financials", "Financials"),
        (cg.industry, cg.industry_code.J66, "J66"),
        (cg.industry, "J66", "J66"),
    ]:
        func(value)
        assert api_env.data_proxy.calls[-1] == (func.__name__, (name,), {})


def test_sector_text_goes_through_the_host_helper(api_env, on_bar, monkeypatch):
    monkeypatch.setattr(cg, "to_sector_name", lambda text: "mapped " + text)
    cg.sector("金融")
    assert api_env.data_proxy.calls[-1] == ("sector", ("mapped 金融",), {})


def test_calendar_functions_pass_their_arguments(api_env, on_bar):
    cg.get_trading_dates("2016-05-05", datetime.date(2016, 5, 5))
    cg.get_previous_trading_date("2016-05-02")
    cg.get_next_trading_date(datetime.date(2016, 5, 1), n=3)
    assert api_env.data_proxy.calls == [
        ("get_trading_dates", ("2016-05-05", datetime.date(2016, 5, 5)), {}),
        ("get_previous_trading_date", ("2016-05-02", 1), {}),
        ("get_next_trading_date", (datetime.date(2016, 5, 1), 3), {}),
    ]


@pytest.mark.parametrize("value, date", [
    ("20160104", datetime.date(2016, 1, 4)),
    ("2016-01-04", datetime.date(2016, 1, 4)),
    (datetime.datetime(2016, 1, 4, 9, 30), datetime.date(2016, 1, 4)),
    (pd.Timestamp("2016-01-04 09:30"), datetime.date(2016, 1, 4)),
    (datetime.date(2016, 1, 4), datetime.date(2016, 1, 4)),
])
def test_to_date(value, date):
    result = cg.to_date(value)
    assert result == date and type(result) is datetime.date


def test_to_date_refuses_a_number():
    with pytest.raises(KXInvalidArgument, match="unknown date value: 20160104"):
        cg.to_date(20160104)


DIVIDENDS = np.array([(20160701, 1.0), (20160702, 2.0), (20160703, 3.0), (20160705, 5.0),
                      (20160706, 6.0)],
                     dtype=[("announcement_date", "u4"), ("dividend_cash_before_tax", "f8")])


@pytest.mark.parametrize("trading_day, start, announced", [
    (datetime.datetime(2016, 7, 6), "2016-07-05", [20160705]),
    (datetime.datetime(2016, 7, 4), "2016-07-02", [20160702, 20160703]),  # a Monday
    (datetime.datetime(2016, 7, 6), "2016-07-04", [20160705]),
])
def test_get_dividend_window(api_env, on_bar, trading_day, start, announced):
    api_env.trading_dt = trading_day
    api_env.data_proxy.answers["get_dividend"] = DIVIDENDS
    result = cg.get_dividend("平安银行", start, "extra", more=1)
    assert list(result["announcement_date"]) == announced
    assert api_env.data_proxy.called("get_dividend") == [(("000001.XSHE",), {})]


def test_get_dividend_refusals_and_none(api_env, on_bar):
    with pytest.raises(KXInvalidArgument, match="start_date 2016-07-06 is later than the "
                                                "previous test day 2016-07-05"):
        cg.get_dividend("000001.XSHE", "2016-07-06")
    assert api_env.data_proxy.called("get_dividend") == []
    assert cg.get_dividend("000001.XSHE", "2016-06-01") is None
    api_env.data_proxy.answers["get_dividend"] = DIVIDENDS
    empty = cg.get_dividend("000001.XSHE", datetime.date(2016, 7, 5))
    assert len(empty) == 1
    api_env.trading_dt = datetime.datetime(2016, 7, 1)
    empty = cg.get_dividend("000001.XSHE", "2016-06-01")
    assert len(empty) == 0 and empty.dtype == DIVIDENDS.dtype


# --- plotting -------------------------------------------------------------------------------

def test_plot_hands_the_point_to_the_environment(api_env, on_bar):
    points = []
    api_env.add_plot = lambda *args: points.append(args) or "ignored"
    assert cg.plot("A", 1.5) is None
    assert points == [("A", 1.5)]


def test_plot_through_the_stand_in_reaches_the_plot_store(api_env, on_bar):
    cg.plot("A", 1.5)
    cg.plot("A", 2)
    assert dict(api_env.plot_store.get_plots()) == {"A": {NOW: 2}}
