import datetime
import math

import jsonpickle
import pytest
from fixtures.entries import ENTRIES, assert_unpacks_as_python, items_as
from fixtures.records import make_account_class, make_position_class

import kestrix.utils
from kestrix.events import EVENT, Event
from kestrix.model.holdroot import Positions
from kestrix.model.portfolio import MixedPositions, Portfolio
from kestrix.utils.repr import property_repr

START = datetime.date(2020, 1, 1)


@pytest.fixture
def world(env):
    """An environment whose futures codes start with "IF" and whose prices are 10."""
    env.get_instrument = lambda order_book_id: None
    env.get_last_price = lambda order_book_id: 10.0
    env.get_account_type = lambda order_book_id: (
        "FUTURE" if order_book_id.startswith("IF") else "STOCK")
    env.trading_dt = datetime.datetime(2020, 1, 1, 15, 0)
    return env


@pytest.fixture
def Account(world):
    return make_account_class()


@pytest.fixture
def Position(world):
    return make_position_class()


@pytest.fixture
def book(Account, Position):
    """A stock account holding two stocks and a futures account holding one contract."""
    def account(kind, cash, **held):
        positions = Positions(Position)
        for order_book_id, quantity in held.items():
            positions.get_or_create(order_book_id).quantity = quantity
        return Account(kind, cash, positions)

    return {"STOCK": account("STOCK", 1000, B600000=2, A000001=1),
            "FUTURE": account("FUTURE", 500, IF2001=3)}


def portfolio(accounts, static=1.0, units=1500.0, register_event=False):
    return Portfolio(START, static, units, accounts, register_event)


def holdings(account):
    return account.positions


def test_figures_sum_over_the_accounts(book):
    p = portfolio(book)
    assert (p.total_value, p.cash, p.market_value, p.frozen_cash, p.transaction_cost) == (
        1560.0, 1500, 60.0, 0, 0)
    assert p.portfolio_value == p.total_value
    assert p.unit_net_value == pytest.approx(1560 / 1500)
    assert p.daily_pnl == pytest.approx(60.0) and p.daily_returns == pytest.approx(0.04)
    assert p.total_returns == pytest.approx(0.04) and p.pnl == pytest.approx(60.0)
    assert p.starting_cash == p.units == 1500.0
    assert p.accounts is book and p.stock_account is book["STOCK"]
    assert p.future_account is book["FUTURE"] and p.start_date == START


def test_dividend_receivable_counts_missing_as_zero(book):
    book["STOCK"].dividend_receivable = 12
    assert portfolio(book).dividend_receivable == 12

    class Broken(type(book["FUTURE"])):
        @property
        def dividend_receivable(self):
            raise RuntimeError("ledger down")

    book["FUTURE"].__class__ = Broken
    with pytest.raises(RuntimeError):
        portfolio(book).dividend_receivable


def test_empty_portfolio(world, monkeypatch):
    p = portfolio({})
    for name in ("total_value", "cash", "dividend_receivable", "transaction_cost",
                 "market_value", "frozen_cash"):
        assert getattr(p, name) == 0 and type(getattr(p, name)) is int, name
    assert p.unit_net_value == 0.0 and type(p.unit_net_value) is float
    assert p.stock_account is None and p.future_account is None
    calls = []
    monkeypatch.setattr(kestrix.utils, "merge_dicts", lambda *args: calls.append(args) or {})
    view = p.positions
    assert (view.keys(), len(view), list(view), repr(view)) == ([], 0, [], "[]")
    assert list(view.items()) == [] and calls == [()]


def test_only_a_futures_account(book):
    p = portfolio({"FUTURE": book["FUTURE"]})
    assert p.stock_account is None
    with pytest.raises(KeyError, match="STOCK"):
        p.order("000001.XSHE", 100, None)
    assert p.order("IF2001", 1, "style") == "order of FUTURE"
    assert book["FUTURE"].orders == [("IF2001", 1, "style", False)]


def test_order_passes_its_arguments_unchanged(book):
    p = portfolio(book)
    assert p.order(order_book_id="000001.XSHE", quantity=0.5, style=None, target=True) == \
        "order of STOCK"
    assert book["STOCK"].orders == [("000001.XSHE", 0.5, None, True)]


@pytest.mark.parametrize("static", [0, 0.0])
def test_zero_day_base(book, static):
    p = portfolio(book, static=static)
    assert p.daily_returns == 0 and type(p.daily_returns) is int
    assert p.daily_pnl == p.total_value


def test_zero_units_divide_by_zero(book):
    p = portfolio(book, units=0)
    for name in ("unit_net_value", "total_returns", "pnl", "daily_returns", "annualized_returns"):
        with pytest.raises(ZeroDivisionError):
            getattr(p, name)


def test_day_start_listener_goes_first(world, book):
    seen = []
    world.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING,
                                 lambda event: seen.append(p.static_unit_net_value))
    p = portfolio(book, static=1.0, register_event=True)
    world.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert seen == [pytest.approx(1.04)] and p.daily_returns == 0


def test_listener_registration(world, book):
    p = portfolio(book, static=1.0)
    world.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert p.static_unit_net_value == 1.0
    p.register_event()
    p.register_event()
    assert p._pre_before_trading(None) is None
    world.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert p.static_unit_net_value == pytest.approx(1.04)


@pytest.mark.parametrize("start, today, exponent", [
    (START, datetime.datetime(2020, 1, 1, 9, 0), 365.0),
    (START, datetime.datetime(2020, 12, 31, 15, 0), 365 / 366),
    (datetime.datetime(2020, 1, 1, 9, 30), datetime.datetime(2020, 1, 1, 15, 0), 365.0),
])
def test_annualized_returns(book, world, start, today, exponent):
    world.trading_dt = today
    p = Portfolio(start, 1.0, 1500.0, book, False)
    assert p.annualized_returns == pytest.approx(p.unit_net_value ** exponent - 1)


def test_annualized_returns_edges(book, world):
    world.trading_dt = datetime.datetime(2019, 12, 31)
    with pytest.raises(ZeroDivisionError):
        portfolio(book).annualized_returns
    world.trading_dt = datetime.datetime(2020, 1, 3)  # exponent 365 / 3
    # A negative unit net value has no real annualised figure.
    assert math.isnan(portfolio(book, units=-1500.0).annualized_returns)


def test_state_round_trip(book, Account, Position):
    p = Portfolio(START, 1.02, 1500.0, book, False)
    state = p.get_state()
    assert isinstance(state, bytes)
    decoded = jsonpickle.decode(state.decode("utf-8"))
    assert list(decoded) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert list(decoded["accounts"]) == ["STOCK", "FUTURE"]
    other = {kind: Account(kind, 0, Positions(Position)) for kind in ("STOCK", "FUTURE")}
    restored = Portfolio(datetime.date(2021, 5, 5), 9.0, 1.0, other, False)
    restored.set_state(state)
    assert (restored.start_date, restored.static_unit_net_value, restored.units) == (
        START, 1.02, 1500.0)
    for kind in ("STOCK", "FUTURE"):
        assert other[kind].restored == book[kind].get_state()
    assert type(restored.start_date) is datetime.date


def test_state_without_accounts_restores_the_figures(book):
    p = portfolio(book)
    p.set_state(portfolio({}, static=2.0, units=3.0).get_state())
    assert (p.static_unit_net_value, p.units) == (2.0, 3.0)
    assert not any(hasattr(account, "restored") for account in book.values())


@pytest.mark.parametrize("change", ["drop units", "drop accounts", "unknown account"])
def test_bad_state_raises_and_changes_nothing(book, change):
    saved = jsonpickle.decode(portfolio(book, static=7.0, units=9.0).get_state().decode())
    if change == "drop units":
        del saved["units"]
    elif change == "drop accounts":
        del saved["accounts"]
    else:
        saved["accounts"]["OPTION"] = {}
    p = portfolio(book, static=1.0, units=1500.0)
    with pytest.raises(KeyError, match={"drop units": "units", "drop accounts": "accounts",
                                        "unknown account": "OPTION"}[change]):
        p.set_state(jsonpickle.encode(saved).encode("utf-8"))
    assert (p.static_unit_net_value, p.units) == (1.0, 1500.0)
    assert not any(hasattr(account, "restored") for account in book.values())


@pytest.mark.parametrize("operation", ["subscript", "get_state", "set_state"])
@pytest.mark.parametrize("kind", ENTRIES)
def test_account_entries_unpack_as_in_python(book, monkeypatch, operation, kind):
    # the host's accounts mapping, and the one its saved state decodes to, may
    # be any mapping: each entry of items() unpacks as `name, account = entry`
    state = portfolio(book).get_state()
    if operation == "subscript":
        outcome = lambda: portfolio(items_as(kind, book)).positions["A000001"]
        expected = book["STOCK"].positions["A000001"]
    elif operation == "get_state":
        outcome, expected = lambda: portfolio(items_as(kind, book)).get_state(), state
    else:
        decode = jsonpickle.decode
        monkeypatch.setattr(jsonpickle, "decode", lambda text: dict(
            decode(text), accounts=items_as(kind, decode(text)["accounts"])))

        def outcome():
            portfolio(book).set_state(state)
            return {name: account.restored for name, account in book.items()}

        expected = {name: account.get_state() for name, account in book.items()}
    assert_unpacks_as_python(kind, outcome, expected)


def test_text_form(book):
    p = portfolio(book)
    assert Portfolio.__repr__ is property_repr
    text = repr(p)
    assert text.startswith("Portfolio({'accounts': {'STOCK': Account(")
    assert "'positions': ['A000001', 'B600000', 'IF2001']" in text


class TestMergedView:
    def test_is_kept_and_live(self, book, Account, Position):
        p = portfolio(book)
        view = p.positions
        assert isinstance(view, MixedPositions) and isinstance(view, dict)
        assert p.positions is view and view._accounts is book
        book["OPTION"] = Account("OPTION", 0, Positions(Position))
        book["OPTION"].positions.get_or_create("10002000")
        assert view.keys() == ["10002000", "A000001", "B600000", "IF2001"]

    def test_listing_operations(self, book):
        view = portfolio(book).positions
        ids = ["A000001", "B600000", "IF2001"]
        assert view.keys() == ids and list(view) == ids and len(view) == 3
        assert repr(view) == repr(ids) and "IF2001" in view and "C" not in view
        assert [name for name, _ in view.items()] == ids
        assert view["IF2001"] is book["FUTURE"].positions["IF2001"]
        assert [] not in view  # unhashable: simply not held

    def test_absent_ids(self, book):
        view = portfolio(book).positions
        fresh = view["000002.XSHE"]
        assert fresh is book["STOCK"].positions["000002.XSHE"] and fresh is view["000002.XSHE"]
        assert "000002.XSHE" not in view and "000002.XSHE" not in view.keys()
        assert portfolio({"STOCK": book["STOCK"]}).positions["IF2001"] is None

    def test_same_id_in_two_accounts(self, book, monkeypatch):
        twin = book["FUTURE"].positions.get_or_create("A000001")
        view = portfolio(book).positions
        assert view.keys() == ["A000001", "A000001", "B600000", "IF2001"]
        assert list(view) == view.keys() and len(view) == 4
        assert repr(view) == repr(view.keys())
        merged = list(view.items())
        assert [name for name, _ in merged] == ["A000001", "B600000", "IF2001"]
        assert dict(merged)["A000001"] is twin  # the host's merge: the later account wins

    def test_items_hand_each_container_to_the_merge(self, book, monkeypatch):
        calls = []
        real = kestrix.utils.merge_dicts
        monkeypatch.setattr(kestrix.utils, "merge_dicts",
                            lambda *args: calls.append([list(a) for a in args]) or real(*args))
        list(portfolio(book).positions.items())
        assert calls == [[list(book["STOCK"].positions.items()),
                          list(book["FUTURE"].positions.items())]]

    def test_listings_read_the_accounts_when_walked(self, book):
        view = portfolio(book).positions
        keys, items = iter(view), view.items()
        book["STOCK"].positions.get_or_create("C300750")
        assert "C300750" in list(keys) and "C300750" in dict(items)

    def test_get_values_copy_and_equality(self, book):
        view = portfolio(book).positions
        stock = book["STOCK"].positions
        assert view.get("A000001") is stock["A000001"]
        assert view.get("000002.XSHE") is None and view.get("000002.XSHE", 0) == 0
        assert view.values() == [stock["A000001"], stock["B600000"],
                                 book["FUTURE"].positions["IF2001"]]
        copied = view.copy()
        assert type(copied) is dict and list(copied) == view.keys()
        assert view == copied and not view != copied
        assert view == portfolio(book).positions and view != {} and view != {"A000001": 1}
        assert (view == 3) is False
