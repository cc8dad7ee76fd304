"""Executor.run against the same loop written in plain Python, over the same
bus and the same pre-built source of 250,000 events (minute bars framed by the
day's before-trading, after-trading and settlement events), with a trivial
listener on every framing event."""
import datetime
from types import SimpleNamespace

from _harness import compare_many, report

from kestrix.core import executor
from kestrix.core.executor import Executor
from kestrix.environment import Environment
from kestrix.events import EVENT, Event

N_EVENTS = 250000
MINUTES = 240  # bars of one trading day
FRAMES = ("PRE_BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR", "POST_BAR", "PRE_TICK",
          "POST_TICK", "PRE_AFTER_TRADING", "POST_AFTER_TRADING", "PRE_SETTLEMENT",
          "POST_SETTLEMENT", "PRE_OPEN_AUCTION", "POST_OPEN_AUCTION")

PRE_BEFORE_TRADING, POST_BEFORE_TRADING = executor.PRE_BEFORE_TRADING, executor.POST_BEFORE_TRADING
PRE_BAR, POST_BAR = executor.PRE_BAR, executor.POST_BAR
PRE_TICK, POST_TICK = executor.PRE_TICK, executor.POST_TICK
PRE_AFTER_TRADING, POST_AFTER_TRADING = executor.PRE_AFTER_TRADING, executor.POST_AFTER_TRADING
PRE_SETTLEMENT, POST_SETTLEMENT = executor.PRE_SETTLEMENT, executor.POST_SETTLEMENT
PRE_OPEN_AUCTION, POST_OPEN_AUCTION = executor.PRE_OPEN_AUCTION, executor.POST_OPEN_AUCTION


class PyExecutor(object):
    """The loop as plain Python writes it: the framing events are module
    constants, the environment is reached through _env."""

    KNOWN_EVENTS = Executor.KNOWN_EVENTS

    def __init__(self, env):
        self._env = env

    def run(self, bar_dict):
        PRE_BAR.bar_dict = bar_dict
        POST_BAR.bar_dict = bar_dict
        start = self._env.config.base.start_date
        end = self._env.config.base.end_date
        frequency = self._env.config.base.frequency
        event_bus = self._env.event_bus
        for event in self._env.event_source.events(start, end, frequency):
            if event.event_type in self.KNOWN_EVENTS:
                self._env.calendar_dt = event.calendar_dt
                self._env.trading_dt = event.trading_dt
            if event.event_type == EVENT.TICK:
                event_bus.publish_event(PRE_TICK)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_TICK)
            elif event.event_type == EVENT.BAR:
                bar_dict.update_dt(event.calendar_dt)
                event_bus.publish_event(PRE_BAR)
                event.bar_dict = bar_dict
                event_bus.publish_event(event)
                event_bus.publish_event(POST_BAR)
            elif event.event_type == EVENT.OPEN_AUCTION:
                bar_dict.update_dt(event.calendar_dt)
                event_bus.publish_event(PRE_OPEN_AUCTION)
                event.bar_dict = bar_dict
                event_bus.publish_event(event)
                event_bus.publish_event(POST_OPEN_AUCTION)
            elif event.event_type == EVENT.BEFORE_TRADING:
                event_bus.publish_event(PRE_BEFORE_TRADING)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_BEFORE_TRADING)
            elif event.event_type == EVENT.AFTER_TRADING:
                event_bus.publish_event(PRE_AFTER_TRADING)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_AFTER_TRADING)
            elif event.event_type == EVENT.SETTLEMENT:
                event_bus.publish_event(PRE_SETTLEMENT)
                event_bus.publish_event(event)
                event_bus.publish_event(POST_SETTLEMENT)
            else:
                event_bus.publish_event(event)


class HoistedPyExecutor(PyExecutor):
    """The same loop with every name it uses hoisted into locals."""

    def run(self, bar_dict):
        pre_bt, post_bt = PRE_BEFORE_TRADING, POST_BEFORE_TRADING
        pre_bar, post_bar = PRE_BAR, POST_BAR
        pre_tick, post_tick = PRE_TICK, POST_TICK
        pre_at, post_at = PRE_AFTER_TRADING, POST_AFTER_TRADING
        pre_st, post_st = PRE_SETTLEMENT, POST_SETTLEMENT
        pre_oa, post_oa = PRE_OPEN_AUCTION, POST_OPEN_AUCTION
        TICK, BAR, OPEN_AUCTION = EVENT.TICK, EVENT.BAR, EVENT.OPEN_AUCTION
        BEFORE_TRADING, AFTER_TRADING, SETTLEMENT = (EVENT.BEFORE_TRADING, EVENT.AFTER_TRADING,
                                                     EVENT.SETTLEMENT)
        known = self.KNOWN_EVENTS
        env = self._env
        pre_bar.bar_dict = bar_dict
        post_bar.bar_dict = bar_dict
        base = env.config.base
        publish = env.event_bus.publish_event
        update_dt = bar_dict.update_dt
        for event in env.event_source.events(base.start_date, base.end_date, base.frequency):
            event_type = event.event_type
            if event_type in known:
                env.calendar_dt = event.calendar_dt
                env.trading_dt = event.trading_dt
            if event_type == TICK:
                publish(pre_tick)
                publish(event)
                publish(post_tick)
            elif event_type == BAR:
                update_dt(event.calendar_dt)
                publish(pre_bar)
                event.bar_dict = bar_dict
                publish(event)
                publish(post_bar)
            elif event_type == OPEN_AUCTION:
                update_dt(event.calendar_dt)
                publish(pre_oa)
                event.bar_dict = bar_dict
                publish(event)
                publish(post_oa)
            elif event_type == BEFORE_TRADING:
                publish(pre_bt)
                publish(event)
                publish(post_bt)
            elif event_type == AFTER_TRADING:
                publish(pre_at)
                publish(event)
                publish(post_at)
            elif event_type == SETTLEMENT:
                publish(pre_st)
                publish(event)
                publish(post_st)
            else:
                publish(event)


class StandInBarMap(object):
    """Stands in for the bar map where kestrix.model.bar is not built."""

    def __init__(self):
        self.dt = None

    def update_dt(self, dt):
        self.dt = dt


def make_bar_map():
    try:
        from kestrix.model.bar import BarMap
    except ImportError:
        return StandInBarMap(), "stand-in Python bar map"
    return BarMap(None, "1m"), "kestrix.model.bar.BarMap"


class ListSource(object):
    def __init__(self, events):
        self._events = events

    def events(self, start_date, end_date, frequency):
        return iter(self._events)


def build_events(n):
    events = []
    day = datetime.datetime(2023, 1, 3)
    while len(events) < n:
        open_ = day.replace(hour=9, minute=30)
        events.append(Event(EVENT.BEFORE_TRADING, calendar_dt=day.replace(hour=9),
                            trading_dt=day.replace(hour=9)))
        for i in range(MINUTES):
            t = open_ + datetime.timedelta(minutes=i + 1)
            events.append(Event(EVENT.BAR, calendar_dt=t, trading_dt=t))
        close = day.replace(hour=15, minute=30)
        events.append(Event(EVENT.AFTER_TRADING, calendar_dt=close, trading_dt=close))
        events.append(Event(EVENT.SETTLEMENT, calendar_dt=close, trading_dt=close))
        day += datetime.timedelta(days=1)
    return events[:n]


def make_env(events):
    env = Environment(SimpleNamespace(base=SimpleNamespace(
        start_date=datetime.date(2023, 1, 3), end_date=datetime.date(2023, 12, 29),
        frequency="1m")))
    env.event_source = ListSource(events)

    def trivial(event):
        return None
    for name in FRAMES:
        env.event_bus.add_listener(EVENT[name], trivial)
    return env


def main():
    events = build_events(N_EVENTS)
    env = make_env(events)
    bar_map, map_kind = make_bar_map()

    def runner(cls):
        return lambda: cls(env).run(bar_map)

    # the headline is the loop as a careful Python author writes it, names held
    # in locals; the naive form stays as a second row
    rows = compare_many(runner(Executor), [
        ("plain-Python loop, names in locals", runner(HoistedPyExecutor)),
        ("plain-Python loop, naive", runner(PyExecutor)),
    ], number=1, per=N_EVENTS)
    report("Executor.run over %d events, a trivial listener on every framing event (%s), "
           "ns per event" % (N_EVENTS, map_kind), rows)


if __name__ == "__main__":
    main()
