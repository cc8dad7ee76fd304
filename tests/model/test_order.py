import itertools
import pathlib
import subprocess
import sys
import types
import weakref

import numpy as np
import pytest
from fixtures.records import CALENDAR_DT, TRADING_DT, clock, counting_id_gen, warned  # noqa: F401

from kestrix.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from kestrix.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from kestrix.model.trade import Trade
from kestrix.utils.repr import properties, property_repr

ROOT = pathlib.Path(__file__).resolve().parents[2]
ATTRS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_order_book_id",
         "_quantity", "_side", "_position_effect", "_message", "_filled_quantity", "_status",
         "_frozen_price", "_type", "_transaction_cost", "_avg_price"]
LIVE = [ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE, ORDER_STATUS.PENDING_CANCEL]
FINAL = [ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.CANCELLED]


def make(quantity=100, style=None, side=SIDE.BUY, position_effect=None, cls=Order):
    return cls.__from_create__("000001.XSHE", quantity, side,
                               LimitOrder(10) if style is None else style, position_effect)


def snapshot(order):
    return [getattr(order, name) for name in ATTRS]


def real_trade(quantity, price, commission=0.0, tax=0.0):
    return Trade.__from_create__(1, price, quantity, SIDE.BUY, None, "000001.XSHE",
                                 commission=commission, tax=tax)


def duck_trade(quantity, price, commission=0.0, tax=0.0):
    return types.SimpleNamespace(last_quantity=quantity, last_price=price,
                                 commission=commission, tax=tax)


TRADES = pytest.mark.parametrize("trade", [real_trade, duck_trade], ids=["Trade", "duck"])


def test_limit_order_fields(clock):
    order = make()
    assert order.status is ORDER_STATUS.PENDING_NEW and order.type is ORDER_TYPE.LIMIT
    assert order.frozen_price == 10.0 and type(order.frozen_price) is float
    assert order.price == 10.0
    for value in (order.filled_quantity, order.avg_price, order.transaction_cost):
        assert value == 0 and type(value) is int
    assert order.unfilled_quantity == 100 and order.quantity == 100
    assert order.message == "" and order.secondary_order_id is None
    assert order.position_effect is None and order.side is SIDE.BUY
    assert order.order_book_id == "000001.XSHE"
    assert order.datetime == CALENDAR_DT and order.trading_datetime == TRADING_DT


class CustomStyle(OrderStyle):
    def __init__(self):  # a host style need not call the base constructor
        self.calls = 0

    def get_limit_price(self):
        self.calls += 1
        return 99.0


@pytest.mark.parametrize("style", [MarketOrder(), CustomStyle(), None],
                         ids=["market", "custom", "none"])
def test_other_styles_make_market_orders(clock, style):
    order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None)
    assert order.type is ORDER_TYPE.MARKET
    assert order.frozen_price == 0.0 and type(order.frozen_price) is float
    assert order.price == 0 and type(order.price) is int
    assert getattr(style, "calls", 0) == 0


def test_limit_price_comes_from_the_style(clock):
    class Tighter(LimitOrder):
        def get_limit_price(self):
            return self.limit_price - 1

    assert make(style=Tighter(10)).frozen_price == 9.0
    style = LimitOrder(10)
    style.get_limit_price = lambda: 7.5
    assert make(style=style).frozen_price == 7.5
    style = LimitOrder(10)
    style.limit_price = 12  # set afterwards: taken unconverted
    assert make(style=style).frozen_price == 12 and type(make(style=style).frozen_price) is int

    class Looked(LimitOrder):  # the method as the style's own attribute lookup gives it
        def __getattribute__(self, name):
            if name == "get_limit_price":
                return lambda: 3.25
            return LimitOrder.__getattribute__(self, name)

    assert make(style=Looked(10)).frozen_price == 3.25


def test_factory_arguments(clock):
    order = Order.__from_create__(order_book_id="IF2001", quantity=2, side=SIDE.SELL,
                                  style=MarketOrder(), position_effect=POSITION_EFFECT.OPEN)
    assert (order.order_book_id, order.quantity, order.side, order.position_effect) == (
        "IF2001", 2, SIDE.SELL, POSITION_EFFECT.OPEN)
    with pytest.raises(TypeError, match="position_effect"):
        Order.__from_create__("IF2001", 2, SIDE.SELL, MarketOrder())


class Meta(type):
    pass


@pytest.mark.parametrize("replace", ["classmethod", "staticmethod", "class", "metaclass class"])
def test_factory_reaches_the_environment_as_replaced_now(clock, monkeypatch, replace):
    import types

    import kestrix.environment as environment

    other = types.SimpleNamespace(calendar_dt="other calendar", trading_dt="other trading")
    make()  # the usual environment, seen through its usual get_instance
    if replace == "classmethod":
        monkeypatch.setattr(environment.Environment, "get_instance",
                            classmethod(lambda cls: other))
    elif replace == "staticmethod":
        monkeypatch.setattr(environment.Environment, "get_instance", staticmethod(lambda: other))
    else:
        base = Meta if replace == "metaclass class" else type
        monkeypatch.setattr(environment, "Environment",
                            base("Environment", (), {"get_instance": classmethod(
                                lambda cls: other)}))
    assert make().datetime == "other calendar"
    monkeypatch.undo()
    assert make().datetime == CALENDAR_DT


def test_factory_reaches_get_instance_replaced_after_use(clock, monkeypatch):
    """A class changed after use takes a new version tag at its next attribute lookup,
    whoever makes it: the environment's reach calls the replacement, not the function it
    remembered, and releases that."""
    import kestrix.environment as environment

    other = types.SimpleNamespace(calendar_dt="other calendar", trading_dt="other trading")
    assert [make().datetime for _ in range(2)] == [CALENDAR_DT] * 2
    replacement = classmethod(lambda cls: other)
    gone = weakref.ref(replacement.__func__)
    monkeypatch.setattr(environment.Environment, "get_instance", replacement)
    del replacement
    environment.Environment.get_instance  # any lookup: the class has its new tag
    assert [make().datetime for _ in range(2)] == ["other calendar"] * 2
    monkeypatch.undo()
    environment.Environment.get_instance
    assert make().datetime == CALENDAR_DT and gone() is None


def test_subclass_factory_makes_the_subclass(clock):
    class HostOrder(Order):
        @classmethod
        def order_id_gen(cls):
            return "H1"

    order = HostOrder.__from_create__("000001.XSHE", 1, SIDE.BUY, MarketOrder(), None)
    assert type(order) is HostOrder and order.order_id == "H1"
    assert isinstance(order, Order) and order.status is ORDER_STATUS.PENDING_NEW


class TestIds:
    @pytest.fixture(autouse=True)
    def fresh(self, monkeypatch, clock):
        monkeypatch.delattr(Order, "_order_id_gen", raising=False)
        self.calls = counting_id_gen(monkeypatch, start=500)

    def test_first_draw_makes_the_generator(self):
        assert not hasattr(Order, "_order_id_gen")
        assert [make().order_id, make().order_id] == [500, 501]
        assert len(self.calls) == 1 and "_order_id_gen" in vars(Order)

    @pytest.mark.parametrize("broken", [iter(()), 42], ids=["exhausted", "not-an-iterator"])
    def test_broken_generator_is_replaced(self, broken):
        Order._order_id_gen = broken
        assert Order.order_id_gen() == 500 and len(self.calls) == 1

    @pytest.mark.parametrize("draw", [make, Order.order_id_gen], ids=["factory", "order_id_gen"])
    def test_host_generator_that_is_no_iterator_raises(self, monkeypatch, draw):
        import kestrix.utils

        monkeypatch.setattr(kestrix.utils, "id_gen", lambda: range(1, 10 ** 9))
        with pytest.raises(TypeError, match="'range' object is not an iterator"):
            draw()
        # kept as the host gave it, then drawn from; the next draw replaces it
        assert isinstance(vars(Order)["_order_id_gen"], range)

    def test_replaced_draw_is_used(self, monkeypatch):
        monkeypatch.setattr(Order, "order_id_gen", classmethod(lambda cls: "R-" + cls.__name__))
        assert make().order_id == "R-Order" and not self.calls

    def test_error_outside_exception_family_passes(self):
        class Stop(BaseException):
            pass

        def gen():
            raise Stop
            yield

        Order._order_id_gen = gen()
        with pytest.raises(Stop):
            make()
        assert not self.calls

    def test_generator_belongs_to_the_class_drawn_on(self, monkeypatch):
        class First(Order):
            pass

        class Later(Order):
            pass

        First.__from_create__("A", 1, SIDE.BUY, None, None)
        assert "_order_id_gen" in vars(First) and not hasattr(Order, "_order_id_gen")
        make()
        # A class without its own generator draws from its base's.
        assert Later.__from_create__("A", 1, SIDE.BUY, None, None).order_id == 501
        assert "_order_id_gen" not in vars(Later) and len(self.calls) == 2


@TRADES
def test_fills_accumulate(clock, trade):
    order = make(quantity=200)
    order.fill(trade(100, 10.0, commission=5, tax=0))
    assert (order.filled_quantity, order.avg_price, order.transaction_cost) == (100, 10.0, 5)
    assert order.status is ORDER_STATUS.PENDING_NEW and order.unfilled_quantity == 100
    order.fill(trade(100, 11.0, commission=5, tax=1))
    assert (order.filled_quantity, order.avg_price, order.transaction_cost) == (200, 10.5, 11)
    assert order.status is ORDER_STATUS.FILLED


def test_fill_uses_true_division_and_keeps_numpy_kinds(clock):
    order = make(quantity=3)
    order.fill(duck_trade(np.int64(1), np.float64(1.0)))
    order.fill(duck_trade(np.int64(2), np.float64(2.0)))
    assert order.avg_price == pytest.approx(5 / 3) and isinstance(order.avg_price, np.float64)
    assert order.status is ORDER_STATUS.FILLED


@TRADES
def test_over_fill_is_refused_and_changes_nothing(clock, trade):
    order = make(quantity=100)
    before = snapshot(order)
    with pytest.raises(AssertionError):
        order.fill(trade(101, 10.0, commission=5))
    assert snapshot(order) == before


OPTIMISED = """
import types
from kestrix.const import SIDE
from kestrix.environment import Environment
from kestrix.model.order import Order
assert False  # gone under -O: the guard below must not depend on it
Environment()
order = Order.__from_create__("A", 1, SIDE.BUY, None, None)
try:
    order.fill(types.SimpleNamespace(last_quantity=2, last_price=1.0, commission=0, tax=0))
except AssertionError:
    print("refused", order.filled_quantity)
"""


def test_over_fill_guard_holds_under_optimisation():
    out = subprocess.run([sys.executable, "-O", "-c", OPTIMISED], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == "refused 0"


@TRADES
def test_zero_fill(clock, trade):
    untouched = make(quantity=100)
    untouched.fill(trade(0, 10.0, commission=1, tax=0.5))
    assert untouched.avg_price == 0 and type(untouched.avg_price) is int
    assert (untouched.filled_quantity, untouched.transaction_cost) == (0, 1.5)
    assert untouched.status is ORDER_STATUS.PENDING_NEW

    partly = make(quantity=100)
    partly.fill(trade(40, 10.0))
    partly.fill(trade(0, 99.0, commission=2))
    assert partly.avg_price == pytest.approx(10.0) and partly.transaction_cost == 2
    assert partly.status is ORDER_STATUS.PENDING_NEW


def test_fill_reads_the_whole_trade_before_changing_the_order(clock):
    class Failing:
        last_quantity = 10
        last_price = 10.0
        commission = 1

        @property
        def tax(self):
            raise RuntimeError("tax unknown")

    order = make(quantity=100)
    before = snapshot(order)
    with pytest.raises(RuntimeError, match="tax unknown"):
        order.fill(Failing())
    with pytest.raises(TypeError):
        order.fill(duck_trade(10, None))
    assert snapshot(order) == before


def test_over_fill_is_refused_before_the_rest_of_the_trade_is_read(clock):
    read = []

    class Counted:
        def __getattr__(self, name):
            read.append(name)
            if name == "last_quantity":
                return 101
            raise RuntimeError(name + " unknown")

    with pytest.raises(AssertionError):
        make(quantity=100).fill(Counted())
    assert read == ["last_quantity"]


def test_trade_subclass_is_read_through_its_properties(clock):
    class Rounded(Trade):
        @property
        def last_price(self):
            return 7.0

    order = make(quantity=100)
    order.fill(Rounded.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE"))
    assert order.avg_price == 7.0


def test_fill_ignores_the_status(clock):
    order = make(quantity=100)
    order.mark_cancelled("gone", user_warn=False)
    order.fill(duck_trade(100, 10.0))
    assert order.status is ORDER_STATUS.FILLED


OPERATIONS = {
    "active": (lambda o: o.active(), lambda before: ORDER_STATUS.ACTIVE),
    "set_pending_cancel": (lambda o: o.set_pending_cancel(),
                           lambda before: ORDER_STATUS.PENDING_CANCEL if before in LIVE else before),
    "mark_rejected": (lambda o: o.mark_rejected("no cash"),
                      lambda before: ORDER_STATUS.REJECTED if before in LIVE else before),
    "mark_cancelled": (lambda o: o.mark_cancelled("by user"),
                       lambda before: ORDER_STATUS.CANCELLED if before in LIVE else before),
}


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("status", LIVE + FINAL, ids=lambda s: s.name)
def test_transitions(clock, warned, operation, status):
    order = make()
    order._status = status
    run, expected = OPERATIONS[operation]
    run(order)
    assert order.status is expected(status)
    assert order.is_final() is (order.status in FINAL)
    assert order.is_active() is (order.status is ORDER_STATUS.ACTIVE)
    changed_with_text = operation in ("mark_rejected", "mark_cancelled") and status in LIVE
    reason = {"mark_rejected": "no cash", "mark_cancelled": "by user"}.get(operation)
    assert order.message == (reason if changed_with_text else "")
    assert warned == ([reason] if changed_with_text else [])


def test_cancel_without_warning(clock, warned):
    order = make()
    order.mark_cancelled("quiet", user_warn=False)
    assert order.status is ORDER_STATUS.CANCELLED and order.message == "quiet"
    assert warned == []


def test_state_mapping(clock):
    order = make(position_effect=None)
    order.fill(duck_trade(50, 10.0, commission=1))
    order.set_secondary_order_id(12345)
    state = order.get_state()
    assert list(state) == [name[1:] for name in ATTRS]
    assert (state["side"], state["status"], state["type"]) == ("BUY", "PENDING_NEW", "LIMIT")
    assert state["position_effect"] is None and state["calendar_dt"] == CALENDAR_DT
    assert state["secondary_order_id"] == "12345"
    restored = Order()
    restored.set_state(state)
    assert snapshot(restored) == snapshot(order)
    assert make(position_effect=POSITION_EFFECT.CLOSE).get_state()["position_effect"] == "CLOSE"


def test_restore_without_secondary_id_keeps_it(clock):
    order = make()
    state = order.get_state()
    del state["secondary_order_id"]
    target = make()
    target.set_secondary_order_id("EX-1")
    target.set_state(state)
    assert target.secondary_order_id == "EX-1" and target.order_id == order.order_id


@pytest.mark.parametrize("key, value", [("avg_price", None), ("order_id", None),
                                        ("status", "DONE"), ("side", "LONG"),
                                        ("type", "STOP"), ("position_effect", "HOLD")])
def test_bad_state_raises_and_changes_nothing(clock, key, value):
    state = make(quantity=7).get_state()
    if value is None:
        del state[key]
    else:
        state[key] = value
    target = make(quantity=100)
    before = snapshot(target)
    with pytest.raises(KeyError, match=value or key):
        target.set_state(state)
    assert snapshot(target) == before


def test_setters_store_as_documented(clock):
    order = make()
    order.set_frozen_price(12)
    assert order.frozen_price == 12 and type(order.frozen_price) is int
    order.set_secondary_order_id(77)
    assert order.secondary_order_id == "77"


def test_bare_order():
    order = Order()
    assert all(getattr(order, name) is None for name in ATTRS)
    assert order.is_final() is True and order.price is None
    with pytest.raises(AttributeError):
        order.get_state()


def test_text_form_and_plain_form(clock):
    order = make()
    assert Order.__repr__ is property_repr
    assert repr(order) == property_repr(order)
    assert order.__simple_object__() == properties(order)
    assert list(properties(order)) == [
        "order_id", "secondary_order_id", "trading_datetime", "datetime", "quantity",
        "unfilled_quantity", "order_book_id", "side", "position_effect", "message",
        "filled_quantity", "status", "price", "type", "avg_price", "transaction_cost",
        "frozen_price"]


def test_members_check_their_instance():
    with pytest.raises(TypeError):
        Order.fill(object(), None)
    with pytest.raises(TypeError):
        vars(Order)["status"].fget(object())


@pytest.mark.parametrize("given, held", [(10, 10.0), ("10.5", 10.5), (np.float32(2.5), 2.5)])
def test_limit_style_converts_its_price(given, held):
    style = LimitOrder(given)
    assert style.limit_price == held and type(style.limit_price) is float
    assert style.get_limit_price() == held


@pytest.mark.parametrize("bad, error", [("ten", ValueError), (None, TypeError)])
def test_limit_style_refuses_non_numbers(bad, error):
    with pytest.raises(error):
        LimitOrder(bad)


def test_style_text_forms_and_prices():
    assert repr(LimitOrder(10)) == repr(LimitOrder(99)) == repr(ORDER_TYPE.LIMIT)
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET)
    assert MarketOrder().get_limit_price() is None
    assert issubclass(MarketOrder, OrderStyle) and issubclass(LimitOrder, OrderStyle)
    with pytest.raises(NotImplementedError) as info:
        OrderStyle().get_limit_price()
    assert info.value.args == ()


def test_successive_ids(clock):
    first, second = make(), make()
    assert second.order_id == first.order_id + 1
    assert isinstance(Order._order_id_gen, itertools.count)


class Holder:
    pass


@pytest.mark.parametrize("cls, field", [(Order, "_order_id"), (Order, "_status"),
                                        (Trade, "_price"), (Trade, "_trade_id")])
def test_cycle_through_a_field_is_collected(cls, field):
    import gc
    import weakref

    record, holder = cls(), Holder()
    setattr(record, field, holder)
    holder.record = record
    gone = weakref.ref(holder)
    del record, holder
    gc.collect()
    assert gone() is None
