import pickle
import sys
import weakref

import pytest

from kestrix.events import EVENT, Event, EventBus, parse_event


def test_event_enum_members_and_values():
    members = list(EVENT)
    assert len(members) == 37
    assert members[0] is EVENT.POST_SYSTEM_INIT and members[-1] is EVENT.STRATEGY_HOLD_CANCELLED
    assert EVENT.OPEN_AUCTION.value == "auction"
    assert EVENT.STRATEGY_HOLD_CANCELLED.value == "strategy_hold_canceled"
    assert all(m.value == m.name.lower() for m in members
               if m not in (EVENT.OPEN_AUCTION, EVENT.STRATEGY_HOLD_CANCELLED))
    assert str(EVENT.BAR) == "EVENT.BAR"
    assert repr(EVENT.BAR) == "<EVENT.BAR: 'bar'>"
    assert EVENT.BAR != "bar"
    assert pickle.loads(pickle.dumps(EVENT.POST_BAR)) is EVENT.POST_BAR


def test_event_attributes_and_text_form():
    ev = Event(EVENT.BAR)
    assert str(ev) == repr(ev) == "event_type:EVENT.BAR"
    ev = Event(EVENT.BAR, calendar_dt=1, trading_dt=2)
    assert repr(ev) == "calendar_dt:1 trading_dt:2 event_type:EVENT.BAR"
    ev.bar_dict = "x"
    ev.calendar_dt = 5  # overwriting keeps the place
    assert repr(ev) == "calendar_dt:5 trading_dt:2 event_type:EVENT.BAR bar_dict:x"
    ev = Event(EVENT.POST_UNIVERSE_CHANGED, universe={"000001.XSHE"})
    assert repr(ev) == "universe:{'000001.XSHE'} event_type:EVENT.POST_UNIVERSE_CHANGED"
    with pytest.raises(AttributeError):
        ev.bar_dict


def test_event_type_by_keyword():
    a = Event(event_type=EVENT.TICK, calendar_dt=1)
    assert a.event_type is EVENT.TICK
    assert list(vars(a)) == ["calendar_dt", "event_type"]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((EVENT.BAR, EVENT.TICK), {}),
    ((EVENT.BAR,), {"event_type": EVENT.TICK}),
])
def test_event_argument_errors(args, kwargs):
    with pytest.raises(TypeError, match="__init__"):
        Event(*args, **kwargs)


def test_events_of_a_subclass_and_events_made_again():
    class Scheduled(Event):
        def __init__(self, when, **attributes):
            super().__init__(EVENT.PRE_SCHEDULED, **attributes)
            self.when = when

    ev = Scheduled(3, tag="x")
    assert type(ev) is Scheduled and repr(ev) == "tag:x event_type:EVENT.PRE_SCHEDULED when:3"
    with pytest.raises(TypeError, match="__init__"):
        Scheduled(3, event_type=EVENT.BAR)
    ev = Event(EVENT.BAR, a=1)
    Event.__init__(ev, event_type=EVENT.TICK, b=2)  # a new attribute mapping
    assert vars(ev) == {"b": 2, "event_type": EVENT.TICK}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_events_pickle_as_plain_objects(protocol):
    ev = Event(EVENT.BAR, calendar_dt=1)
    ev.bar_dict = {"x": 2}
    back = pickle.loads(pickle.dumps(ev, protocol))
    assert type(back) is Event and list(vars(back).items()) == list(vars(ev).items())
    import jsonpickle
    assert jsonpickle.decode(jsonpickle.encode(ev)).__dict__ == vars(ev)
    assert jsonpickle.encode(ev).startswith('{"py/object": "kestrix.events.Event", "calendar_dt": 1')
    assert weakref.ref(ev)() is ev


def test_text_form_shows_the_attributes_it_began_with():
    class Clearing:
        def __str__(self):
            ev.__dict__.clear()  # drops the only other holder of the name below
            return "gone"

    name = "".join(["ti", "ck_size"])  # not interned: freed with the mapping's entry
    ev = Event(EVENT.TICK, **{name: Clearing()})
    del name
    assert repr(ev) == "tick_size:gone event_type:EVENT.TICK" and vars(ev) == {}


def recorder(log, name, result=None):
    def listener(event):
        log.append(name)
        return result
    return listener


def test_listeners_called_in_order_and_prepend():
    bus, log = EventBus(), []
    for name in "ABC":
        bus.add_listener(EVENT.BAR, recorder(log, name))
    bus.prepend_listener(EVENT.BAR, recorder(log, "D"))
    assert bus.publish_event(Event(EVENT.BAR)) is None
    assert log == ["D", "A", "B", "C"]


def test_publish_without_listeners_creates_empty_list():
    bus = EventBus()
    assert bus.publish_event(Event(EVENT.TICK)) is None
    assert bus._listeners == {EVENT.TICK: []}


@pytest.mark.parametrize("result, stops", [
    (True, True), (1, True), ("x", True),
    (None, False), (0, False), (False, False), ("", False),
])
def test_true_result_stops_delivery(result, stops):
    bus, log = EventBus(), []
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.add_listener(EVENT.BAR, recorder(log, "B", result))
    bus.add_listener(EVENT.BAR, recorder(log, "C"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == (["A", "B"] if stops else ["A", "B", "C"])


def test_same_listener_twice_and_keyword_registration():
    bus, log = EventBus(), []
    f = recorder(log, "A")
    bus.add_listener(event=EVENT.BAR, listener=f)
    bus.add_listener(EVENT.BAR, f)
    bus.publish_event(event=Event(EVENT.BAR))
    assert log == ["A", "A"]


def test_listener_appended_during_delivery_is_called():
    bus, log = EventBus(), []

    def first(event):
        log.append("first")
        bus.add_listener(EVENT.BAR, recorder(log, "late"))
        bus.add_listener(EVENT.TICK, recorder(log, "tick"))

    bus.add_listener(EVENT.BAR, first)
    bus.add_listener(EVENT.BAR, recorder(log, "second"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["first", "second", "late"]


def test_prepend_during_delivery_keeps_walk_place_and_ends():
    bus, log = EventBus(), []

    def prepender(event):
        log.append("P")
        bus.prepend_listener(EVENT.BAR, prepender)  # itself, every time

    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.add_listener(EVENT.BAR, prepender)
    bus.add_listener(EVENT.BAR, recorder(log, "C"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["A", "P", "C"]
    # the prepended entries are ordinary listeners of the next delivery
    log.clear()
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["P", "A", "P", "C"]


def test_exception_stops_delivery_and_keeps_registrations():
    bus, log = EventBus(), []

    def boom(event):
        log.append("B")
        raise ValueError("boom")

    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.add_listener(EVENT.BAR, boom)
    bus.add_listener(EVENT.BAR, recorder(log, "C"))
    with pytest.raises(ValueError, match="boom"):
        bus.publish_event(Event(EVENT.BAR))
    assert log == ["A", "B"]
    with pytest.raises(ValueError):
        bus.publish_event(Event(EVENT.BAR))
    assert log == ["A", "B", "A", "B"]


@pytest.mark.parametrize("bad", [42, object()])
def test_bad_entries_and_results_pass_out(bad):
    bus = EventBus()
    bus.add_listener(EVENT.BAR, bad)  # not callable
    with pytest.raises(TypeError):
        bus.publish_event(Event(EVENT.BAR))

    class Untestable:
        def __bool__(self):
            raise RuntimeError("no truth")

    bus = EventBus()
    bus.add_listener(EVENT.BAR, lambda e: Untestable())
    with pytest.raises(RuntimeError, match="no truth"):
        bus.publish_event(Event(EVENT.BAR))


def test_publish_object_without_event_type():
    bus, log = EventBus(), []
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    with pytest.raises(AttributeError):
        bus.publish_event(object())
    assert log == []


def test_nested_publication_of_same_type():
    bus, log = EventBus(), []
    depth = []

    def outer(event):
        log.append("outer%d" % len(depth))
        if not depth:
            depth.append(1)
            bus.publish_event(Event(EVENT.BAR))

    bus.add_listener(EVENT.BAR, outer)
    bus.add_listener(EVENT.BAR, recorder(log, "tail"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["outer0", "outer1", "tail", "tail"]


def test_listener_lists_replaced_through_the_mapping_are_seen():
    bus, log = EventBus(), []
    bus.add_listener(EVENT.BAR, recorder(log, "old"))
    bus.publish_event(Event(EVENT.BAR))
    bus._listeners[EVENT.BAR] = [recorder(log, "new")]
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["old", "new"]


def test_event_bus_can_be_subclassed():
    class Bus(EventBus):
        def __init__(self):
            super().__init__()
            self.extra = 1

    bus, log = Bus(), []
    bus.add_listener(EVENT.BAR, recorder(log, "A"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["A"] and bus.extra == 1
    with pytest.raises(TypeError):
        EventBus(1)
    # instances of a subclass hold one reference to it each, dropped once
    before = sys.getrefcount(Bus)
    buses = [Bus() for _ in range(50)]
    assert sys.getrefcount(Bus) == before + 50
    del buses, bus
    assert sys.getrefcount(Bus) == before - 1


class Key:
    # equal to every Key of the same n, but a distinct object each time
    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, Key) and other.n == self.n


def test_equal_event_types_reach_one_list_and_are_not_kept():
    bus, log = EventBus(), []
    bus.add_listener(Key(1), recorder(log, "A"))
    refs = []
    for _ in range(20):
        key = Key(1)
        refs.append(weakref.ref(key))
        bus.publish_event(Event(key))
        del key
    assert log == ["A"] * 20 and len(bus._listeners) == 1
    assert [r for r in refs if r() is not None] == []


class Meddler:
    """An event type whose hash runs code: here, code that changes the bus's lists."""

    def __init__(self, change):
        self.change = change

    def __hash__(self):
        self.change()
        return 1


@pytest.mark.parametrize("keep_old", [True, False], ids=["old-list-held", "old-list-freed"])
@pytest.mark.parametrize("change", ["pop", "replace"])
@pytest.mark.parametrize("via", ["publish_event", "add_listener"])
def test_listener_cache_follows_changes_made_while_a_key_is_looked_up(via, change, keep_old):
    bus, log = EventBus(), []
    bus.add_listener(EVENT.BAR, recorder(log, "old"))
    bus.publish_event(Event(EVENT.BAR))
    held = bus._listeners[EVENT.BAR] if keep_old else None
    junk = [[] for _ in range(100)]  # freed blocks for a stale pointer to land on
    del junk

    def meddle():
        if change == "pop":
            bus._listeners.pop(EVENT.BAR, None)
        else:
            bus._listeners[EVENT.BAR] = [recorder(log, "new")]

    if via == "publish_event":
        bus.publish_event(Event(Meddler(meddle)))
    else:
        bus.add_listener(Meddler(meddle), recorder(log, "meddler"))
    bus.publish_event(Event(EVENT.BAR))
    assert log == ["old"] + ([] if change == "pop" else ["new"])
    del held


@pytest.mark.parametrize("text, member", [
    ("post_bar", EVENT.POST_BAR),
    ("Bar", EVENT.BAR),
    ("BAR", EVENT.BAR),
    ("open_auction", EVENT.OPEN_AUCTION),
    ("auction", None),
    ("strategy_hold_canceled", None),
    ("strategy_hold_cancelled", EVENT.STRATEGY_HOLD_CANCELLED),
    ("", None),
])
def test_parse_event(text, member):
    assert parse_event(text) is member


def test_parse_event_needs_text():
    with pytest.raises(AttributeError):
        parse_event(5)
