"""The stock account and position of a daily run: cash, whole shares, average
cost and a market value at the last price. No fees and no T+1 rule."""
from bisect import bisect_left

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
NAN = float("nan")
# Members read once: an Enum member read from its class costs a lookup hook.
_BUY, _SELL = SIDE.BUY, SIDE.SELL


def bar_map_closes(order_book_ids, bar_dict):
    """The close of each stock's bar in the step's bar map (NaN without a bar)."""
    return [bar_dict[order_book_id].close for order_book_id in order_book_ids]


class DayCloses(object):
    """The close of each of the given stocks on the day of the step's bar map,
    as `bar_map_closes` gives it, read from the stock's whole day-bar array
    (the data source's memoised one) at a cursor that moves on with the days:
    pricing a held stock costs no bar lookup and no bar object a day."""

    def __init__(self, data_source, data_proxy):
        self._data_source = data_source
        self._data_proxy = data_proxy
        self._tracks = {}  # order_book_id -> [datetimes, closes, the row of the next day]

    def _track(self, order_book_id):
        instrument = self._data_proxy.instruments(order_book_id)
        bars = None if instrument is None else self._data_source._all_day_bars_of(instrument)
        if bars is None:
            return [(), (), 0]
        # views of the memoised array: no copy, and an item reads as a Python number
        return [memoryview(bars["datetime"]), memoryview(bars["close"]), 0]

    def __call__(self, order_book_ids, bar_dict):
        dt = bar_dict.dt
        key = (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
        tracks = self._tracks
        closes = []
        for order_book_id in order_book_ids:
            track = tracks.get(order_book_id)
            if track is None:
                track = tracks[order_book_id] = self._track(order_book_id)
            keys, values, i = track
            if i >= len(keys) or keys[i] != key:
                # not the row after the last day's: a gap, the first day asked, or a step back
                i = bisect_left(keys, key)
                if i >= len(keys) or keys[i] != key:
                    track[2] = i
                    closes.append(NAN)
                    continue
            closes.append(values[i])
            track[2] = i + 1
        return closes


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
        quantity = self._quantity
        if not quantity:
            return 0.0
        # the stored price is last_price's answer; none yet (NaN): ask last_price
        price = self._last_price
        return quantity * (price if price == price else self.last_price)

    @property
    def transaction_cost(self):
        return 0.0

    def set_price(self, price):
        """Takes a known price (the bar's close) as the last price; NaN is ignored."""
        if price == price:
            self._last_price = price

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if trade.side == _BUY:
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
    bar callback runs: `closes(order_book_ids, bar_dict)` gives those closes
    (NaN for a stock without a bar), by default from the bar map."""

    def __init__(self, total_cash, positions=None, register_event=True,
                 closes=bar_map_closes):
        self._closes = closes
        self._barless = []  # held stocks without a bar at the current step
        self._closed = []  # stocks whose position a trade of the day brought to 0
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
        side = _BUY if quantity > 0 else _SELL
        order = Order.__from_create__(order_book_id, abs(quantity), side, style, None)
        env.broker.submit_order(order)
        return order

    def _on_pre_bar(self, event):
        barless = self._barless = []
        positions = self._positions
        if positions:
            for (order_book_id, position), price in zip(
                    positions.items(), self._closes(positions, event.bar_dict)):
                if price == price:
                    position._last_price = price
                else:
                    barless.append(order_book_id)

    def _on_trade(self, event):
        if event.account is self:
            self._apply_trade(event.trade)

    def _apply_trade(self, trade):
        amount = trade.last_price * trade.last_quantity
        self._total_cash += -amount if trade.side == _BUY else amount
        position = self._positions.get_or_create(trade.order_book_id)
        position.apply_trade(trade)
        if not position.quantity:
            self._closed.append(trade.order_book_id)

    def _on_settlement(self, event):
        positions = self._positions
        if self._closed:
            for order_book_id in self._closed:
                # closed by a trade, unless a later one of the day opened it again
                position = positions.get(order_book_id)
                if position is not None and not position.quantity:
                    del positions[order_book_id]
            self._closed = []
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
