"""Construction, error paths and main calls of each native type, repeated:
nothing may be left behind (see fixtures/leaks.py for the measure). Rounds
whose name starts with "numpy:" make numpy objects."""
import datetime as dt
import types

import numpy as np
import pytest

from fixtures.leaks import EXACT, leaks, raises  # noqa: F401
from fixtures.market import RecordingProxy, config, future, stock
from kestrix.const import POSITION_EFFECT, SIDE
from kestrix.events import EVENT, Event, EventBus
from kestrix.model.bar import BarMap, BarObject
from kestrix.model.order import LimitOrder, MarketOrder, Order
from kestrix.model.snapshot import SnapshotObject
from kestrix.model.tick import Tick
from kestrix.model.trade import Trade
from kestrix.utils.risk import Risk

DAY = dt.datetime(2020, 1, 2)

# Exact totals need the debug interpreter and modules built for it; memory
# growth alone is too coarse to gate the everyday suite on.
pytestmark = pytest.mark.skipif(not EXACT, reason="run by scripts/leakcheck.sh (python3.11-dbg)")


@pytest.fixture
def world(env, monkeypatch):
    """An environment with a clock, a proxy over two instruments, a bar map and a
    silent user log."""
    import kestrix.utils.logger as logger

    # silent logs: pytest keeps every record it captures
    quiet = types.SimpleNamespace(warn=lambda *a: None, exception=lambda *a: None)
    monkeypatch.setattr(logger, "user_system_log", quiet)
    monkeypatch.setattr(logger, "system_log", quiet)
    proxy = RecordingProxy([stock(), future()], prev_close={"000001.XSHE": 9.5},
                           bars={"1d": {"000001.XSHE": {DAY: {"close": 10.0, "volume": 5.0,
                                                              "limit_up": 0.0,
                                                              "datetime": 20200102000000}}}})
    proxy.calls = Discard()
    env.data_proxy = proxy
    env.config = config()
    env.trading_dt = env.calendar_dt = DAY
    env.update_universe({"000001.XSHE"})
    bars = BarMap(proxy, "1d")
    bars.update_dt(DAY)
    return types.SimpleNamespace(env=env, proxy=proxy, bars=bars)


class Discard(list):
    """The recording proxy's call list, kept empty so it does not grow."""

    def append(self, item):
        pass


def trade():
    return Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE", commission=1.0)


class Stopper:
    def __init__(self):
        self.calls = 0

    def __call__(self, event):
        self.calls += 1
        return True


class Meddler:
    def __init__(self, bus):
        self.bus = bus

    def __hash__(self):
        self.bus._listeners[EVENT.BAR] = [print]
        return 1


def bus_rounds():
    bus = EventBus()
    bus.add_listener(EVENT.BAR, lambda e: None)
    bus.add_listener(EVENT.BAR, Stopper())
    bus.prepend_listener(EVENT.TICK, lambda e: None)

    def failing(event):
        raise ValueError("listener failed")

    bus.add_listener(EVENT.SETTLEMENT, failing)
    bus._listeners[EVENT.POST_BAR] = "not a list"
    bar, tick = Event(EVENT.BAR), Event(EVENT.TICK, bar_dict=None)

    def publish_both():
        bus.publish_event(bar)
        bus.publish_event(event=tick)

    def register_while_walking():
        fresh = EventBus()
        fresh.add_listener(EVENT.BAR, lambda e: fresh.prepend_listener(EVENT.BAR, print))
        fresh.publish_event(bar)

    def meddled():
        fresh = EventBus()
        fresh.add_listener(EVENT.BAR, print)
        fresh.publish_event(Event(Meddler(fresh)))

    class Sub(EventBus):
        pass

    return {
        "construct": EventBus,
        "construct subclass": Sub,
        "publish": publish_both,
        "publish to a new type": lambda: EventBus().publish_event(Event(object())),
        "listener raises": raises(ValueError, bus.publish_event, Event(EVENT.SETTLEMENT)),
        "not a list": raises(TypeError, bus.publish_event, Event(EVENT.POST_BAR)),
        "no event type": raises(AttributeError, bus.publish_event, object()),
        "bad arguments": raises(TypeError, bus.publish_event),
        "bad add": raises(TypeError, bus.add_listener, EVENT.BAR),
        "bad construct": raises(TypeError, EventBus, 1),
        "register during delivery": register_while_walking,
        "key changes the listeners": meddled,
        "event": lambda: repr(Event(EVENT.BAR, calendar_dt=DAY, x=[1])),
        "event by keyword, made again": lambda: Event.__init__(
            Event(event_type=EVENT.BAR, a=1), EVENT.TICK, b=2),
        "event of a subclass": lambda: EventSub(EVENT.TICK, a=1),
        "event in a cycle": lambda: setattr(Event(EVENT.BAR), "me", None) or cycle_event(),
        "bad event": raises(TypeError, Event),
        "event type twice": raises(TypeError, Event, EVENT.BAR, event_type=EVENT.TICK),
        "event type twice through __init__": raises(TypeError, EventSub, EVENT.BAR,
                                                    event_type=EVENT.TICK),
    }


class EventSub(Event):
    pass


def cycle_event():
    ev = Event(EVENT.BAR)
    ev.me = ev


def order_rounds(world):
    limit = LimitOrder(10)

    class HostOrder(Order):
        pass

    def filled():
        order = Order.__from_create__("000001.XSHE", 200, SIDE.BUY, limit, None)
        order.active()
        order.fill(trade())
        order.fill(types.SimpleNamespace(last_quantity=100, last_price=np.float64(11.0),
                                         commission=1, tax=0.5))
        return order.is_final(), order.unfilled_quantity, order.price

    def over_filled():
        order = Order.__from_create__("000001.XSHE", 10, SIDE.BUY, None, None)
        order.fill(trade())

    def failing_trade():
        order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None)
        order.fill(types.SimpleNamespace(last_quantity=1, last_price=None, commission=0, tax=0))

    def transitions():
        order = Order.__from_create__("000001.XSHE", 1, SIDE.SELL, MarketOrder(),
                                      POSITION_EFFECT.CLOSE)
        order.set_pending_cancel()
        order.mark_cancelled("by user")
        order.mark_rejected("late")
        order.set_frozen_price(3)
        order.set_secondary_order_id(77)
        return order.is_active()

    state = Order.__from_create__("000001.XSHE", 5, SIDE.BUY, limit, None).get_state()
    bad_state = dict(state, status="DONE")
    target = Order()

    def broken_generator():
        Order._order_id_gen = iter(())
        Order.order_id_gen()

    def host_generator_no_iterator():
        import kestrix.utils

        kept = kestrix.utils.id_gen
        kestrix.utils.id_gen = lambda: range(3)
        vars(Order).get("_order_id_gen") and delattr(Order, "_order_id_gen")
        try:
            Order.__from_create__("A", 1, SIDE.BUY, None, None)
        except TypeError:
            pass
        finally:
            kestrix.utils.id_gen = kept

    def cycle():
        order = Order()
        order._order_id = [order]

    return {
        "construct": Order,
        "factory": lambda: Order.__from_create__("000001.XSHE", 100, SIDE.BUY, limit, None),
        "factory of a subclass": lambda: HostOrder.__from_create__("A", 1, SIDE.BUY, None, None),
        "bad factory call": raises(TypeError, Order.__from_create__, "A", 1),
        "numpy: fills": filled,
        "over-fill": raises(AssertionError, over_filled),
        "failing trade": raises(TypeError, failing_trade),
        "transitions": transitions,
        "state": lambda: target.set_state(state) or target.get_state(),
        "bad state": raises(KeyError, target.set_state, bad_state),
        "text forms": lambda: (repr(target), target.__simple_object__()),
        "broken generator": broken_generator,
        "host generator is no iterator": host_generator_no_iterator,
        "cycle": cycle,
        "trade": trade,
        "trade with its id": lambda: Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A",
                                                           trade_id=5).transaction_cost,
        "trade text form": lambda: repr(trade()),
        "bad trade call": raises(TypeError, Trade.__from_create__, 1, fee=2),
        "trade output_json": raises(NotImplementedError, Trade().output_json),
    }


def bar_rounds(world):
    inst, bars = stock(), world.bars
    record = {"close": 10.0, "volume": 0.0, "limit_up": 0, "datetime": 20200102000000}
    bar = BarObject(inst, record)

    class MyBar(BarObject):
        pass

    def properties():
        b = BarObject(inst, record)
        return (b.close, b.limit_up, b.limit_down, b.prev_close, b.datetime, b.isnan,
                b.is_trading, b.order_book_id, b.suspended, b._bar_status, b["_data"])

    def failing_proxy():
        def broken(*args):
            raise RuntimeError("no bar")

        world.proxy.get_bar = broken
        try:
            bars.update_dt(DAY)
            bars["IF1701"]
        except KeyError:
            pass
        finally:
            del world.proxy.get_bar

    return {
        "construct": lambda: BarObject(inst, record, DAY),
        "construct by keyword": lambda: BarObject(data=None, instrument=inst),
        "construct subclass": lambda: MyBar(inst, record),
        "bad construct": raises(TypeError, BarObject, inst),
        "properties": properties,
        "missing field": raises(KeyError, getattr, bar, "open"),
        "no such item": raises(KeyError, bar.__getitem__, "close"),
        "text form": lambda: (repr(bar), repr(BarObject(inst, None, DAY))),
        "basis spread outside paper trading": raises(KeyError, getattr, bar, "basis_spread"),
        "map hit": lambda: bars["000001.XSHE"].close,
        "map fetch": lambda: bars.update_dt(DAY) or bars["000001.XSHE"],
        "map NaN bar": lambda: bars["IF1701"],
        "map unknown code": raises(ValueError, bars.__getitem__, "NOPE"),
        "map bad key": raises(ValueError, bars.__getitem__, 5),
        "map proxy fails": failing_proxy,
        "map iterators": lambda: (list(bars.keys()), list(bars.values()), list(bars.items())),
        "map size": lambda: (len(bars), "000001.XSHE" in bars, repr(bars)),
        "map construct": lambda: BarMap(world.proxy, "1d"),
    }


def tick_and_snapshot_rounds(world):
    inst = stock()
    from kestrix.model.tick import Tick as T

    names = [n for n in dir(T) if not n.startswith("_") and n not in ("datetime", "order_book_id")]
    rec = dict({n: 1.0 for n in names}, date=20160104, time=93005250, datetime=20160104093005)
    del rec["high"]
    tick = Tick("000001.XSHE", rec)
    return {
        "tick": lambda: Tick(order_book_id="000001.XSHE", tick=rec).last,
        "tick datetime and text": lambda: (tick.datetime, tick["open"]),
        "tick text needs every field": raises(KeyError, repr, tick),
        "tick missing field": raises(KeyError, getattr, tick, "high"),
        "bad tick": raises(TypeError, Tick, "A"),
        "snapshot": lambda: SnapshotObject(inst, rec).last,
        "snapshot of nothing": lambda: (SnapshotObject(inst, None).datetime, repr(
            SnapshotObject(inst, None))),
        "snapshot text": lambda: repr(SnapshotObject(inst, rec)),
        "snapshot missing item": raises(KeyError, SnapshotObject(inst, rec).__getitem__, "x"),
    }


def risk_rounds(world):
    r, b = np.linspace(-0.01, 0.02, 50), np.linspace(0.01, -0.01, 50)
    return {
        "numpy: figures": lambda: Risk(r, b, 0.03, 365).all(),
        "numpy: lists": lambda: Risk(list(r), list(b), 0.03, 365, period="weekly").sharpe,
        "numpy: different lengths": raises(AssertionError, Risk, r, b[:3], 0.03, 365),
        "numpy: bad period": raises(ValueError, Risk, r, b, 0.03, 365, period="hourly"),
    }


def executor_round(world):
    from kestrix.core.executor import Executor

    env = world.env
    env.config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=DAY, end_date=DAY, frequency="1d"))
    events = [Event(EVENT.BEFORE_TRADING, calendar_dt=DAY, trading_dt=DAY),
              Event(EVENT.BAR, calendar_dt=DAY, trading_dt=DAY),
              Event(EVENT.AFTER_TRADING, calendar_dt=DAY, trading_dt=DAY),
              Event(EVENT.TRADE)]
    env.event_source = types.SimpleNamespace(events=lambda *args: iter(events))
    env.event_bus.add_listener(EVENT.BAR, lambda event: event.bar_dict["000001.XSHE"].close)
    executor = Executor(env)
    return {"run": lambda: executor.run(world.bars)}


GROUPS = {"bus": lambda world: bus_rounds(), "order and trade": order_rounds, "bar": bar_rounds,
          "tick and snapshot": tick_and_snapshot_rounds, "risk": risk_rounds,
          "executor": executor_round}


@pytest.mark.parametrize("group", list(GROUPS))
def test_repeated_calls_leave_nothing_behind(world, leaks, group):
    failed = []
    for name, fn in GROUPS[group](world).items():
        try:
            leaks.check(fn, numpy=name.startswith("numpy:"))
        except AssertionError as e:
            failed.append("%s: %s" % (name, e))
    assert not failed


def test_event_bus_state_is_freed_with_the_bus(leaks):
    leaks.check_native_heap(lambda: EventBus().publish_event(Event(EVENT.BAR)))
