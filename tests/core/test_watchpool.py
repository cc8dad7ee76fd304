import datetime
import json

import pytest

from kestrix.core.watchpool import StrategyUniverse
from kestrix.events import EVENT, Event
from kestrix.model.instrument import Instrument

DAY = datetime.datetime(2024, 3, 1, 15, 0)


class Proxy(object):
    def __init__(self, de_listed):
        self.de_listed = de_listed
        self.asked = []

    def instruments(self, code):
        self.asked.append(code)
        return Instrument({"order_book_id": code, "type": "CS",
                           "de_listed_date": self.de_listed[code]})


@pytest.fixture
def changes(env):
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED,
                               lambda e: seen.append((e.universe, set(e.universe))))
    return seen


def test_update_replaces_and_announces(env, changes):
    u = StrategyUniverse()
    u.update("000001.XSHE")
    assert u._set == {"000001.XSHE"}
    [(live, content)] = changes
    assert live is u._set and content == {"000001.XSHE"}
    codes = ["000300.XSHG", "000001.XSHE"]
    u.update(codes)
    assert u._set == set(codes) and len(changes) == 2
    codes.append("x")
    assert "x" not in u._set


def test_same_content_changes_nothing(env, changes):
    u = StrategyUniverse()
    u.update(["b", "a"])
    before = u._set
    u.update(("a", "b", "a"))
    u.update({"a", "b"})
    assert u._set is before and len(changes) == 1


def test_empty_update(env, changes):
    u = StrategyUniverse()
    u.update([])
    assert changes == []
    u.update(["a"])
    u.update([])
    assert u._set == set() and len(changes) == 2


def test_listener_changing_the_live_set_changes_the_universe(env):
    u = StrategyUniverse()
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: e.universe.add("extra"))
    u.update(["a"])
    assert u.get() == {"a", "extra"}


def test_single_instrument_stands_for_its_code(env, changes):
    u = StrategyUniverse()
    u.update(Instrument({"order_book_id": "000001.XSHE", "type": "CS"}))
    assert u._set == {"000001.XSHE"}
    assert u.get_state() == b'["000001.XSHE"]'


@pytest.mark.parametrize("bad", [5, None, 1.5])
def test_update_refuses_what_is_no_collection(env, changes, bad):
    u = StrategyUniverse()
    u.update(["a"])
    with pytest.raises(TypeError):
        u.update(bad)
    assert u.get() == {"a"} and len(changes) == 1


def test_get_is_a_copy(env):
    u = StrategyUniverse()
    u.update(["a"])
    got = u.get()
    got.add("b")
    assert got is not u._set and u.get() == {"a"}


@pytest.mark.parametrize("codes, state", [
    ([], b"[]"),
    (["000300.XSHG", "000001.XSHE"], b'["000001.XSHE", "000300.XSHG"]'),
    (["b", "B", "a"], b'["B", "a", "b"]'),
    (['q"\\', "t\tn\nr\rb\bf\f", "\x01\x7f", "\u00e9\u4e2d", "\U0001f600"],
     b'["\\u0001\\u007f", "q\\"\\\\", "t\\tn\\nr\\rb\\bf\\f", "\\u00e9\\u4e2d", '
     b'"\\ud83d\\ude00"]'),
])
def test_state_bytes(env, codes, state):
    u = StrategyUniverse()
    u.update(codes)
    assert u.get_state() == state
    assert state == json.dumps(sorted(codes)).encode("ascii")


class OddCode(object):
    """Shows itself as a text no codec can encode."""

    def __repr__(self):
        return "odd\ud800"


@pytest.mark.parametrize("element", [1, OddCode()])
def test_state_of_a_non_text_element(env, element):
    u = StrategyUniverse()
    u.update([element])
    with pytest.raises(TypeError) as e:
        u.get_state()
    assert str(e.value) == "universe element is not a text: %r" % (element,)


def test_restore(env, changes):
    saved = StrategyUniverse()
    saved.update(["000300.XSHG", "000001.XSHE"])
    del changes[:]
    fresh = StrategyUniverse()
    fresh.set_state(saved.get_state())
    assert fresh.get() == saved.get() and len(changes) == 1
    fresh.set_state(b'[\n  "000001.XSHE","000300.XSHG"\n]')
    assert len(changes) == 1
    fresh.set_state(b'"600000.XSHG"')
    assert fresh.get() == {"600000.XSHG"} and len(changes) == 2


@pytest.mark.parametrize("state, kind", [
    (b"\xff[]", UnicodeDecodeError), (b"[1,", ValueError), (b"5", TypeError),
])
def test_restore_failures_leave_the_universe(env, state, kind):
    u = StrategyUniverse()
    u.update(["a"])
    with pytest.raises(kind):
        u.set_state(state)
    assert u.get() == {"a"}


def test_listener_is_prepended_on_after_trading(env):
    calls = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda e: calls.append("earlier"))
    u = StrategyUniverse()
    listeners = env.event_bus._listeners[EVENT.AFTER_TRADING]
    assert listeners[0] == u._clear_de_listed and len(listeners) == 2


def test_de_listed_instruments_leave_at_after_trading(env, changes):
    env.data_proxy = Proxy({
        "today": "2024-03-01", "tomorrow": "2024-03-02", "never": "0000-00-00",
        "past": "2020-01-01"})
    env.trading_dt = DAY
    u = StrategyUniverse()
    u.update(["today", "tomorrow", "never", "past"])
    live, after = u._set, []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda e: after.append(set(u._set)))
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))
    assert u._set is live and live == {"tomorrow", "never"}
    assert len(changes) == 2 and changes[-1] == (live, {"tomorrow", "never"})
    # the change is announced before the later listeners of the day's end run
    assert after == [{"tomorrow", "never"}]
    assert sorted(env.data_proxy.asked) == ["never", "past", "today", "tomorrow"]

    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))
    assert len(changes) == 2 and after[-1] == {"tomorrow", "never"}


@pytest.mark.parametrize("instrument", [None, Instrument({"order_book_id": "x"})])
def test_unknown_instrument_fails_the_day_end(env, instrument):
    class Bare(object):
        def instruments(self, code):
            return instrument
    env.data_proxy, env.trading_dt = Bare(), DAY
    u = StrategyUniverse()
    u.update(["x"])
    with pytest.raises(AttributeError):
        u._clear_de_listed(None)
    assert u.get() == {"x"}


def test_environment_universe_goes_through_the_strategy_universe(env, changes):
    env.update_universe({"000001.XSHE"})
    assert env.get_universe() == {"000001.XSHE"} and len(changes) == 1
    got = env.get_universe()
    got.clear()
    assert env.get_universe() == {"000001.XSHE"}
    assert isinstance(env.universe, StrategyUniverse)
