"""What the caches hold, and for how long: cached bars until the map moves,
listener lists and event types while the bus's dict keeps them, memoised
arrays until clear_all_cached_functions. Exact under any interpreter."""
import datetime as dt
import gc
import sys
import weakref

import pytest

from fixtures.market import stock
from kestrix.events import EVENT, Event, EventBus
from kestrix.model.bar import BarMap

DAY = dt.datetime(2020, 1, 2)


class Proxy:
    """Answers one bar object (None for other codes), kept by the test."""

    def __init__(self, bar):
        self.bar = bar
        self.inst = {"000001.XSHE": stock(), "IF1701": stock("IF1701", "IF")}

    def instruments(self, code):
        return self.inst.get(code)

    def get_bar(self, code, when, frequency):
        return self.bar if code == "000001.XSHE" else None


def test_cached_bar_is_held_until_the_map_moves_and_once_only():
    bar = object()
    proxy = Proxy(bar)
    bars = BarMap(proxy, "1d")
    bars.update_dt(DAY)
    base = sys.getrefcount(bar)
    assert bars["000001.XSHE"] is bar
    assert bars["000001.XSHE"] is bar
    assert sys.getrefcount(bar) == base + 1
    bars.update_dt(DAY)
    assert sys.getrefcount(bar) == base
    bars["000001.XSHE"]
    del bars
    assert sys.getrefcount(bar) == base


def test_nan_bars_are_not_kept():
    proxy = Proxy(object())
    bars = BarMap(proxy, "1d")
    bars.update_dt(DAY)
    inst = proxy.inst["IF1701"]
    base = sys.getrefcount(inst)
    for _ in range(3):
        assert bars["IF1701"].isnan
    assert sys.getrefcount(inst) == base and bars._cache == {}


def listener():
    def on_event(event):
        return None
    return on_event


def test_listener_lists_are_held_only_while_the_dict_has_them():
    bus = EventBus()
    bus.add_listener(EVENT.BAR, listener())
    bus.publish_event(Event(EVENT.BAR))
    old = bus._listeners[EVENT.BAR]
    held = sys.getrefcount(old)
    bus._listeners[EVENT.BAR] = [listener()]
    bus.publish_event(Event(EVENT.BAR))
    assert sys.getrefcount(old) == held - 2  # neither the dict nor the cache


@pytest.mark.parametrize("drop", ["pop", "clear"])
def test_dropped_event_types_and_listeners_are_released(drop):
    class Kind:
        pass

    bus, kind, fn = EventBus(), Kind(), listener()
    bus.add_listener(kind, fn)
    bus.publish_event(Event(kind))
    gone_kind, gone_fn = weakref.ref(kind), weakref.ref(fn)
    if drop == "pop":
        bus._listeners.pop(kind)
    else:
        bus._listeners.clear()
    bus.publish_event(Event(EVENT.BAR))  # the cache sees the change
    del kind, fn
    assert gone_kind() is None and gone_fn() is None


def test_bus_in_a_cycle_with_its_listener_is_collected():
    class Strategy:
        def __init__(self, bus):
            self.bus = bus
            bus.add_listener(EVENT.BAR, self.on_bar)

        def on_bar(self, event):
            return None

    bus = EventBus()
    strategy = Strategy(bus)
    bus.publish_event(Event(EVENT.BAR))
    gone = weakref.ref(strategy)
    del bus, strategy
    gc.collect()
    assert gone() is None


def test_memoised_arrays_are_released_by_clearing(tmp_path):
    from fixtures.bundle import make_bundle
    from kestrix.data.feedcore import BaseDataSource
    from kestrix.utils.legacyshim import clear_all_cached_functions

    ds = BaseDataSource(make_bundle(str(tmp_path / "bundle"), n_stocks=2, years=1).path)
    inst = [i for i in ds.get_all_instruments() if i.order_book_id == "000001.XSHE"][0]
    clear_all_cached_functions()
    whole = ds._all_day_bars_of(inst)
    traded = ds._filtered_day_bars(inst)
    refs = [weakref.ref(whole), weakref.ref(traded)]
    assert ds._all_day_bars_of(inst) is whole
    del whole, traded
    assert all(r() is not None for r in refs)  # the memo tables hold them
    clear_all_cached_functions()
    assert [r() for r in refs] == [None, None]
