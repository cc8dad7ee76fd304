import abc

import pytest
from fixtures.records import make_account_class, make_position_class, warned  # noqa: F401

from kestrix.interface import AbstractAccount
from kestrix.model.holdroot import Positions
from kestrix.model.ledgerroot import BaseAccount


@pytest.fixture
def Position(env):
    env.get_instrument = lambda order_book_id: None
    env.get_last_price = lambda order_book_id: 10.0
    return make_position_class()


@pytest.fixture
def Account(Position):
    return make_account_class()


def holding(Position, **quantities):
    positions = Positions(Position)
    for order_book_id, quantity in quantities.items():
        positions.get_or_create(order_book_id).quantity = quantity
    return positions


class Minimal(BaseAccount):
    def order(self, order_book_id, quantity, style, target=False):
        pass


def test_fields_after_construction(Position):
    positions = holding(Position)
    trades = {"t1"}
    account = Minimal(100, positions, trades, False)
    assert account.positions is positions and account._backward_trade_set is trades
    assert (account._total_cash, account.cash) == (100, 100)
    for value in (account.frozen_cash, account.transaction_cost):
        assert value == 0 and type(value) is int


def test_cash_is_total_less_frozen(Position):
    account = Minimal(100, holding(Position), register_event=False)
    account._frozen_cash = 25
    assert account.cash == 75
    account._total_cash = 100.5
    assert account.cash == 75.5


def test_market_value_sums_the_held_positions(Position):
    positions = holding(Position, A=3, B=2)
    positions["C"]  # read while absent: kept aside, not counted
    account = Minimal(0, positions, register_event=False)
    assert account.market_value == 50.0
    empty = Minimal(0, holding(Position), register_event=False)
    empty.positions["X"]
    assert empty.market_value == 0 and type(empty.market_value) is int


def test_market_value_walks_overridden_values(Position):
    class Filtered(Positions):
        def values(self):
            return [p for p in super().values() if p.quantity > 2]

    positions = Filtered(Position)
    for name, quantity in (("A", 3), ("B", 2)):
        positions.get_or_create(name).quantity = quantity
    assert Minimal(0, positions, register_event=False).market_value == 30.0


def test_market_value_passes_position_errors(env):
    from kestrix.model.holdroot import BasePosition

    env.get_instrument = lambda order_book_id: None
    positions = Positions(BasePosition)
    positions.get_or_create("A")
    with pytest.raises(NotImplementedError):
        Minimal(0, positions, register_event=False).market_value


def test_each_account_gets_its_own_trade_set(Account, Position):
    first = Account("STOCK", 1, holding(Position))
    second = Account("FUTURE", 1, holding(Position))
    first._backward_trade_set.add("trade-1")
    assert first._backward_trade_set == {"trade-1"} and second._backward_trade_set == set()
    given = set()
    assert Account("STOCK", 1, holding(Position), backward_trade_set=given)._backward_trade_set \
        is given


def test_register_event(Position):
    calls = []

    class Registering(Minimal):
        def register_event(self):
            calls.append(self._transaction_cost)  # every field is set by then

    Registering(1, holding(Position))
    assert calls == [0]
    Minimal(1, holding(Position), register_event=False)
    with pytest.raises(NotImplementedError) as info:
        Minimal(1, holding(Position))
    assert info.value.args == ()


def test_abstract_base(Position):
    assert type(BaseAccount) is type(AbstractAccount) and issubclass(BaseAccount, AbstractAccount)
    assert BaseAccount.__abstractmethods__ == frozenset({"order"})
    with pytest.raises(TypeError, match="order"):
        BaseAccount(1, holding(Position), register_event=False)
    assert BaseAccount.AGGRESSIVE_UPDATE_LAST_PRICE is False

    class Incomplete(Minimal):
        @abc.abstractmethod
        def settle(self):
            pass

    with pytest.raises(TypeError, match="settle"):
        Incomplete(1, holding(Position), register_event=False)


def test_members_left_to_the_host(Position):
    account = Minimal(1, holding(Position), register_event=False)
    for call in (account.register_event, lambda: account.fast_forward([]),
                 lambda: account.fast_forward([], []), lambda: account.type,
                 lambda: account.total_value, account.get_state,
                 lambda: account.set_state(None)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


@pytest.mark.parametrize("name", ["starting_cash", "daily_returns", "total_returns", "pnl"])
def test_deprecated_properties(Account, Position, warned, name):
    account = Account("STOCK", 1, holding(Position))
    assert getattr(account, name) == 0 and getattr(account, name) == 0
    assert warned == ["[abandon] account.%s is no longer used." % name] * 2


def test_portfolio_value_warns_then_reads_total_value(Account, Position, warned):
    account = Account("STOCK", 100, holding(Position, A=1))
    assert account.portfolio_value == account.total_value == 110.0
    assert warned == ["[abandon] account.portfolio_value is no longer used."]
    with pytest.raises(NotImplementedError):
        Minimal(1, holding(Position), register_event=False).portfolio_value
    assert len(warned) == 2


def test_text_form_skips_deprecated_names(Account, Position, warned):
    account = Account("STOCK", 100, holding(Position, B=1, A=2))
    assert repr(account) == (
        "Account({'type': 'STOCK', 'total_value': 130.0, 'positions': ['B', 'A'], "
        "'frozen_cash': 0, 'cash': 100, 'market_value': 30.0, 'transaction_cost': 0})")
    assert warned == []
