import abc

import pytest

from kestrix import interface
from kestrix.interface import (AbstractAccount, AbstractBroker, AbstractDataSource,
                               AbstractEventSource, AbstractFrontendValidator,
                               AbstractGetDataMethod, AbstractMod, AbstractPersistProvider,
                               AbstractPosition, AbstractPriceBoard, AbstractStrategyLoader,
                               Persistable)

ABSTRACT = {
    AbstractAccount: {"fast_forward", "order", "get_state", "set_state", "type", "positions",
                      "frozen_cash", "cash", "market_value", "transaction_cost"},
    AbstractPosition: {"get_state", "set_state", "order_book_id", "type", "market_value",
                       "transaction_cost"},
    AbstractStrategyLoader: {"load"},
    AbstractEventSource: {"events"},
    AbstractPriceBoard: {"get_last_price", "get_limit_up", "get_limit_down"},
    AbstractBroker: {"get_portfolio", "submit_order", "cancel_order", "get_open_orders"},
    AbstractMod: {"start_up"},
    AbstractPersistProvider: {"store", "load"},
    Persistable: {"get_state", "set_state"},
    AbstractFrontendValidator: {"can_submit_order", "can_cancel_order"},
    AbstractGetDataMethod: {"get_data"},
}


def test_module_names():
    public = [n for n in vars(interface) if not n.startswith("__")]
    assert public == ["abc", "with_metaclass", "AbstractAccount", "AbstractPosition",
                      "AbstractStrategyLoader", "AbstractEventSource", "AbstractPriceBoard",
                      "AbstractDataSource", "AbstractBroker", "AbstractMod",
                      "AbstractPersistProvider", "Persistable", "AbstractFrontendValidator",
                      "AbstractGetDataMethod"]


@pytest.mark.parametrize("cls", list(ABSTRACT), ids=lambda c: c.__name__)
def test_abc_shape(cls):
    assert type(cls) is abc.ABCMeta
    assert cls.__mro__ == (cls, object)
    assert cls.__module__ == "kestrix.interface"
    assert cls.__abstractmethods__ == frozenset(ABSTRACT[cls])
    with pytest.raises(TypeError, match="abstract"):
        cls()


@pytest.mark.parametrize("cls", list(ABSTRACT), ids=lambda c: c.__name__)
def test_leaving_one_member_out_names_it(cls):
    for missing in ABSTRACT[cls]:
        ns = {name: 0 for name in ABSTRACT[cls] if name != missing}  # plain attributes override
        sub = type("Sub", (cls,), ns)
        with pytest.raises(TypeError, match=missing):
            sub()
    type("Full", (cls,), {name: 0 for name in ABSTRACT[cls]})()


def test_abstract_property_kinds():
    for name in ("type", "positions", "frozen_cash", "cash", "market_value", "transaction_cost"):
        prop = vars(AbstractAccount)[name]
        assert isinstance(prop, property) and prop.fset is None
    assert not isinstance(vars(AbstractPosition)["order_book_id"], property)


class Account(AbstractAccount):
    def fast_forward(self, orders, trades):
        return super().fast_forward(orders, trades)

    def order(self, order_book_id, quantity, style, target=False):
        return super().order(order_book_id, quantity, style)

    def get_state(self):
        return super().get_state()

    def set_state(self, state):
        return super().set_state(state)

    type = "STOCK"
    positions = {}
    frozen_cash = cash = market_value = 0

    @property
    def transaction_cost(self):
        return AbstractAccount.transaction_cost.fget(self)


def test_bodies_raise_not_implemented_through_super():
    acc = Account()
    for call in (lambda: acc.order("000001.XSHE", 100, None),
                 lambda: acc.fast_forward([], []),
                 lambda: acc.get_state(),
                 lambda: acc.set_state(b""),
                 lambda: acc.transaction_cost):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


def test_keyword_arguments_and_defaults():
    acc = Account()
    with pytest.raises(NotImplementedError):
        AbstractAccount.order(acc, order_book_id="x", quantity=1, style=None, target=True)
    with pytest.raises(TypeError):
        AbstractAccount.order(acc, "x", 1)
    with pytest.raises(TypeError):
        AbstractAccount.order(acc, "x", 1, None, nope=1)
    with pytest.raises(NotImplementedError):
        AbstractStrategyLoader.load(object(), {})


class Position(AbstractPosition):
    get_state = set_state = type = market_value = transaction_cost = None

    @property
    def order_book_id(self):
        return "000001.XSHE"


def test_position_order_book_id_property():
    assert Position().order_book_id == "000001.XSHE"


def test_data_source_is_plain_and_instantiable():
    assert type(AbstractDataSource) is type and AbstractDataSource.__mro__[1:] == (object,)
    ds = AbstractDataSource()
    with pytest.raises(NotImplementedError):
        ds.get_all_instruments()
    with pytest.raises(NotImplementedError):
        ds.history_bars(None, 1, "1d", "close", None)
    with pytest.raises(TypeError):
        ds.history_bars(None, 1, "1d", "close")
    with pytest.raises(NotImplementedError):
        ds.get_yield_curve("2020-01-01", None)
    assert not isinstance(object(), AbstractDataSource)


def test_price_board_optional_members():
    board = type("Board", (AbstractPriceBoard,),
                 {"get_last_price": 0, "get_limit_up": 0, "get_limit_down": 0})()
    with pytest.raises(NotImplementedError):
        board.get_a1("000001.XSHE")
    with pytest.raises(NotImplementedError):
        board.get_b1(order_book_id="000001.XSHE")


def test_broker_portfolio_body_returns_none():
    class Broker(AbstractBroker):
        submit_order = cancel_order = get_open_orders = None

    with pytest.raises(TypeError, match="get_portfolio"):
        Broker()

    class Full(Broker):
        def get_portfolio(self):
            return super().get_portfolio()

    assert Full().get_portfolio() is None


def test_mod_tear_down_is_plain():
    mod = type("Mod", (AbstractMod,), {"start_up": lambda self, env, cfg: None})()
    with pytest.raises(NotImplementedError):
        mod.tear_down("EXIT_SUCCESS")


class Both:
    def get_state(self):
        return b""

    def set_state(self, state):
        pass


@pytest.mark.parametrize("ns, bases, expected", [
    ({"get_state": lambda s: b"", "set_state": lambda s, x: None}, (), True),
    ({"get_state": lambda s: b""}, (), False),
    ({"set_state": lambda s, x: None}, (), False),
    ({"get_state": None, "set_state": lambda s, x: None}, (), True),
    ({"set_state": lambda s, x: None}, (type("Base", (), {"get_state": 1}),), True),
])
def test_persistable_structural_test(ns, bases, expected):
    cls = type("C", bases or (object,), ns)
    assert issubclass(cls, Persistable) is expected
    assert isinstance(cls(), Persistable) is expected


def test_persistable_hook_answers_for_persistable_only():
    class Derived(Persistable):
        def get_state(self):
            return b""

        def set_state(self, state):
            pass

    assert Derived().get_state() == b""
    assert not issubclass(Both, Derived)
    assert issubclass(Both, Persistable)
    assert Persistable.__subclasshook__(int) is NotImplemented
    with pytest.raises(AttributeError):
        Persistable.__subclasshook__(5)


def test_persistable_bodies():
    class P(Persistable):
        def get_state(self):
            return super().get_state()

        def set_state(self, state):
            return super().set_state(state=state)

    with pytest.raises(NotImplementedError):
        P().get_state()
    with pytest.raises(NotImplementedError):
        P().set_state(b"x")
