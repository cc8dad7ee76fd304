import datetime
import pickle
from types import SimpleNamespace

import pytest
from fixtures.entries import ENTRIES, assert_unpacks_as_python, items_as

from kestrix.const import RUN_TYPE
from kestrix.core.runscope import RunInfo, StrategyContext
from kestrix.model.portfolio import Portfolio
from kestrix.utils import i18n, logger

PROPS = ["start_date", "end_date", "frequency", "stock_starting_cash", "future_starting_cash",
         "benchmark", "margin_multiplier", "run_type"]


def make_config(accounts):
    return SimpleNamespace(base=SimpleNamespace(
        start_date=datetime.date(2024, 1, 2), end_date=datetime.date(2024, 6, 28),
        frequency="1d", accounts=accounts, benchmark="000300.XSHG", margin_multiplier=1.5,
        run_type=RUN_TYPE.BACKTEST))


class Recorder(object):
    def __init__(self):
        self.calls = []

    def warn(self, *args):
        self.calls.append(("warn",) + args)

    def debug(self, *args):
        self.calls.append(("debug",) + args)


@pytest.fixture
def logs(monkeypatch):
    user, system = Recorder(), Recorder()
    monkeypatch.setattr(logger, "user_system_log", user)
    monkeypatch.setattr(logger, "system_log", system)
    return SimpleNamespace(user=user.calls, system=system.calls)


@pytest.fixture
def run(env):
    env.config = make_config({"STOCK": 100000})
    env.portfolio = Portfolio(datetime.datetime(2024, 1, 2), 1.0, 100000.0,
                              {"STOCK": "the stock account"}, register_event=False)
    env.calendar_dt = datetime.datetime(2024, 3, 1, 9, 31)
    return env


def test_run_info_copies_the_settings():
    config = make_config({"STOCK": 0.0})
    info = RunInfo(config=config)
    assert [n for n in vars(RunInfo) if not n.startswith("_")] == PROPS
    assert (info.start_date, info.frequency, info.benchmark) == (
        datetime.date(2024, 1, 2), "1d", "000300.XSHG")
    assert info.stock_starting_cash == 0.0 and isinstance(info.stock_starting_cash, float)
    assert info.future_starting_cash == 0 and type(info.future_starting_cash) is int
    assert info.run_type is RUN_TYPE.BACKTEST
    config.base.benchmark = "000905.XSHG"
    assert info.benchmark == "000300.XSHG"
    with pytest.raises(AttributeError):
        info.benchmark = "x"
    assert repr(info) == "RunInfo({%s})" % ", ".join(
        "'%s': %r" % (name, getattr(info, name)) for name in PROPS)


@pytest.mark.parametrize("config", [
    SimpleNamespace(),
    SimpleNamespace(base=SimpleNamespace(start_date=1, end_date=2, frequency="1d", accounts=[])),
])
def test_run_info_incomplete_config(config):
    with pytest.raises(AttributeError):
        RunInfo(config)


def test_views_follow_the_environment(run):
    context = StrategyContext()
    run.update_universe({"000001.XSHE"})
    assert context.universe == {"000001.XSHE"}
    assert context.now == run.calendar_dt
    run.calendar_dt = datetime.datetime(2024, 3, 1, 9, 32)
    assert context.now.minute == 32
    assert context.portfolio is run.portfolio and context.config is run.config
    assert context.stock_account == "the stock account"
    first, second = context.run_info, context.run_info
    assert first is not second and repr(first) == repr(second)
    run.config.base.benchmark = "000905.XSHG"
    assert context.run_info.benchmark == "000905.XSHG" and first.benchmark == "000300.XSHG"


@pytest.mark.parametrize("name", ["now", "universe", "portfolio", "stock_portfolio", "config"])
def test_views_are_read_only(run, name):
    context = StrategyContext()
    with pytest.raises(AttributeError):
        setattr(context, name, 1)
    with pytest.raises(AttributeError):
        delattr(context, name)
    assert name not in vars(context)


@pytest.mark.parametrize("name", ["slippage", "benchmark", "margin_rate", "commission"])
def test_unbuilt_views(run, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(StrategyContext(), name)
    assert info.value.args == ()


def test_missing_account_and_deprecated_views(run, logs, monkeypatch):
    context = StrategyContext()
    monkeypatch.setattr(i18n, "gettext", lambda text: "<" + text + ">")
    assert context.stock_portfolio == "the stock account"
    assert run.portfolio.future_account is None
    with pytest.raises(KeyError, match="FUTURE"):
        context.future_account
    with pytest.raises(KeyError, match="FUTURE"):
        context.future_portfolio
    assert logs.user == [("warn", "<[abandon] context.stock_portfolio is no longer used.>"),
                         ("warn", "<[abandon] context.future_portfolio is no longer used.>")]
    run.portfolio = None
    with pytest.raises(AttributeError):
        context.stock_account


def test_fresh_context():
    context = StrategyContext()
    assert vars(context) == {"_config": None}
    assert context.get_state() == pickle.dumps({})
    assert repr(context) == "Context({})"


def test_state_keeps_what_can_be_pickled(run, logs):
    import json
    context = StrategyContext()
    context.counter = 3
    context.f = lambda x: x
    context.mod = json
    context.name = "a"
    context._hidden = 1
    assert repr(context) == "Context({counter = 3, mod = %r, name = 'a'})" % json
    state = context.get_state()
    outer = pickle.loads(state)
    assert list(outer) == ["counter", "name"]
    assert outer["counter"] == pickle.dumps(3)
    assert logs.user == [("warn", "context.{} can not pickle", "f"),
                         ("warn", "context.{} can not pickle", "mod")]


def test_restore_adds_and_replaces(run, logs):
    saved = StrategyContext()
    saved.a, saved.b = 1, [2]
    shared = [9]
    saved.x = saved.y = shared
    state = saved.get_state()

    target = StrategyContext()
    target.a, target.c = "old", "kept"
    assert target.set_state(state=state) is None
    assert (target.a, target.b, target.c) == (1, [2], "kept")
    assert target.x == target.y == shared and target.x is not target.y
    assert ("debug", "restore context.{} {}", "a", int) in logs.system


def test_restore_skips_entries_that_do_not_load(run, logs):
    state = pickle.dumps({"good": pickle.dumps(5), "bad": b"not a pickle", "_p": pickle.dumps(1)})
    context = StrategyContext()
    context.bad = "before"
    context.set_state(state)
    assert (context.good, context.bad, context._p) == (5, "before", 1)
    assert ("warn", "context.{} can not restore", "bad") in logs.user


@pytest.mark.parametrize("operation", ["get_state", "set_state"])
@pytest.mark.parametrize("kind", ENTRIES)
def test_state_entries_unpack_as_in_python(run, logs, monkeypatch, operation, kind):
    # the instance's __dict__ (a dict subclass once the host sets one) and the
    # loaded state may be any mapping: each entry unpacks as `name, value = entry`
    attributes = {"counter": 3}
    state = pickle.dumps({"counter": pickle.dumps(3)})
    context = StrategyContext()
    if operation == "get_state":
        context.__dict__ = items_as(kind, attributes)
        outcome, expected = context.get_state, state
    else:
        loads = pickle.loads
        monkeypatch.setattr(pickle, "loads", lambda data: (
            items_as(kind, loads(data)) if data is state else loads(data)))

        def outcome():
            context.set_state(state)
            return context.counter

        expected = 3
    assert_unpacks_as_python(kind, outcome, expected)
    assert logs.user == []


@pytest.mark.parametrize("state, kind", [
    (b"garbage", pickle.UnpicklingError),
    (pickle.dumps([1, 2]), AttributeError),
])
def test_restore_of_an_unreadable_state(state, kind):
    context = StrategyContext()
    with pytest.raises(kind):
        context.set_state(state)
    assert vars(context) == {"_config": None}
