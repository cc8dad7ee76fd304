"""Orders and trades made and filled, and the portfolio's figures and merged
positions over 2 accounts x 300 positions, against the same classes written
in plain Python (the host's position and account subclasses are the same
Python code on both sides)."""
import datetime
import itertools

from _harness import compare, report

from kestrix.const import ORDER_STATUS, ORDER_TYPE, SIDE
from kestrix.environment import Environment
from kestrix.model.holdroot import BasePosition, Positions
from kestrix.model.ledgerroot import BaseAccount
from kestrix.model.order import LimitOrder, Order
from kestrix.model.portfolio import Portfolio
from kestrix.model.trade import Trade

N_POSITIONS = 300


# --------------------------------------------------------------------------
# Plain-Python equivalents


class PyLimitOrder(object):
    def __init__(self, limit_price):
        self.limit_price = float(limit_price)

    def get_limit_price(self):
        return self.limit_price


class PyOrder(object):
    def __init__(self):
        self._order_id = None
        self._secondary_order_id = None
        self._calendar_dt = None
        self._trading_dt = None
        self._quantity = None
        self._order_book_id = None
        self._side = None
        self._position_effect = None
        self._message = None
        self._filled_quantity = None
        self._status = None
        self._frozen_price = None
        self._type = None
        self._avg_price = None
        self._transaction_cost = None

    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = itertools.count(1)
            return next(cls._order_id_gen)

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, PyLimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    @property
    def quantity(self):
        return self._quantity

    @property
    def filled_quantity(self):
        return self._filled_quantity

    def fill(self, trade):
        quantity = trade.last_quantity
        price = trade.last_price
        cost = trade.commission + trade.tax
        new_quantity = self._filled_quantity + quantity
        if not new_quantity <= self._quantity:
            raise AssertionError
        avg_price = self._avg_price
        if new_quantity:
            avg_price = (avg_price * self._filled_quantity + price * quantity) / new_quantity
        self._avg_price = avg_price
        self._transaction_cost = self._transaction_cost + cost
        self._filled_quantity = new_quantity
        if self._quantity - self._filled_quantity == 0:
            self._status = ORDER_STATUS.FILLED


class PyTrade(object):
    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = itertools.count(1)
            return next(cls._trade_id_gen)

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
                        commission=0., tax=0., trade_id=None, close_today_amount=0,
                        frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax


class PyPositions(dict):
    def __init__(self, position_cls):
        super(PyPositions, self).__init__()
        self._position_cls = position_cls
        self._cached_positions = {}

    def __missing__(self, key):
        if key not in self._cached_positions:
            self._cached_positions[key] = self._position_cls(key)
        return self._cached_positions[key]

    def get_or_create(self, key):
        if key not in self:
            self[key] = self._position_cls(key)
        return self[key]


class PyBasePosition(object):
    NaN = float("NaN")

    def __init__(self, order_book_id):
        self._env = Environment.get_instance()
        self._order_book_id = order_book_id
        self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = self.NaN

    @property
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().get_last_price(self._order_book_id)

    def update_last_price(self):
        price = Environment.get_instance().get_last_price(self._order_book_id)
        if price == price:
            self._last_price = price


class PyBaseAccount(object):
    def __init__(self, total_cash, positions):
        self._positions = positions
        self._frozen_cash = 0
        self._total_cash = total_cash
        self._transaction_cost = 0

    @property
    def positions(self):
        return self._positions

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def market_value(self):
        return sum(p.market_value for p in self._positions.values())


class PyMixedPositions(dict):
    def __init__(self, accounts):
        super(PyMixedPositions, self).__init__()
        self._accounts = accounts

    def __missing__(self, key):
        account_type = Environment.get_instance().get_account_type(key)
        for a_type in self._accounts:
            if a_type == account_type:
                return self._accounts[a_type].positions[key]
        return None

    def keys(self):
        keys = []
        for account in self._accounts.values():
            keys += list(account.positions.keys())
        return sorted(keys)

    def __iter__(self):
        keys = self.keys()
        for key in keys:
            yield key

    def __len__(self):
        return sum(len(account.positions) for account in self._accounts.values())

    def __contains__(self, item):
        return item in self.keys()

    def items(self):
        from kestrix.utils import merge_dicts
        items = merge_dicts(*[account.positions.items() for account in self._accounts.values()])
        for k in sorted(items.keys()):
            yield k, items[k]


class PyPortfolio(object):
    def __init__(self, start_date, static_unit_net_value, units, accounts):
        self._start_date = start_date
        self._static_unit_net_value = static_unit_net_value
        self._units = units
        self._accounts = accounts
        self._mixed_positions = None

    @property
    def total_value(self):
        return sum(account.total_value for account in self._accounts.values())

    @property
    def unit_net_value(self):
        return self.total_value / self._units

    @property
    def positions(self):
        if self._mixed_positions is None:
            self._mixed_positions = PyMixedPositions(self._accounts)
        return self._mixed_positions


# --------------------------------------------------------------------------
# The host's position and account classes, the same code over either base.


def host_classes(position_base, account_base):
    class HostPosition(position_base):
        def __init__(self, order_book_id):
            super(HostPosition, self).__init__(order_book_id)
            self._quantity = 100

        @property
        def market_value(self):
            return self._quantity * self.last_price

    class HostAccount(account_base):
        def order(self, order_book_id, quantity, style, target=False):
            return None

        @property
        def total_value(self):
            return self.cash + self.market_value

    return HostPosition, HostAccount


def build(portfolio_cls, positions_cls, position_base, account_base, **account_kwargs):
    position_cls, account_cls = host_classes(position_base, account_base)
    accounts = {}
    for kind, suffix in (("STOCK", ".XSHE"), ("FUTURE", ".CCFX")):
        positions = positions_cls(position_cls)
        for i in range(N_POSITIONS):
            # The host stores each position's latest price once per bar.
            positions.get_or_create("%06d%s" % (i, suffix)).update_last_price()
        accounts[kind] = account_cls(1000000, positions, **account_kwargs)
    args = (datetime.date(2020, 1, 1), 1.0, 2000000.0, accounts)
    return portfolio_cls(*args, register_event=False) if portfolio_cls is Portfolio \
        else portfolio_cls(*args)


def loop_of(fn):
    def loop(n):
        for _ in range(n):
            fn()
    return loop


def main():
    env = Environment()
    env.calendar_dt = env.trading_dt = datetime.datetime(2020, 1, 2, 9, 31)
    env.get_instrument = lambda order_book_id: None
    env.get_last_price = lambda order_book_id: 10.0
    env.get_account_type = lambda order_book_id: (
        "FUTURE" if order_book_id.endswith(".CCFX") else "STOCK")

    style, py_style = LimitOrder(10), PyLimitOrder(10)
    trade = Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE", commission=5.0)
    py_trade = PyTrade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE",
                                       commission=5.0)

    def ours_create():
        Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None)

    def theirs_create():
        PyOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, py_style, None)

    def ours_fill():
        Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None).fill(trade)

    def theirs_fill():
        PyOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, py_style, None).fill(py_trade)

    def ours_round():
        order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None)
        order.fill(Trade.__from_create__(order.order_id, 10.0, 100, SIDE.BUY, None,
                                         "000001.XSHE", commission=5.0))

    def theirs_round():
        order = PyOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, py_style, None)
        order.fill(PyTrade.__from_create__(order._order_id, 10.0, 100, SIDE.BUY, None,
                                           "000001.XSHE", commission=5.0))

    def ours_trade():
        Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE", commission=5.0)

    def theirs_trade():
        PyTrade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE", commission=5.0)

    order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, style, None)
    py_order = PyOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, py_style, None)

    def ours_reads():
        order.quantity
        order.filled_quantity
        trade.last_price
        trade.last_quantity

    def theirs_reads():
        py_order.quantity
        py_order.filled_quantity
        py_trade.last_price
        py_trade.last_quantity

    number = 100000
    report("Orders and trades, ns per call", [
        compare("Order() (every field None)", loop_of(Order), loop_of(PyOrder), number,
                loop=True),
        compare("Trade.__from_create__", loop_of(ours_trade), loop_of(theirs_trade), number,
                loop=True),
        compare("4 property reads", loop_of(ours_reads), loop_of(theirs_reads), number,
                loop=True),
        compare("Order.__from_create__", loop_of(ours_create), loop_of(theirs_create),
                number, loop=True),
        compare("__from_create__ + fill", loop_of(ours_fill), loop_of(theirs_fill), number,
                loop=True),
        compare("order + Trade + fill", loop_of(ours_round), loop_of(theirs_round), number,
                loop=True),
    ])

    ours = build(Portfolio, Positions, BasePosition, BaseAccount, register_event=False)
    theirs = build(PyPortfolio, PyPositions, PyBasePosition, PyBaseAccount)
    assert ours.total_value == theirs.total_value
    assert ours.positions.keys() == theirs.positions.keys()
    probe = "000150.XSHE"
    cases = [
        ("total_value", lambda p: p.total_value),
        ("unit_net_value", lambda p: p.unit_net_value),
        ("positions.keys()", lambda p: p.positions.keys()),
        ("for id in positions", lambda p: [k for k in p.positions]),
        ("positions.items()", lambda p: [v for _, v in p.positions.items()]),
        ("len(positions)", lambda p: len(p.positions)),
        ("id in positions", lambda p: probe in p.positions),
        ("positions[id]", lambda p: p.positions[probe]),
    ]
    rows = []
    for label, read in cases:
        rows.append(compare(label, loop_of(lambda: read(ours)), loop_of(lambda: read(theirs)),
                            300, loop=True))
    report("Portfolio over 2 accounts x %d positions, ns per read" % N_POSITIONS, rows)


if __name__ == "__main__":
    main()
