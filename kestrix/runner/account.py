"""The stock account and position of a daily run: cash, whole shares, average
cost and a market value at the last price. No fees and no T+1 rule."""
from kestrix.const import SIDE
from kestrix.environment import Environment
from kestrix.events import EVENT
from kestrix.model.holdroot import BasePosition, Positions
from kestrix.model.instrument import Instrument
from kestrix.model.ledgerroot import BaseAccount
from kestrix.model.order import Order
from kestrix.utils.exception import patch_user_exc
from kestrix.utils.i18n import gettext as _

STOCK = "STOCK"


class StockPosition(BasePosition):
    def __init__(self, order_book_id):
        BasePosition.__init__(self, order_book_id)
        self._quantity = 0
        self._avg_price = 0.0

    @property
    def type(self):
        return STOCK

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def market_value(self):
        # a closed position is worth nothing even while its price is unknown (NaN)
        return self._quantity * self.last_price if self._quantity else 0.0

    @property
    def transaction_cost(self):
        return 0.0

    def set_price(self, price):
        """Takes a known price (the bar's close) as the last price; NaN is ignored."""
        if price == price:
            self._last_price = price

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if trade.side == SIDE.BUY:
            held = self._quantity + quantity
            self._avg_price = (self._avg_price * self._quantity
                               + trade.last_price * quantity) / held
            self._quantity = held
        else:
            self._quantity -= quantity
            if not self._quantity:
                self._avg_price = 0.0
        self.set_price(trade.last_price)

    def apply_settlement(self):
        pass  # no T+1 rule and no fees: a stock position has nothing to settle

    def get_state(self):
        return {"order_book_id": self._order_book_id, "quantity": self._quantity,
                "avg_price": self._avg_price, "last_price": self._last_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]
        self._last_price = state["last_price"]

    def __repr__(self):
        return "StockPosition({}, quantity={}, avg_price={}, last_price={})".format(
            self._order_book_id, self._quantity, self._avg_price, self._last_price)


class StockAccount(BaseAccount):
    """Places orders with the environment's broker and applies the fills it
    publishes. Positions are valued at the day's close before the strategy's
    bar callback runs."""

    def __init__(self, total_cash, positions=None, register_event=True):
        self._barless = []  # held stocks without a bar at the current step
        BaseAccount.__init__(self, total_cash,
                             Positions(StockPosition) if positions is None else positions,
                             register_event=register_event)

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.add_listener(EVENT.PRE_BAR, self._on_pre_bar)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    @property
    def type(self):
        return STOCK

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    def order(self, order_book_id, quantity, style, target=False):
        env = Environment.get_instance()
        if isinstance(order_book_id, Instrument):
            order_book_id = order_book_id.order_book_id
        else:
            # a symbol trades under its instrument's code, so the position has one key;
            # an unknown code is left for the broker to reject
            instrument = env.get_instrument(order_book_id)
            if instrument is not None:
                order_book_id = instrument.order_book_id
        try:
            whole = int(quantity) == quantity
        except (ValueError, OverflowError):  # NaN, infinity
            whole = False
        if not whole:
            raise patch_user_exc(ValueError(_(
                "order quantity must be a whole number of shares, not {}").format(quantity)))
        quantity = int(quantity)
        if target:
            quantity -= self._positions[order_book_id].quantity
        if quantity == 0:
            return None
        side = SIDE.BUY if quantity > 0 else SIDE.SELL
        order = Order.__from_create__(order_book_id, abs(quantity), side, style, None)
        env.broker.submit_order(order)
        return order

    def _on_pre_bar(self, event):
        barless = self._barless = []
        if self._positions:
            bar_dict = event.bar_dict
            for order_book_id, position in self._positions.items():
                price = bar_dict[order_book_id].close
                if price == price:
                    position._last_price = price
                else:
                    barless.append(order_book_id)

    def _on_trade(self, event):
        if event.account is self:
            self._apply_trade(event.trade)

    def _apply_trade(self, trade):
        amount = trade.last_price * trade.last_quantity
        self._total_cash += -amount if trade.side == SIDE.BUY else amount
        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)

    def _on_settlement(self, event):
        positions = self._positions
        for order_book_id in [k for k, p in positions.items() if not p.quantity]:
            del positions[order_book_id]
        # only a stock without a bar today can have been de-listed; it leaves
        # the account as cash at its last price
        for order_book_id in self._barless:
            if order_book_id in positions and positions[order_book_id].is_de_listed():
                self._total_cash += positions.pop(order_book_id).market_value
        self._barless = []

    def fast_forward(self, orders, trades=()):
        for trade in trades:
            self._apply_trade(trade)

    def get_state(self):
        return {"total_cash": self._total_cash,
                "positions": {k: p.get_state() for k, p in self._positions.items()}}

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self._positions.get_or_create(order_book_id).set_state(position_state)
