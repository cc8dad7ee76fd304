"""The strategy API's whole call path, as a strategy's bar callback makes it,
against the same layers written in plain Python, over a generated bundle of
20 stocks x 4 years (written once under bench/data/).

- history_bars("000001.XSHE", 20, "1d", "close"): tagging wrapper, phase gate,
  argument rules, body, data proxy, data source. Both sides share the host's
  stand-in gate, rules and proxy (the same functions and classes); the other
  side's wrapper, body and data-source steps are plain Python with numpy,
  reading the same memoised bar arrays and the same factor store. Two windows:
  one inside a single factor period (no adjustment), one across an ex-date
  (the closes are rescaled).
- order("000001.XSHE", 100): tagging wrapper, argument rule, body (order style,
  portfolio), then the runner's stock account and broker, shared by both sides.

It also prints what the shared stand-in layers cost alone (gate and rules over
a body that does nothing, the proxy over a source that does nothing), and
their share of kestrix's call.
"""
import datetime
import functools
import gc
import inspect
import os
import sys
from types import SimpleNamespace

import numpy as np

from _harness import ROOT, compare, report, rounds_ns

sys.path.insert(0, os.path.join(ROOT, "tests"))

import kestrix.api.calladdons as calladdons  # noqa: E402
import kestrix.api.callgate as callgate  # noqa: E402
from kestrix.const import EXC_TYPE, EXECUTION_PHASE  # noqa: E402
from kestrix.data.data_proxy import DataProxy  # noqa: E402
from kestrix.data.feedcore import BaseDataSource  # noqa: E402
from kestrix.environment import Environment  # noqa: E402
from kestrix.execution_context import ExecutionContext  # noqa: E402
from kestrix.model.instrument import Instrument  # noqa: E402
from kestrix.model.order import LimitOrder, MarketOrder, Order, OrderStyle  # noqa: E402
from kestrix.model.portfolio import Portfolio  # noqa: E402
from kestrix.runner.account import STOCK, StockAccount  # noqa: E402
from kestrix.runner.broker import DailyBroker  # noqa: E402
from kestrix.utils import unwrapper  # noqa: E402
from kestrix.utils.arg_checker import apply_rules, verify_that  # noqa: E402
from fixtures.feedsteps import PySource as StepsSource  # noqa: E402
from kestrix.utils.exception import (EXC_EXT_NAME, KXInvalidArgument, patch_system_exc,  # noqa
                                     patch_user_exc)

CODE = "000001.XSHE"
TRADING = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.ON_BAR,
           EXECUTION_PHASE.ON_TICK, EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED)
ADJUST_TYPES = ("pre", "post", "none")


def bundle_path():
    path = os.path.join(ROOT, "bench", "data", "api-20x4")
    if not os.path.exists(os.path.join(path, "instruments.pk")):
        import shutil

        from fixtures.bundle import make_bundle
        shutil.rmtree(path, ignore_errors=True)
        make_bundle(path, n_stocks=20, years=4, start_year=2012, public_funds=False,
                    full_span=True)
    return path


# ------------------------------------------------------------------ the plain Python side

class PySource(StepsSource):
    """The data source's history window in plain Python, over the real source's
    memoised arrays (each looked up once into this side's own memo), with the
    lookups the proxy reads and the shared steps' vectorised adjustment."""

    def get_all_instruments(self):
        return self._source.get_all_instruments()

    def get_trading_calendar(self):
        return self._source.get_trading_calendar()


def py_api_exc_patch(func):
    @functools.wraps(func)
    def deco(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except KXInvalidArgument:
            raise
        except Exception as e:
            if isinstance(e, TypeError):
                exc_info = sys.exc_info()
                try:
                    inspect.getcallargs(unwrapper(func), *args, **kwargs)
                except TypeError:
                    raise patch_user_exc(exc_info[1].with_traceback(exc_info[2]))
            if getattr(e, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET:
                patch_system_exc(e)
            raise
    return deco


def py_assure_order_book_id(id_or_ins):
    if isinstance(id_or_ins, Instrument):
        return id_or_ins.order_book_id
    if isinstance(id_or_ins, str):
        return Environment.get_instance().data_proxy.instruments(id_or_ins).order_book_id
    raise KXInvalidArgument("unsupported order_book_id type")


def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
                 include_now=False, adjust_type="pre"):
    order_book_id = py_assure_order_book_id(order_book_id)
    env = Environment.get_instance()
    dt = env.calendar_dt
    if frequency[-1] == "m" and env.config.base.frequency == "1d":
        raise KXInvalidArgument("can not get minute history in day back test")
    if adjust_type not in ADJUST_TYPES:
        raise RuntimeError("invalid adjust_type")
    if frequency == "1d":
        sys_frequency = Environment.get_instance().config.base.frequency
        if ((sys_frequency in ("1m", "tick") and not include_now)
                or ExecutionContext.phase() == EXECUTION_PHASE.BEFORE_TRADING):
            dt = env.data_proxy.get_previous_trading_date(env.trading_dt.date())
            include_now = False
        if sys_frequency == "1d":
            include_now = False
    if fields is None:
        fields = ["datetime", "open", "high", "low", "close", "volume"]
    return env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields, dt,
                                       skip_suspended=skip_suspended, include_now=include_now,
                                       adjust_type=adjust_type, adjust_orig=env.trading_dt)


def py_cal_style(price, style):
    if price is None and style is None:
        return MarketOrder()
    if style is not None:
        if not isinstance(style, OrderStyle):
            raise RuntimeError
        return style
    if isinstance(price, OrderStyle):
        return price
    return LimitOrder(price)


def order(order_book_id, quantity, price=None, style=None):
    style = py_cal_style(price, style)
    orders = Environment.get_instance().portfolio.order(order_book_id, quantity, style)
    if isinstance(orders, Order):
        return [orders]
    return orders


def history_rules():
    return (verify_that("order_book_id").is_valid_instrument(),
            verify_that("bar_count").is_instance_of(int).is_greater_than(0),
            verify_that("frequency").is_valid_frequency(),
            verify_that("fields").are_valid_fields(callgate.names.VALID_HISTORY_FIELDS,
                                                   ignore_none=True),
            verify_that("skip_suspended").is_instance_of(bool),
            verify_that("include_now").is_instance_of(bool),
            verify_that("adjust_type").is_in({"pre", "none", "post"}))


def py_history_bars():
    gate = ExecutionContext.enforce_phase(*TRADING)
    return py_api_exc_patch(gate(apply_rules(*history_rules())(history_bars)))


def py_order():
    return py_api_exc_patch(apply_rules(verify_that("quantity").is_number())(order))


# ------------------------------------------------------------------ the benchmark

def windows(source):
    """The ends of two 20-day windows of CODE: inside one factor period, and
    across an ex-date."""
    inst = source.get_all_instruments()
    inst = next(i for i in inst if i.order_book_id == CODE)
    stamps = source._filtered_day_bars(inst)["datetime"]
    ex_dates = [int(d) for d in source.get_ex_cum_factor(CODE)["start_date"][1:]]
    k = int(np.searchsorted(stamps, ex_dates[0]))
    inside, across = stamps[k - 25], stamps[k + 5]

    def moment(stamp):
        d = int(stamp) // 1000000
        return datetime.datetime(d // 10000, d // 100 % 100, d % 100, 15, 0)

    return moment(inside), moment(across)


def looped(env, proxy, fn, args):
    def loop(n):
        env.data_proxy = proxy
        for _ in range(n):
            fn(*args)
    return loop


def main():
    real = BaseDataSource(bundle_path())
    ours_proxy, py_proxy = DataProxy(real), DataProxy(PySource(real))
    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency="1d")))
    env.data_proxy = ours_proxy
    ours_hb, theirs_hb = callgate.history_bars, py_history_bars()
    args = (CODE, 20, "1d", "close")
    inside, across = windows(real)
    rows = []
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        for label, moment in (("history_bars, one factor period", inside),
                              ("history_bars, across an ex-date", across)):
            env.calendar_dt = env.trading_dt = moment
            env.data_proxy = ours_proxy
            expected = ours_hb(*args)
            env.data_proxy = py_proxy
            assert np.allclose(theirs_hb(*args), expected), label
            rows.append(compare(label, looped(env, ours_proxy, ours_hb, args),
                                looped(env, py_proxy, theirs_hb, args), number=20000,
                                loop=True))

        # what the shared stand-in layers cost alone, timed in the same rounds as
        # kestrix's call so that their share is taken round by round
        def nothing(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
                    include_now=False, adjust_type="pre"):
            return None

        gate_rules = ExecutionContext.enforce_phase(*TRADING)(apply_rules(*history_rules())(
            nothing))
        idle = SimpleNamespace(history_bars=lambda *a, **k: None)
        idle_proxy = DataProxy.__new__(DataProxy)
        idle_proxy.__dict__.update(ours_proxy.__dict__)
        idle_proxy._data_source = idle
        env.calendar_dt = env.trading_dt = inside
        dt = env.calendar_dt

        def proxy_alone(n):
            for _ in range(n):
                idle_proxy.history_bars(CODE, 20, "1d", "close", dt, skip_suspended=True,
                                        include_now=False, adjust_type="pre", adjust_orig=dt)

        ours_t, gr_t, px_t = rounds_ns([looped(env, ours_proxy, ours_hb, args),
                                        looped(env, ours_proxy, gate_rules, args), proxy_alone],
                                       number=20000, loop=True)
        shares = sorted(100.0 * (g + p) / o for o, g, p in zip(ours_t, gr_t, px_t))
        # order(): the runner's stock account and broker behind both sides
        env.portfolio = Portfolio(inside.date(), 1.0, 1e12, {STOCK: StockAccount(1e12)})
        env.broker = broker = DailyBroker(env)
        theirs_order = py_order()

        def placing(fn):
            def loop(n):
                for _ in range(n):
                    fn(CODE, 100)
                broker._open.clear()
                broker.orders.clear()
            return loop

        gc.collect()
        gc.disable()  # orders are collected objects: a collection would land on either side
        try:
            rows.append(compare("order", placing(calladdons.order), placing(theirs_order),
                                number=5000, loop=True))
        finally:
            gc.enable()

    report("The strategy API's call path, ns per call", rows)
    print("  shared stand-in layers alone (gate and rules over a body doing nothing, the proxy "
          "over a source doing nothing): %.0f ns and %.0f ns; their share of kestrix's "
          "history_bars call %.0f%% min, %.0f%% median" % (
              min(gr_t), min(px_t), shares[0], shares[len(shares) // 2]))

if __name__ == "__main__":
    main()
