import hashlib
import sys

import jsonpickle
import pytest
from fixtures.entries import ENTRIES, assert_unpacks_as_python, items_as

from kestrix.const import PERSIST_MODE
from kestrix.events import EVENT, Event, EventBus
from kestrix.utils import statekeep
from kestrix.utils.filevault import DiskPersistProvider
from kestrix.utils.statekeep import CoreObjectsPersistProxy, PersistHelper

SAVE_EVENTS = [EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
               EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT]


class Provider(object):
    """Keeps states in a dict and records every store; keys in `failing` raise."""

    def __init__(self, saved=None):
        self.saved = dict(saved or {})
        self.stores = []
        self.failing = set()

    def store(self, key, value):
        self.stores.append((key, value))
        if key in self.failing:
            raise IOError("disk full")
        self.saved[key] = value

    def load(self, key):
        return self.saved.get(key)


class Obj(object):
    def __init__(self, state=None):
        self.state = state
        self.restored = []

    def get_state(self):
        if isinstance(self.state, BaseException):
            raise self.state
        return self.state

    def set_state(self, state):
        self.restored.append(state)


class Log(object):
    def __init__(self):
        self.records = []

    def debug(self, *args):
        self.records.append(("debug",) + args)

    def warn(self, *args):
        self.records.append(("warn",) + args)

    def exception(self, *args):
        self.records.append(("exception",) + args + (sys.exc_info()[1],))


@pytest.fixture
def log(monkeypatch):
    log = Log()
    monkeypatch.setattr(statekeep, "system_log", log)
    return log


def helper(provider, mode=PERSIST_MODE.ON_NORMAL_EXIT, bus=None, **objects):
    h = PersistHelper(provider, bus if bus is not None else EventBus(), mode)
    for key, obj in objects.items():
        h.register(key, obj)
    return h


def test_persist_with_nothing_registered():
    p = Provider()
    assert helper(p).persist() is None
    assert p.stores == []


@pytest.mark.parametrize("empty", [None, b""])
def test_empty_state_is_never_stored(empty):
    p = Provider({"a": b"old"})
    h = helper(p, a=Obj(empty), b=Obj(b"B"))
    h.persist()
    h.persist()
    assert p.stores == [("b", b"B")]
    assert p.saved["a"] == b"old"
    assert h._last_state == {"b": hashlib.md5(b"B").hexdigest()}


def test_only_changed_states_are_stored_in_registration_order():
    p = Provider()
    a, b = Obj(b"A"), Obj(b"1")
    h = helper(p, b=b, a=a)
    h.persist()
    h.persist()
    assert p.stores == [("b", b"1"), ("a", b"A")]
    a.state = b"B"
    h.persist()
    a.state = b"A"  # back to A: compared with the last store only
    h.persist()
    assert p.stores == [("b", b"1"), ("a", b"A"), ("a", b"B"), ("a", b"A")]
    assert list(h._objects) == ["b", "a"]
    assert h._last_state["a"] == hashlib.md5(b"A").hexdigest()


def test_failing_store_is_reported_and_retried(log):
    p = Provider()
    p.failing.add("a")
    h = helper(p, a=Obj(b"A"), b=Obj(b"B"))
    for _ in range(2):
        h.persist()
    assert p.stores == [("a", b"A"), ("b", b"B"), ("a", b"A")]
    reports = [r for r in log.records if r[0] == "exception"]
    assert [r[1] for r in reports] == ["PersistHelper.persist fail"] * 2
    assert all(isinstance(r[2], OSError) and r[2].__traceback__ is not None for r in reports)
    assert "a" not in h._last_state
    p.failing.clear()
    h.persist()
    assert p.stores[-1] == ("a", b"A") and "a" in h._last_state
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("bad", [Obj("text state"), Obj({"a": 1}), Obj(ValueError("boom"))],
                         ids=["text", "mapping", "get_state raises"])
def test_bad_object_does_not_stop_the_others(log, bad):
    p = Provider()
    h = helper(p, bad=bad, good=Obj(b"G"))
    h.persist()
    h.persist()
    assert p.stores == [("good", b"G")]
    assert [r[1] for r in log.records] == ["PersistHelper.persist fail"] * 2


def test_interrupt_passes_out_of_persist(log):
    p = Provider()
    h = helper(p, a=Obj(KeyboardInterrupt()), b=Obj(b"B"))
    with pytest.raises(KeyboardInterrupt):
        h.persist()
    assert p.stores == [] and log.records == []


@pytest.mark.parametrize("event", SAVE_EVENTS + [EVENT.BAR, EVENT.BEFORE_TRADING],
                         ids=lambda e: e.name)
@pytest.mark.parametrize("mode", list(PERSIST_MODE), ids=lambda m: m.name)
def test_saves_on_framing_events_in_real_time_mode_only(event, mode):
    p, bus = Provider(), EventBus()
    helper(p, mode, bus, a=Obj(b"A"))
    bus.publish_event(Event(event))
    saved = mode == PERSIST_MODE.REAL_TIME and event in SAVE_EVENTS
    assert p.stores == ([("a", b"A")] if saved else [])


def test_real_time_subscribes_once_per_event_and_lets_later_listeners_run():
    bus = EventBus()
    h = helper(Provider(), PERSIST_MODE.REAL_TIME, bus)
    assert {t: len(ls) for t, ls in bus._listeners.items()} == {e: 1 for e in SAVE_EVENTS}
    assert list(bus._listeners) == SAVE_EVENTS
    assert all(ls[0] == h.persist for ls in bus._listeners.values())
    seen = []
    bus.add_listener(EVENT.POST_BAR, seen.append)
    bus.publish_event(Event(EVENT.POST_BAR))
    assert len(seen) == 1


@pytest.mark.parametrize("key", ["k", "\ud800"])
def test_duplicated_key_keeps_first_registration(key):
    # a key no codec can encode still gets the registry's own message
    p = Provider()
    first = Obj(b"first")
    h = helper(p, **{key: first})
    with pytest.raises(RuntimeError) as e:
        h.register(key, Obj(b"second"))
    assert e.value.args == ("duplicated persist key found: " + key,)
    h.persist()
    assert p.stores == [(key, b"first")]


def test_restore_hands_back_non_empty_states_only(log):
    p = Provider({"a": b"A", "b": b""})
    a, b, c = Obj(b"A"), Obj(), Obj()
    h = helper(p, a=a, b=b, c=c)
    assert h.restore() is None
    assert (a.restored, b.restored, c.restored) == ([b"A"], [], [])
    assert log.records == [("debug", "restore {} with state = {}", "a", b"A"),
                           ("debug", "restore {} with state = {}", "b", b""),
                           ("debug", "restore {} with state = {}", "c", None)]
    assert h._last_state == {}
    h.persist()  # restore seeds no digest: the unchanged state is stored again
    assert p.stores == [("a", b"A")]


def test_restore_stops_at_a_failing_object():
    p = Provider({"a": b"A", "b": b"B", "c": b"C"})

    class Broken(Obj):
        def set_state(self, state):
            raise ValueError("corrupt")

    a, c = Obj(), Obj()
    h = helper(p, a=a, b=Broken(), c=c)
    with pytest.raises(ValueError, match="corrupt"):
        h.restore()
    assert a.restored == [b"A"] and c.restored == []


class Scheduler(Obj):
    pass


def test_core_proxy_state_is_jsonpickle_text():
    proxy = CoreObjectsPersistProxy(Scheduler([{"rule": "daily", "at": 930}]))
    state = proxy.get_state()
    assert isinstance(state, bytes)
    assert state == jsonpickle.dumps({"scheduler": [{"rule": "daily", "at": 930}]}).encode()
    assert proxy._objects == {"scheduler": proxy._objects["scheduler"]}


def test_core_proxy_without_scheduler_state(log):
    scheduler = Scheduler(None)
    proxy = CoreObjectsPersistProxy(scheduler)
    assert proxy.get_state() == b"{}"
    proxy.set_state(b"{}")
    assert scheduler.restored == [] and log.records == []


def test_core_proxy_ignores_unknown_entries(log):
    scheduler = Scheduler()
    proxy = CoreObjectsPersistProxy(scheduler)
    proxy.set_state(b'{"gone": 1, "scheduler": {"n": 2}}')
    assert scheduler.restored == [{"n": 2}]
    assert log.records == [("warn", "core object state for gone ignored")]


def test_core_proxy_key_error_inside_scheduler_is_reported(log):
    class Picky(Scheduler):
        def set_state(self, state):
            raise KeyError("job")

    CoreObjectsPersistProxy(Picky()).set_state(b'{"scheduler": {}}')
    assert log.records == [("warn", "core object state for scheduler ignored")]


@pytest.mark.parametrize("state, error", [(b"\xff", UnicodeDecodeError), (b"[1, 2]", AttributeError)])
def test_core_proxy_unreadable_state_passes_out(state, error):
    with pytest.raises(error):
        CoreObjectsPersistProxy(Scheduler()).set_state(state)


@pytest.mark.parametrize("operation", ["persist", "restore", "proxy get_state",
                                       "proxy set_state"])
@pytest.mark.parametrize("kind", ENTRIES)
def test_registry_entries_unpack_as_in_python(log, monkeypatch, operation, kind):
    # a host's registry (or the decoded proxy state) may be any mapping: each
    # entry unpacks as `key, obj = entry`
    obj = Obj(b"A")
    if operation in ("persist", "restore"):
        provider = Provider({"a": b"A"})
        h = helper(provider)
        h._objects = items_as(kind, {"a": obj})
        if operation == "persist":
            outcome, expected = lambda: h.persist() or provider.stores, [("a", b"A")]
        else:
            outcome, expected = lambda: h.restore() or obj.restored, [b"A"]
    else:
        proxy = CoreObjectsPersistProxy(obj)
        if operation == "proxy get_state":
            proxy._objects = items_as(kind, proxy._objects)
            outcome, expected = proxy.get_state, CoreObjectsPersistProxy(obj).get_state()
        else:
            decoder = type("Decoder", (), {"loads": staticmethod(
                lambda text: items_as(kind, jsonpickle.loads(text)))})
            monkeypatch.setattr(statekeep, "jsonpickle", decoder)
            outcome = lambda: proxy.set_state(b'{"scheduler": 7}') or obj.restored
            expected = [7]
    assert_unpacks_as_python(kind, outcome, expected)
    assert [r for r in log.records if r[0] != "debug"] == []


class Counter(object):
    """A persistable with a state of its own format."""

    def __init__(self):
        self.values = {}

    def get_state(self):
        return jsonpickle.dumps(self.values).encode() if self.values else None

    def set_state(self, state):
        self.values = jsonpickle.loads(state.decode())


def test_saved_run_restores_into_fresh_objects(tmp_path):
    def build(bus):
        objs = {"context": Counter(), "universe": Counter(), "idle": Counter(),
                "core": CoreObjectsPersistProxy(Scheduler())}
        h = PersistHelper(DiskPersistProvider(str(tmp_path / "persist")), bus,
                          PERSIST_MODE.REAL_TIME)
        for key, obj in objs.items():
            h.register(key, obj)
        return h, objs

    bus = EventBus()
    h, objs = build(bus)
    objs["context"].values = {"cash": 1000.5, "days": [20240102, 20240103]}
    objs["universe"].values = {"ids": ["000001.XSHE", "600000.XSHG"]}
    objs["core"]._objects["scheduler"].state = {"next": "09:31"}
    bus.publish_event(Event(EVENT.POST_AFTER_TRADING))
    assert sorted(p.name for p in (tmp_path / "persist").iterdir()) == ["context", "core",
                                                                       "universe"]

    h2, fresh = build(EventBus())
    h2.restore()
    assert fresh["context"].values == objs["context"].values
    assert fresh["universe"].values == objs["universe"].values
    assert fresh["idle"].values == {}
    assert fresh["core"]._objects["scheduler"].restored == [{"next": "09:31"}]
    assert fresh["context"].get_state() == objs["context"].get_state()
