"""The strategy API's calls through its layers (tagging wrapper, phase gate,
argument rules, body), main and error paths, repeated: nothing may be left
behind (see fixtures/leaks.py). Rounds whose name starts with "numpy:" make
numpy or pandas objects."""
import copy
import datetime
import inspect
import pickle
import types

import numpy as np
import pandas as pd
import pytest

import kestrix.api.calladdons as ca
import kestrix.api.callgate as cg
from fixtures.apienv import RECORDS, Broker, RecordingProxy, in_phase
from fixtures.leaks import EXACT, leaks, raises  # noqa: F401
from kestrix.const import EXECUTION_PHASE as P
from kestrix.data.feedcore import BaseDataSource
from kestrix.model.instrument import Instrument
from kestrix.model.order import LimitOrder, Order
from kestrix.utils.chartbank import PlotStore
from kestrix.utils.exception import KXInvalidArgument

pytestmark = pytest.mark.skipif(not EXACT, reason="run by scripts/leakcheck.sh (python3.11-dbg)")

DIVIDENDS = np.array([(20160701, 1.5)], dtype=[("announcement_date", "<u4"), ("cash", "<f8")])


class Discard(list):
    """The recording proxy's call list, kept empty so it does not grow."""

    def append(self, item):
        pass


class Portfolio(object):
    def __init__(self):
        self.order_object = Order()

    def order(self, order_book_id, quantity, style, target=False):
        return self.order_object if quantity > 0 else [self.order_object]


@pytest.fixture
def api(env):
    instruments = [Instrument(dict(r)) for r in RECORDS]
    env.config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"))
    env.data_proxy = proxy = RecordingProxy(instruments)
    proxy.calls = Discard()
    proxy.answers.update(
        get_previous_trading_date=lambda date, n=1: pd.Timestamp("2016-07-05"),
        all_instruments=lambda types, dt: instruments, is_suspended=lambda code, dt: False,
        get_dividend=lambda code: DIVIDENDS)
    env.broker = Broker()
    env.broker.cancelled = Discard()
    env.portfolio = Portfolio()
    env.calendar_dt = env.trading_dt = datetime.datetime(2016, 7, 6, 15, 0)
    env.plot_store = PlotStore()
    env.update_universe({"000001.XSHE"})
    return types.SimpleNamespace(env=env, proxy=proxy, instrument=instruments[0])


def on_bar(fn, *args, **kwargs):
    def call():
        with in_phase(P.ON_BAR):
            return fn(*args, **kwargs)
    return call


def failing_body(error):
    def history_bars(*args, **kwargs):
        raise error("below the wrapper")
    return history_bars


def rounds(api):
    proxy = api.proxy

    def system_type_error():
        proxy.answers["history_bars"] = failing_body(TypeError)
        try:
            on_bar(raises(TypeError, cg.history_bars, "000001.XSHE", 5, "1d"))()
        finally:
            del proxy.answers["history_bars"]

    def before_trading():
        with in_phase(P.BEFORE_TRADING):
            return cg.history_bars("000001.XSHE", 5, "1d")

    def tagged_fresh_function():
        def body(x):
            raise ValueError(x)
        tagged = cg.api_exc_patch(body)
        raises(ValueError, tagged, 1)()
        return cg.decorate_api_exc(tagged), tagged.__wrapped__

    def looped():
        pass

    looped.__wrapped__ = looped

    return {
        "history_bars": on_bar(cg.history_bars, "000001.XSHE", 5, "1d", "close"),
        "history_bars by keyword": on_bar(cg.history_bars, api.instrument, bar_count=5,
                                          frequency="1d", fields=["close"]),
        "numpy: history_bars before trading": before_trading,
        "refused phase": raises(RuntimeError, cg.history_bars, "000001.XSHE", 5, "1d"),
        "failed rule": on_bar(raises(KXInvalidArgument, cg.history_bars, "000001.XSHE", 5, "x")),
        "unbound call": on_bar(raises(TypeError, cg.history_bars, "000001.XSHE")),
        "unknown keyword": on_bar(raises(TypeError, cg.history_bars, "000001.XSHE", 5, "1d",
                                         id_or_ins=1)),
        "system type error": system_type_error,
        "minute history": on_bar(raises(KXInvalidArgument, cg.history_bars, "000001.XSHE", 5,
                                        "1m")),
        "current_snapshot": on_bar(cg.current_snapshot, "000001.XSHE"),
        "numpy: get_yield_curve": on_bar(cg.get_yield_curve, "2016-07-01", tenor="1Y"),
        "numpy: late yield curve": on_bar(raises(KXInvalidArgument, cg.get_yield_curve,
                                                 "2016-07-06")),
        "numpy: all_instruments": on_bar(cg.all_instruments, ["CS", "ETF"]),
        "instruments": on_bar(cg.instruments, ["000001.XSHE", "510050.XSHG"]),
        "sector": on_bar(cg.sector, "Financials"),
        "numpy: calendar": on_bar(cg.get_previous_trading_date, "2016-07-06", 2),
        "numpy: get_dividend": on_bar(cg.get_dividend, "000001.XSHE", "2016-06-01", 1, x=2),
        "late dividend start": on_bar(raises(KXInvalidArgument, cg.get_dividend, "000001.XSHE",
                                             "2016-07-06")),
        "universe": on_bar(lambda: (cg.subscribe(["000024.XSHE", api.instrument]),
                                    cg.unsubscribe("000024.XSHE"),
                                    cg.update_universe("000001.XSHE"))),
        "subscribe a number": on_bar(raises(KXInvalidArgument, cg.subscribe, 5)),
        "update_universe a typo": on_bar(raises(KXInvalidArgument, cg.update_universe, ["x"])),
        "orders": on_bar(lambda: (cg.get_open_orders(), cg.cancel_order(api.instrument),
                                  cg.get_order(None))),
        "cancel None": on_bar(raises(KeyError, cg.cancel_order, None)),
        "order": lambda: (ca.order("000001.XSHE", 100), ca.order_to("000001.XSHE", -1, 10.5),
                          ca.order("000001.XSHE", 1, style=LimitOrder(3))),
        "bad quantity": raises(KXInvalidArgument, ca.order, "000001.XSHE", "x"),
        "bad style": raises(RuntimeError, ca.order, "000001.XSHE", 1, style="x"),
        "helpers": on_bar(lambda: (ca.symbol(["000001.XSHE", ["510050.XSHG"]], split="|"),
                                   ca.now_time_str("%Y"))),
        "plot": on_bar(cg.plot, "a", 1.5),
        "to_date": lambda: (cg.to_date("2016-01-04"), cg.to_date(datetime.datetime(2016, 1, 4))),
        "assure a number": raises(KXInvalidArgument, cg.assure_order_book_id, 1),
        "cal_style": lambda: (cg.cal_style(None, None), cg.cal_style(10, None)),
        "tagging a fresh function": tagged_fresh_function,
        "wrapper loop": raises(ValueError, cg.decorate_api_exc, looped),
        "metadata": lambda: (cg.history_bars.__doc__, cg.history_bars.__dict__,
                             cg.unwrapper(cg.history_bars).__signature__),
        "saved and copied": lambda: (pickle.dumps(cg.history_bars), copy.deepcopy(cg.plot),
                                     inspect.getfullargspec(BaseDataSource.get_ex_cum_factor),
                                     cg.history_bars.__text_signature__),
    }


def test_repeated_calls_leave_nothing_behind(api, leaks):
    failed = []
    for name, fn in rounds(api).items():
        try:
            leaks.check(fn, numpy=name.startswith("numpy:"))
        except AssertionError as e:
            failed.append("%s: %s" % (name, e))
    assert not failed
