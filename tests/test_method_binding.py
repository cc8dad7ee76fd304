"""Methods of the system's classes bind as Python functions do: read through
their class, a method binds again on another class, so subclasses alias them
and callers wrap them in place (`saved = C.m; C.m = wrap(saved)`)."""
import copy
import datetime as dt
import functools
import importlib
import inspect
import pathlib
import pickle
import pkgutil
import sys
import types

import numpy as np
import pytest
from fixtures.bundle import make_bundle
from fixtures.records import clock  # noqa: F401

import kestrix
from kestrix.const import SIDE, CustomEnum
from kestrix.data.converter import Converter, StockBarConverter
from kestrix.data.feedcore import BaseDataSource
from kestrix.data.ohlcbank import DayBarStore
from kestrix.data.symlookup import InstrumentMixin
from kestrix.model.holdroot import Positions
from kestrix.model.instrument import Instrument, SectorCodeItem
from kestrix.model.order import LimitOrder, Order
from kestrix.utils.chartbank import PlotStore
from kestrix.utils.filevault import DiskPersistProvider
from kestrix.utils.legacyshim import clear_all_cached_functions
from kestrix.utils.risk import Risk

ROOT = pathlib.Path(__file__).resolve().parents[1]
STOCK = "000001.XSHE"  # its ex-cum factor changes on 2016-06-17
END, ORIGIN = dt.date(2016, 12, 30), dt.date(2016, 6, 1)


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_bundle(str(tmp_path_factory.mktemp("bundle") / "b"), n_stocks=2, years=2)


@pytest.fixture
def fresh_memo():
    clear_all_cached_functions()
    yield
    clear_all_cached_functions()


def stock_of(source):
    return next(i for i in source.get_all_instruments() if i.order_book_id == STOCK)


def is_function_type(value):
    return type(value).__module__ == "kestrix" and type(value).__name__ == "function"


# ---- no instance-method wrapper left ---------------------------------------------------------

def package_modules():
    listed = {line.split("\t")[0]
              for line in (ROOT / "kestrix" / "native-modules.txt").read_text().splitlines()
              if line.strip()}
    walked = {m.name for m in pkgutil.walk_packages(kestrix.__path__, "kestrix.")
              if not m.name.endswith("__main__")}
    assert listed <= walked and len(walked) > len(listed)  # system modules and stand-ins
    return sorted(walked)


def classes_of(module):
    found, todo = [], [v for v in vars(module).values() if isinstance(v, type)]
    while todo:
        cls = todo.pop()
        if cls.__module__ == module.__name__ and cls not in found:
            found.append(cls)
            todo.extend(v for v in vars(cls).values() if isinstance(v, type))
    return found


def test_no_class_keeps_an_instance_method_wrapper():
    left, named = [], []
    for name in package_modules():
        for cls in classes_of(importlib.import_module(name)):
            for key, value in vars(cls).items():
                if type(value).__name__ == "instancemethod":
                    left.append("%s.%s.%s" % (cls.__module__, cls.__qualname__, key))
                elif (is_function_type(value) and value.__name__ == key
                      and not value.__isabstractmethod__):
                    named.append((value.__qualname__, value.__module__,
                                  "%s.%s" % (cls.__qualname__, key), cls.__module__))
    assert left == []
    assert len(named) > 150  # the walk reached the system's classes
    assert [n for n in named if n[:2] != n[2:]] == []


# ---- the data source: aliased, wrapped in place ----------------------------------------------

def test_aliased_factor_lookup_adjusts_a_window(bundle, fresh_memo):
    class Sub(BaseDataSource):
        get_ex_cum_factor = BaseDataSource.get_ex_cum_factor

    plain, sub = BaseDataSource(bundle.path), Sub(bundle.path)
    s = stock_of(plain)
    want = plain.history_bars(s, 300, "1d", "close", END, adjust_orig=ORIGIN)
    assert want.tolist() != plain.history_bars(s, 300, "1d", "close", END,
                                               adjust_type="none").tolist()
    assert sub.history_bars(s, 300, "1d", "close", END, adjust_orig=ORIGIN).tolist() == \
        want.tolist()
    assert sub.get_ex_cum_factor(STOCK).tolist() == plain.get_ex_cum_factor(STOCK).tolist()


def test_factor_lookup_wrapped_in_place(bundle, fresh_memo, monkeypatch):
    source = BaseDataSource(bundle.path)
    s = stock_of(source)
    want = source.history_bars(s, 300, "1d", "close", END, adjust_orig=ORIGIN).tolist()
    saved, calls = BaseDataSource.get_ex_cum_factor, []

    @functools.wraps(saved)
    def wrapped(self, order_book_id):
        calls.append(order_book_id)
        return saved(self, order_book_id)

    monkeypatch.setattr(BaseDataSource, "get_ex_cum_factor", wrapped)
    assert source.history_bars(s, 300, "1d", "close", END, adjust_orig=ORIGIN).tolist() == want
    assert calls == [STOCK]


class CountingStore(object):
    """A factor store that counts its reads."""

    def __init__(self, store):
        self.store, self.calls = store, 0

    def get_factors(self, order_book_id):
        self.calls += 1
        return self.store.get_factors(order_book_id)


@pytest.mark.parametrize("alias", [False, True])
def test_own_factor_lookup_is_done_in_place(bundle, fresh_memo, alias):
    """While get_ex_cum_factor is the class's own (or that same function on a
    subclass), adjusted windows read the decoded factors kept for the
    instrument: the store is read once, not once a window."""
    cls = type("Sub", (BaseDataSource,), {"get_ex_cum_factor": BaseDataSource.get_ex_cum_factor}) \
        if alias else BaseDataSource
    source = cls(bundle.path)
    source._ex_cum_factor = store = CountingStore(source._ex_cum_factor)
    s = stock_of(source)
    for _ in range(3):
        source.history_bars(s, 300, "1d", "close", END, adjust_orig=ORIGIN)
    assert store.calls == 1


# ---- the fast paths of other own members still fire -----------------------------------------
# A member called from C++ is held by the call for its duration; one whose
# work is done in place is not: its reference count, read from inside the
# work, tells the two apart.

def test_own_instrument_lookup_is_done_in_place():
    a = Instrument({"order_book_id": "AAA", "symbol": "a", "type": "CS"})
    member, seen = InstrumentMixin.__dict__["_instrument"], []

    class Watched(dict):
        def __getitem__(self, key):
            seen.append(sys.getrefcount(member))
            return dict.__getitem__(self, key)

    class Alias(InstrumentMixin):
        _instrument = InstrumentMixin._instrument

    for cls in (InstrumentMixin, Alias):
        m = cls([a])
        m._instruments = Watched(m._instruments)
        base, seen[:] = sys.getrefcount(member), []
        assert m.instruments("AAA") is a and m.instruments(["AAA"]) == [a]
        assert seen == [base, base]
        seen[:] = []
        m._instrument("AAA")  # called: held while it runs
        assert seen[0] > base


def test_own_limit_price_is_read_in_place(clock):
    member, seen = LimitOrder.__dict__["get_limit_price"], []

    class Watched(LimitOrder):
        @property
        def limit_price(self):
            seen.append(sys.getrefcount(member))
            return 10.0

        @limit_price.setter
        def limit_price(self, value):
            pass

    style = Watched(10)
    base = sys.getrefcount(member)
    assert Order.__from_create__("A", 100, SIDE.BUY, style, None).frozen_price == 10.0
    assert seen == [base]
    seen[:] = []
    style.get_limit_price()  # called: held while it runs
    assert seen[0] > base


# ---- representative classes of each kind -----------------------------------------------------

class Colour(CustomEnum):
    """An Enum with members takes no subclass: its body aliases the member."""
    RED = 1
    alias = CustomEnum.__repr__


def returns():
    return np.array([0.01, -0.02, 0.005]), np.array([0.0, 0.01, 0.002])


# label: (class, maker of an instance of it or of a class derived from it, member, arguments)
CASES = {
    "type, builtin": (InstrumentMixin,
                      lambda c, ctx: c([Instrument({"order_book_id": "A", "symbol": "a",
                                                    "type": "CS"})]),
                      "all_instruments", (None,)),
    "type, pybind11 body": (Instrument, lambda c, ctx: c({"order_book_id": "A", "symbol": "a"}),
                            "__repr__", ()),
    "type, builtin without arguments": (PlotStore, lambda c, ctx: c(), "get_plots", ()),
    "dict subclass": (Positions, lambda c, ctx: c(str.upper), "get_or_create", ("ab",)),
    "ABCMeta": (DiskPersistProvider, lambda c, ctx: c(str(ctx.tmp_path / "vault")), "load",
                ("nothing",)),
    "Enum": (CustomEnum, lambda c, ctx: Colour.RED, "__repr__", ()),
    "py::class_ store": (DayBarStore,
                         lambda c, ctx: c(ctx.bundle.file("stocks.bcolz"), StockBarConverter),
                         "get_date_range", (STOCK,)),
    "py::class_ converter": (Converter, lambda c, ctx: c(StockBarConverter._rules), "field_type",
                             ("close", "f8")),
    "py::class_ risk": (Risk, lambda c, ctx: c(*returns(), 0.03, 3), "all", ()),
    "py::class_ code item": (SectorCodeItem, lambda c, ctx: c("cn", "en", "name"), "__str__",
                             ()),
}


@pytest.fixture(params=list(CASES))
def case(request, bundle, tmp_path):
    base, make, name, args = CASES[request.param]
    ctx = types.SimpleNamespace(bundle=bundle, tmp_path=tmp_path)
    return base, functools.partial(make, ctx=ctx), name, args


def test_method_read_through_its_class_binds_on_a_subclass(case):
    base, make, name, args = case
    member = vars(base)[name]
    assert is_function_type(member) and getattr(base, name) is member
    sub = Colour if base is CustomEnum else type("Sub", (base,), {"alias": getattr(base, name)})
    obj = make(sub)
    assert repr(obj.alias(*args)) == repr(getattr(obj, name)(*args))
    assert obj.alias.__func__ is member and obj.alias.__self__ is obj


def test_method_wrapped_in_place_and_restored(case, monkeypatch):
    base, make, name, args = case
    monkeypatch.setattr(base, name, vars(base)[name])  # the member itself back at teardown
    obj = make(base)
    want = repr(getattr(obj, name)(*args))
    saved, calls = getattr(base, name), []

    def wrapped(self, *a, **kw):
        calls.append(self)
        return saved(self, *a, **kw)

    setattr(base, name, wrapped)
    try:
        assert repr(getattr(obj, name)(*args)) == want and calls == [obj]
    finally:
        setattr(base, name, saved)
    assert repr(getattr(obj, name)(*args)) == want and calls == [obj]
    if name.startswith("__"):
        assert repr(getattr(type(obj), name)(obj)) == want


# ---- what a method tells about itself --------------------------------------------------------

@pytest.mark.parametrize("cls, name, doc, signature", [
    (BaseDataSource, "get_ex_cum_factor",
     "The instrument's ex-cum factor rows (read-only), or None.", "(self, order_book_id)"),
    (InstrumentMixin, "sector", "The codes of the stocks of a sector, in map order.",
     "(self, code)"),
    (PlotStore, "add_plot", None, "(self, dt, series_name, value)"),
    (Positions, "get_or_create", "The position held under key, made and inserted when absent.",
     None),
    (DayBarStore, "get_date_range",
     "get_date_range(self: kestrix.data.ohlcbank.DayBarStore, order_book_id: object) -> tuple\n\n"
     "The (first, last) stored dates of the instrument; KeyError when it has no rows.\n", None),
])
def test_method_metadata(cls, name, doc, signature):
    fn = getattr(cls, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (
        name, "%s.%s" % (cls.__qualname__, name), cls.__module__)
    if doc is not None:
        assert fn.__doc__ == doc
    else:
        assert fn.__doc__
    if signature is None:  # no signature is recorded for it, as for the builtin it forwards to
        with pytest.raises(ValueError):
            inspect.signature(fn)
    else:
        assert str(inspect.signature(fn)) == signature
        bound = str(inspect.signature(fn.__get__(object())))
        assert bound == "(" + signature[len("(self, "):]
    assert fn.__get__(None, cls) is fn


@pytest.mark.parametrize("cls, name, params", [
    (BaseDataSource, "get_ex_cum_factor", ["self", "order_book_id"]),
    (InstrumentMixin, "sector", ["self", "code"]),
    (PlotStore, "add_plot", ["self", "dt", "series_name", "value"]),
])
def test_method_arguments_read_without_following_wrappers(cls, name, params):
    fn = getattr(cls, name)
    assert inspect.getfullargspec(fn).args == params
    args = list(range(len(params)))
    assert inspect.getcallargs(fn, *args) == dict(zip(params, args))


@pytest.mark.parametrize("cls, name", [
    (BaseDataSource, "get_ex_cum_factor"), (Positions, "get_or_create"), (CustomEnum, "__repr__"),
    (DayBarStore, "get_bars"), (Risk, "all"),
])
def test_method_copied_and_pickled_as_itself(cls, name):
    """As a Python function: copies keep the method, pickle saves it by reference."""
    fn = getattr(cls, name)
    held = {"fn": fn}
    assert copy.copy(fn) is fn and copy.deepcopy(held)["fn"] is fn
    assert pickle.loads(pickle.dumps(held))["fn"] is fn


@pytest.mark.parametrize("cls, name", [
    (BaseDataSource, "get_bar"), (BaseDataSource, "history_bars"),
    (InstrumentMixin, "instruments"),
])
def test_binding_descriptors_keep_their_documentation(cls, name):
    member = vars(cls)[name]
    assert type(member).__name__ == "method_descriptor" and member.__objclass__ is cls
    assert member.__doc__ and member.__text_signature__.startswith("($self, ")
