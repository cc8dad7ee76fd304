"""Host code run in the middle of a native read (a property, a __getattribute__, a
comparison) that re-initialises the object being read. The read goes on with
what the object held when it began, kept alive: a borrowed pointer would be
freed under it (the sanitizer build reports that; the release build reads
freed memory or crashes)."""
import gc
import math
import types
import weakref

from kestrix.const import ORDER_STATUS
from kestrix.model.bar import BarMap, BarObject
from kestrix.model.order import Order
from kestrix.model.snapshot import SnapshotObject
from kestrix.model.tick import Tick


class Marker(object):
    def __init__(self, tag):
        self.tag = tag


def test_bar_map_fetch_passes_the_time_it_was_asked_at():
    seen = []

    class Proxy(object):
        def instruments(self, key):
            return types.SimpleNamespace(order_book_id=key)

        def __getattribute__(self, name):
            if name == "get_bar":  # moving the map frees its old time
                bar_map.update_dt(Marker("later"))
                gc.collect()
            return object.__getattribute__(self, name)

        def get_bar(self, code, dt, frequency):
            seen.append((code, dt.tag, frequency))
            return None

    bar_map = BarMap(Proxy(), "1d")
    bar_map.update_dt(Marker("asked"))  # held by the map alone
    bar = bar_map["A"]
    assert seen == [("A", "asked", "1d")]
    assert bar.isnan and bar.datetime.tag == "later"  # a NaN bar takes the map's time


class Instrument(object):
    type = "Future"
    underlying_symbol = "RB"
    order_book_id = "RB2001"


def test_basis_spread_keeps_the_instrument_whose_type_it_read(env):
    alive = []

    class RunType(object):
        def __eq__(self, other):
            bar.__init__(None, {})  # the bar lets go of its instrument
            gc.collect()
            alive.append(held() is not None)
            return True

        __hash__ = object.__hash__

    env.config = types.SimpleNamespace(base=types.SimpleNamespace(run_type=RunType()))
    inst = Instrument()
    held = weakref.ref(inst)
    bar = BarObject(inst, {"close": 1.0})
    del inst
    assert math.isnan(bar.basis_spread)  # an "RB" future: NaN
    assert alive == [True]


def test_text_forms_keep_the_record_they_began_with():
    class Reinit(Instrument):
        order_book_id = "000001.XSHE"

        @property
        def symbol(self):
            target.__init__(Instrument(), {"close": 9.0, "last": 9.0}, "D")
            gc.collect()
            return "S"

    for cls, text in [
        (BarObject, "Bar(symbol: 'S', order_book_id: '000001.XSHE', datetime: 'D', "
                    "close: 1.0, last: 1.0, open: 2.0)"),
        (SnapshotObject, "Snapshot(order_book_id: '000001.XSHE', datetime: 'D', close: 1.0, "
                         "last: 1.0, open: 2.0)"),
    ]:
        if cls is SnapshotObject:  # a snapshot reads no symbol: re-initialise on the code
            Reinit.order_book_id = property(lambda self: (Reinit.symbol.fget(self),
                                                          "000001.XSHE")[1])
        target = cls(Reinit(), {"close": 1.0, "last": 1.0, "open": 2.0}, "D")
        assert repr(target) == text


def test_tick_datetime_keeps_the_record_whose_date_it_read(monkeypatch):
    import kestrix.utils.datetime_func as datetime_func

    monkeypatch.setattr(datetime_func, "convert_date_time_ms_int_to_datetime",
                        lambda date, time: (date, time))

    class Record(dict):
        def __getitem__(self, key):
            if key == "date":
                tick.__init__("X", {"date": 1, "time": 2})
                gc.collect()
            return dict.__getitem__(self, key)

    tick = Tick("A", Record(date=20200102, time=93000000))
    assert tick.datetime == (20200102, 93000000)
    assert tick.datetime == (1, 2)


def test_order_status_test_keeps_the_status_it_compares():
    order = Order()

    class Status(object):
        def __eq__(self, other):
            order._status = ORDER_STATUS.ACTIVE  # its only holder lets go
            gc.collect()
            return False

        __hash__ = object.__hash__

    order._status = Status()
    assert order.is_final() is True  # compared with all three live states
    assert order.is_final() is False
