"""The daily broker with the stock account: fills at the close, rejections,
day-end cancellation, and the cash and positions the fills leave."""
import datetime
import math
from decimal import Decimal
from types import SimpleNamespace

import pytest

from kestrix.const import EXC_TYPE, ORDER_STATUS, ORDER_TYPE, SIDE
from kestrix.events import EVENT, Event
from kestrix.model.order import LimitOrder, MarketOrder
from kestrix.model.portfolio import Portfolio
from kestrix.runner.account import StockAccount
from kestrix.runner.broker import DailyBroker
from kestrix.utils.exception import get_exc_type

DAY = datetime.datetime(2020, 3, 2, 15, 0)
A, B, INDEX = "000001.XSHE", "600000.XSHG", "000300.XSHG"
# what the environment knows: two stocks, a symbol of the first, and an index
INSTRUMENTS = {A: A, B: B, "PAB": A, INDEX: INDEX}


def bar(close, suspended=False):
    return SimpleNamespace(close=close, isnan=close != close, suspended=suspended)


@pytest.fixture
def run(env):
    """A stock account with 10,000 in cash behind the broker; `run.day(bars)`
    publishes one day's bar (code -> bar) and its end of trading."""
    env.calendar_dt = env.trading_dt = DAY
    env.get_account_type = lambda order_book_id: "STOCK"
    env.get_instrument = lambda code: SimpleNamespace(
        order_book_id=INSTRUMENTS[code], de_listed_date=None,
        type="INDX" if code == INDEX else "CS") if code in INSTRUMENTS else None
    env.broker = DailyBroker(env)
    account = StockAccount(10000)
    env.portfolio = Portfolio(DAY.date(), 1.0, 10000.0, {"STOCK": account})
    seen = []
    for kind in (EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT, EVENT.TRADE,
                 EVENT.ORDER_CANCELLATION_PASS):
        env.event_bus.add_listener(kind, lambda e, kind=kind: seen.append((kind, e.order)))

    def day(bars, after=True):
        bar_dict = {code: bar(price) if isinstance(price, float) else price
                    for code, price in bars.items()}
        for kind in (EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR):
            env.event_bus.publish_event(Event(kind, bar_dict=bar_dict))
        if after:
            env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))
            env.event_bus.publish_event(Event(EVENT.SETTLEMENT))

    return SimpleNamespace(env=env, account=account, broker=env.broker, seen=seen, day=day)


def test_market_orders_fill_at_the_close_and_move_cash_and_shares(run):
    buy = run.account.order(A, 300, MarketOrder())
    assert buy.status == ORDER_STATUS.ACTIVE and run.broker.get_open_orders() == [buy]
    run.day({A: 10.0})
    assert (buy.status, buy.filled_quantity, buy.avg_price) == (ORDER_STATUS.FILLED, 300, 10.0)
    position = run.account.positions[A]
    assert (position.quantity, position.avg_price) == (300, 10.0)
    assert run.account.cash == 7000.0
    run.account.order(A, 100, MarketOrder())
    run.day({A: 12.0})
    assert (position.quantity, position.avg_price) == (400, 10.5)
    assert run.account.total_value == 5800.0 + 400 * 12.0
    assert run.env.portfolio.total_value == run.account.total_value
    sell = run.account.order(A, -400, MarketOrder())
    assert sell.side == SIDE.SELL and sell.quantity == 400
    run.day({A: 11.0})
    assert run.account.cash == 5800.0 + 4400.0
    assert A not in run.account.positions  # the closed position left at settlement
    assert [kind for kind, _ in run.seen].count(EVENT.TRADE) == 3


@pytest.mark.parametrize("style, close, fills", [
    (LimitOrder(10.0), 10.0, True),    # the close reaches the limit
    (LimitOrder(10.0), 9.5, True),
    (LimitOrder(10.0), 10.01, False),
])
def test_limit_buy_fills_only_when_the_close_reaches_the_limit(run, style, close, fills):
    order = run.account.order(A, 100, style)
    run.day({A: close})
    if fills:
        assert order.status == ORDER_STATUS.FILLED and order.avg_price == close
        assert run.account.cash == 10000 - 100 * close
    else:
        # open through the bar, cancelled when trading ends
        assert order.status == ORDER_STATUS.CANCELLED and run.account.cash == 10000
        assert run.broker.get_open_orders() == []


def test_limit_sell_waits_for_the_close_to_reach_it(run):
    run.account.order(A, 100, MarketOrder())
    run.day({A: 10.0})
    sell = run.account.order(A, -100, LimitOrder(11.0))
    run.day({A: 10.5}, after=False)
    assert sell.is_active() and run.broker.get_open_orders(A) == [sell]
    assert run.broker.get_open_orders(B) == []
    run.broker.cancel_order(sell)
    assert sell.status == ORDER_STATUS.CANCELLED and run.broker.get_open_orders() == []
    run.broker.cancel_order(sell)  # no longer open: nothing happens
    assert run.account.positions[A].quantity == 100


@pytest.mark.parametrize("quantity, bars, reason", [
    (100, {A: bar(float("nan"))}, "has no bar"),
    (100, {A: bar(10.0, suspended=True)}, "is suspended"),
    (1001, {A: 10.0}, "cost more than the cash"),
    (-100, {A: 10.0}, "selling 100 shares"),
])
def test_rejections_leave_the_account_untouched(run, quantity, bars, reason):
    order = run.account.order(A, quantity, MarketOrder())
    run.day(bars)
    assert order.status == ORDER_STATUS.REJECTED and reason in order.message
    assert (EVENT.ORDER_CREATION_REJECT, order) in run.seen
    assert run.account.cash == 10000 and len(run.account.positions) == 0


def test_an_order_by_symbol_trades_the_instruments_code(run):
    order = run.account.order("PAB", 100, MarketOrder())
    run.day({A: 10.0})
    assert order.order_book_id == A and order.status == ORDER_STATUS.FILLED
    assert list(run.account.positions) == [A] and run.account.positions[A].quantity == 100


def test_an_order_of_an_unknown_instrument_is_rejected_at_once(run):
    order = run.account.order("999999.XSHE", 100, MarketOrder())
    assert order.status == ORDER_STATUS.REJECTED and "999999.XSHE" in order.message
    assert (EVENT.ORDER_CREATION_REJECT, order) in run.seen
    assert run.broker.get_open_orders() == [] and run.broker.orders == [order]
    run.day({A: 10.0})  # the bar holds no such code, and nothing asks for it
    assert run.account.cash == 10000


@pytest.mark.parametrize("code, price, reason", [
    (A, float("nan"), "the limit price nan of 000001.XSHE is not a positive finite price"),
    (A, float("inf"), "the limit price inf of"),
    (A, 0.0, "the limit price 0.0 of"),
    (A, -10.0, "the limit price -10.0 of"),
    (INDEX, None, "000300.XSHG is an index, which is not traded"),
])
def test_orders_no_bar_could_fill_are_rejected_at_once(run, code, price, reason):
    order = run.account.order(code, 100, MarketOrder() if price is None else LimitOrder(price))
    assert order.status == ORDER_STATUS.REJECTED and reason in order.message
    if price is not None:  # the order keeps its type and price
        assert order.type == ORDER_TYPE.LIMIT and str(order.price) == str(price)
    run.day({A: 10.0, INDEX: 3000.0})  # a close that would meet any limit of a buy
    assert run.account.cash == 10000 and len(run.account.positions) == 0
    assert run.broker.get_open_orders() == []


@pytest.mark.parametrize("price", ["10", None, Decimal("sNaN")])
def test_a_limit_price_that_is_no_number_is_rejected_at_once(run, price):
    # set on the style after it was made, it is not converted; it failed the
    # run with the comparison's TypeError (a signalling NaN: InvalidOperation)
    style = LimitOrder(10.0)
    style.limit_price = price
    order = run.account.order(A, 100, style)
    assert order.status == ORDER_STATUS.REJECTED
    assert "the limit price {!r} of 000001.XSHE is not a positive".format(price) in order.message
    run.day({A: 10.0})
    assert run.account.cash == 10000 and run.broker.get_open_orders() == []


@pytest.mark.parametrize("quantity", [10.5, float("nan"), float("inf"), -float("inf")])
def test_a_quantity_that_is_no_whole_number_is_the_users_error(run, quantity):
    with pytest.raises(ValueError, match="whole number") as e:
        run.account.order(A, quantity, MarketOrder())
    assert get_exc_type(e.value) == EXC_TYPE.USER_EXC
    assert run.broker.orders == []


def test_orders_in_one_day_see_each_others_fills(run):
    first = run.account.order(A, 600, MarketOrder())
    second = run.account.order(B, 600, MarketOrder())  # only 4,000 left after the first
    run.day({A: 10.0, B: 10.0})
    assert first.status == ORDER_STATUS.FILLED and second.status == ORDER_STATUS.REJECTED


def test_target_orders_and_quantities(run):
    assert run.account.order(A, 0, MarketOrder()) is None
    run.account.order(A, 200, MarketOrder())
    run.day({A: 10.0})
    order = run.account.order(A, 50, MarketOrder(), True)
    assert (order.side, order.quantity) == (SIDE.SELL, 150)
    assert run.account.order(A, 200, MarketOrder(), target=True) is None


def test_state_round_trip(run):
    run.account.order(A, 300, MarketOrder())
    run.day({A: 10.0})
    state = run.account.get_state()
    other = StockAccount(0, register_event=False)
    other.set_state(state)
    assert other.cash == run.account.cash and other.positions[A].quantity == 300
    assert other.total_value == run.account.total_value


def test_a_held_stock_is_valued_at_each_close_and_paid_out_when_de_listed(run):
    run.account.order(A, 100, MarketOrder())
    run.day({A: 10.0})
    run.day({A: 12.0})
    assert run.account.market_value == 1200.0
    run.day({A: float("nan")})  # no bar: the last close stays
    assert run.account.market_value == 1200.0
    run.env.get_instrument = lambda order_book_id: SimpleNamespace(
        order_book_id=order_book_id, de_listed_date=DAY)
    run.day({A: 12.5})  # de-listed yet still with a bar: held
    assert run.account.positions[A].quantity == 100
    run.day({A: float("nan")})
    assert A not in run.account.positions and run.account.cash == 9000.0 + 1250.0
    assert not math.isnan(run.env.portfolio.total_value)
