import datetime
from types import SimpleNamespace

import pytest

from kestrix.core import executor
from kestrix.core.executor import Executor
from kestrix.events import EVENT, Event

FRAMES = ["PRE_BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR", "POST_BAR", "PRE_TICK",
          "POST_TICK", "PRE_AFTER_TRADING", "POST_AFTER_TRADING", "PRE_SETTLEMENT",
          "POST_SETTLEMENT", "PRE_OPEN_AUCTION", "POST_OPEN_AUCTION"]


def dt(h, m=0):
    return datetime.datetime(2024, 3, 1, h, m)


class Source(object):
    def __init__(self, *streams):
        self.streams = list(streams)
        self.calls = []

    def events(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        for event in self.streams.pop(0):
            yield event


class BarMap(object):
    def __init__(self):
        self.dt = None
        self.moves = []

    def update_dt(self, dt):
        self.dt = dt
        self.moves.append(dt)


class PyBus(object):
    """Any bus object: the loop must fall back to its publish_event."""

    def __init__(self):
        self.listeners = {}

    def add_listener(self, event, listener):
        self.listeners.setdefault(event, []).append(listener)

    def publish_event(self, event):
        for listener in self.listeners.get(event.event_type, []):
            if listener(event):
                break


@pytest.fixture(params=["EventBus", "PyBus"])
def run_env(env, request):
    if request.param == "PyBus":
        env.event_bus = PyBus()
    env.config = SimpleNamespace(base=SimpleNamespace(
        start_date=datetime.date(2024, 1, 2), end_date=datetime.date(2024, 12, 31),
        frequency="1m"))
    env.calendar_dt = env.trading_dt = "unset"
    return env


def record_all(env, log):
    def listener(event):
        log.append((event.event_type, env.calendar_dt, env.trading_dt))
    for member in EVENT:
        env.event_bus.add_listener(member, listener)


def ev(kind, h, trading_h=None):
    return Event(kind, calendar_dt=dt(h), trading_dt=dt(h if trading_h is None else trading_h))


def test_framing_events_are_module_constants():
    assert [n for n in vars(executor) if n in FRAMES] == FRAMES
    for name in FRAMES:
        frame = getattr(executor, name)
        assert frame.event_type is EVENT[name]
        if name not in ("PRE_BAR", "POST_BAR"):
            assert list(vars(frame)) == ["event_type"]
    assert Executor.KNOWN_EVENTS == {EVENT.SPLIT_AND_DIVIDEND, EVENT.TICK, EVENT.BAR,
                                     EVENT.BEFORE_TRADING, EVENT.AFTER_TRADING,
                                     EVENT.SETTLEMENT, EVENT.OPEN_AUCTION}


def test_empty_source(run_env):
    log, bars = [], BarMap()
    record_all(run_env, log)
    run_env.event_source = source = Source([])
    assert Executor(run_env).run(bars) is None
    assert log == [] and run_env.calendar_dt == "unset"
    assert executor.PRE_BAR.bar_dict is bars and executor.POST_BAR.bar_dict is bars
    base = run_env.config.base
    assert source.calls == [((base.start_date, base.end_date, base.frequency), {})]


def test_one_day_publishes_twelve_in_order(run_env):
    log, bars = [], BarMap()
    record_all(run_env, log)
    bar = ev(EVENT.BAR, 10)
    run_env.event_source = Source([ev(EVENT.BEFORE_TRADING, 9), bar, ev(EVENT.AFTER_TRADING, 15),
                                   ev(EVENT.SETTLEMENT, 17, 16)])
    Executor(run_env).run(bars)
    E = EVENT
    assert log == [
        (E.PRE_BEFORE_TRADING, dt(9), dt(9)), (E.BEFORE_TRADING, dt(9), dt(9)),
        (E.POST_BEFORE_TRADING, dt(9), dt(9)),
        (E.PRE_BAR, dt(10), dt(10)), (E.BAR, dt(10), dt(10)), (E.POST_BAR, dt(10), dt(10)),
        (E.PRE_AFTER_TRADING, dt(15), dt(15)), (E.AFTER_TRADING, dt(15), dt(15)),
        (E.POST_AFTER_TRADING, dt(15), dt(15)),
        (E.PRE_SETTLEMENT, dt(17), dt(16)), (E.SETTLEMENT, dt(17), dt(16)),
        (E.POST_SETTLEMENT, dt(17), dt(16)),
    ]
    assert bars.moves == [dt(10)] and bar.bar_dict is bars


@pytest.mark.parametrize("kind, moves_clock", [
    (EVENT.SPLIT_AND_DIVIDEND, True),
    (EVENT.PRE_SCHEDULED, False),
    (EVENT.DO_PERSIST, False),
    (EVENT.POST_BAR, False),
])
def test_events_published_alone(run_env, kind, moves_clock):
    log = []
    record_all(run_env, log)
    run_env.event_source = Source([ev(EVENT.TICK, 9), ev(kind, 11, 12)])
    Executor(run_env).run(BarMap())
    clock = (dt(11), dt(12)) if moves_clock else (dt(9), dt(9))
    assert log[3:] == [(kind,) + clock]
    assert (run_env.calendar_dt, run_env.trading_dt) == clock


def test_bar_map_moves_before_pre_bar_and_reaches_the_event(run_env):
    bars, seen = BarMap(), []
    bus = run_env.event_bus
    bus.add_listener(EVENT.PRE_BAR, lambda e: seen.append(
        ("pre", e.bar_dict is bars, bars.dt, run_env.calendar_dt, hasattr(bar, "bar_dict"))))
    bus.add_listener(EVENT.BAR, lambda e: seen.append(("bar", e.bar_dict is bars)))
    bar = ev(EVENT.BAR, 10)
    run_env.event_source = Source([bar])
    Executor(run_env).run(bars)
    assert seen == [("pre", True, dt(10), dt(10), False), ("bar", True)]


def test_open_auction_moves_map_but_frames_carry_none(run_env):
    bars, seen = BarMap(), []
    bus = run_env.event_bus
    for kind in (EVENT.PRE_OPEN_AUCTION, EVENT.POST_OPEN_AUCTION):
        bus.add_listener(kind, lambda e: seen.append((e.event_type, hasattr(e, "bar_dict"))))
    auction = ev(EVENT.OPEN_AUCTION, 9)
    run_env.event_source = Source([auction])
    Executor(run_env).run(bars)
    assert seen == [(EVENT.PRE_OPEN_AUCTION, False), (EVENT.POST_OPEN_AUCTION, False)]
    assert bars.moves == [dt(9)] and auction.bar_dict is bars


def test_true_result_cuts_only_its_own_publication(run_env):
    log = []
    bus = run_env.event_bus
    bus.add_listener(EVENT.PRE_TICK, lambda e: log.append("pre1") or True)
    bus.add_listener(EVENT.PRE_TICK, lambda e: log.append("pre2"))
    bus.add_listener(EVENT.TICK, lambda e: log.append("tick") or True)
    bus.add_listener(EVENT.POST_TICK, lambda e: log.append("post"))
    run_env.event_source = Source([ev(EVENT.TICK, 9), ev(EVENT.TICK, 10)])
    Executor(run_env).run(BarMap())
    assert log == ["pre1", "tick", "post"] * 2


def test_listener_failure_ends_the_run(run_env):
    log, bars = [], BarMap()
    record_all(run_env, log)

    def boom(event):
        raise ValueError("listener")
    run_env.event_bus.add_listener(EVENT.BAR, boom)
    run_env.event_source = Source([ev(EVENT.BAR, 10), ev(EVENT.BAR, 11)])
    with pytest.raises(ValueError, match="listener"):
        Executor(run_env).run(bars)
    assert [k for k, _, _ in log] == [EVENT.PRE_BAR, EVENT.BAR]
    assert run_env.calendar_dt == dt(10) and bars.dt == dt(10)


def test_missing_datetimes(run_env):
    log = []
    record_all(run_env, log)
    run_env.event_source = Source([Event(EVENT.BAR)], [Event(EVENT.BAR, calendar_dt=dt(10))])
    ex, bars = Executor(run_env), BarMap()
    with pytest.raises(AttributeError):
        ex.run(bars)
    assert run_env.calendar_dt == "unset"
    with pytest.raises(AttributeError):
        ex.run(bars)
    assert (run_env.calendar_dt, run_env.trading_dt) == (dt(10), "unset")
    assert log == [] and bars.moves == []


def test_source_is_pulled_one_event_at_a_time(run_env):
    log = []
    run_env.event_bus.add_listener(EVENT.POST_TICK, lambda e: log.append("post"))

    class Pulled(object):
        def events(self, *args):
            for h in (9, 10):
                log.append("next")
                yield ev(EVENT.TICK, h)
    run_env.event_source = Pulled()
    Executor(run_env).run(BarMap())
    assert log == ["next", "post", "next", "post"]


def test_bus_and_config_read_once_per_run(run_env):
    log = []
    bus = run_env.event_bus
    bus.add_listener(EVENT.TICK, lambda e: log.append(e.event_type))

    def swap(event):
        run_env.event_bus = PyBus()
        run_env.config = None
    bus.add_listener(EVENT.PRE_TICK, swap)
    run_env.event_source = Source([ev(EVENT.TICK, 9), ev(EVENT.TICK, 10)])
    Executor(run_env).run(BarMap())
    assert log == [EVENT.TICK, EVENT.TICK]


def test_run_twice_with_two_maps(run_env):
    first, second = BarMap(), BarMap()
    run_env.event_source = source = Source([ev(EVENT.BAR, 10)], [ev(EVENT.BAR, 11)])
    ex = Executor(run_env)
    ex.run(first)
    ex.run(second)
    assert len(source.calls) == 2
    assert executor.PRE_BAR.bar_dict is second and executor.POST_BAR.bar_dict is second
    assert first.moves == [dt(10)] and second.moves == [dt(11)]


@pytest.mark.parametrize("changed", ["class", "base"])
def test_event_attributes_the_class_takes_on_mid_run_are_read(run_env, changed):
    """Events of a class without these names are read from their instance dicts, while
    the class keeps its version tag: a property it (or a base) takes on is read next."""
    class Base(Event):
        pass

    class Ev(Base):
        pass

    seen = []

    def change(event):
        seen.append(run_env.calendar_dt)
        setattr(Ev if changed == "class" else Base, "calendar_dt",
                property(lambda self: dt(12)))
    run_env.event_bus.add_listener(EVENT.TICK, change)
    run_env.event_source = Source([Ev(EVENT.TICK, calendar_dt=dt(h), trading_dt=dt(h))
                                   for h in (9, 10, 11)])
    Executor(run_env).run(BarMap())
    assert seen == [dt(9), dt(12), dt(12)]


def test_event_type_compared_by_equality(run_env):
    class LooksLikeBar(object):
        def __eq__(self, other):
            return other is EVENT.BAR
        __hash__ = object.__hash__

    odd = Event(LooksLikeBar(), calendar_dt=dt(10), trading_dt=dt(10))
    seen, bars = [], BarMap()
    run_env.event_bus.add_listener(EVENT.PRE_BAR, lambda e: seen.append("pre"))
    run_env.event_bus.add_listener(EVENT.POST_BAR, lambda e: seen.append("post"))
    run_env.event_source = Source([odd])
    Executor(run_env).run(bars)
    # not one of the clock's types, but dispatched as a bar
    assert run_env.calendar_dt == "unset"
    assert seen == ["pre", "post"] and bars.moves == [dt(10)] and odd.bar_dict is bars


def test_bus_subclass_publishes_through_its_own_method(run_env):
    from kestrix.events import EventBus

    class CountingBus(EventBus):
        def __init__(self):
            super().__init__()
            self.published = []

        def publish_event(self, event):
            self.published.append(event.event_type)
            return super().publish_event(event)

    run_env.event_bus = bus = CountingBus()
    run_env.event_source = Source([ev(EVENT.TICK, 9)])
    Executor(run_env).run(BarMap())
    assert bus.published == [EVENT.PRE_TICK, EVENT.TICK, EVENT.POST_TICK]


def test_moves_the_real_bar_map(run_env):
    from kestrix.model.bar import BarMap

    bars, seen = BarMap(None, "1m"), []
    run_env.event_bus.add_listener(EVENT.PRE_BAR, lambda e: seen.append(e.bar_dict.dt))
    run_env.event_source = Source([ev(EVENT.BAR, 10), ev(EVENT.BAR, 11)])
    Executor(run_env).run(bars)
    assert seen == [dt(10), dt(11)] and bars.dt == dt(11)
