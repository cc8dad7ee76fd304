"""The broker of a daily run: orders are matched in full at the day's close."""
from kestrix.const import ORDER_TYPE, SIDE
from kestrix.events import EVENT, Event
from kestrix.interface import AbstractBroker
from kestrix.model.trade import Trade
from kestrix.utils.i18n import gettext as _

# Members read once: an Enum member read from its class costs a lookup hook.
_BUY, _LIMIT = SIDE.BUY, ORDER_TYPE.LIMIT
_PENDING_NEW, _CREATION_PASS = EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS
_CREATION_REJECT, _TRADE = EVENT.ORDER_CREATION_REJECT, EVENT.TRADE
_INF = float("inf")


class DailyBroker(AbstractBroker):
    """Open orders wait for the day's bar: after the bar callbacks ran, a market
    order fills at the close, a limit order when the close reaches its limit
    (at or below it for a buy, at or above it for a sell). An instrument without
    a bar or suspended that day rejects the order, and so do a buy beyond the
    account's cash and a sell beyond its shares. An order that no bar could
    fill is rejected when it is submitted: of an instrument the environment
    does not know, of an index, or at a limit price that is not a positive
    finite number (the order keeps its type and price). Orders still
    open when trading ends are cancelled (an order placed after trading waits
    for the next bar)."""

    def __init__(self, env):
        self._env = env
        self._open = []  # (account, order), in submission order
        self.orders = []  # every order submitted in the run
        env.event_bus.add_listener(EVENT.POST_BAR, self._match)
        env.event_bus.add_listener(EVENT.AFTER_TRADING, self._close_day)

    def get_portfolio(self):
        return self._env.portfolio

    def submit_order(self, order):
        env = self._env
        account = env.portfolio.accounts[env.get_account_type(order.order_book_id)]
        publish = env.event_bus.publish_event
        publish(Event(_PENDING_NEW, account=account, order=order))
        self.orders.append(order)
        reason = self._refusal(order, env.get_instrument(order.order_book_id))
        if reason is not None:
            self._reject(account, order, reason)
            return
        order.active()
        self._open.append((account, order))
        publish(Event(_CREATION_PASS, account=account, order=order))

    @staticmethod
    def _refusal(order, instrument):
        """Why no bar could ever fill the order (None when one could): refused
        now rather than at every bar."""
        if instrument is None:
            return _("Order Rejected: {} is not an instrument").format(order.order_book_id)
        if getattr(instrument, "type", None) == "INDX":
            return _("Order Rejected: {} is an index, which is not traded").format(
                order.order_book_id)
        if order.type == _LIMIT:
            price = order.price
            try:
                # NaN fails both comparisons, so it is refused with the rest
                fillable = 0.0 < price < _INF
            except (TypeError, ValueError, ArithmeticError):
                # no number (a style's limit price set to a text, a signalling NaN)
                fillable = False
            if not fillable:
                return _("Order Rejected: the limit price {!r} of {} is not a positive "
                         "finite price").format(price, order.order_book_id)
        return None

    def cancel_order(self, order):
        for k, (account, held) in enumerate(self._open):
            if held is order:
                break
        else:
            return  # filled, rejected or cancelled already: nothing to cancel
        del self._open[k]
        self._cancel(account, order, _("Order Cancelled: cancelled by the strategy"))

    def get_open_orders(self, order_book_id=None):
        return [o for _a, o in self._open
                if order_book_id is None or o.order_book_id == order_book_id]

    def _cancel(self, account, order, reason):
        publish = self._env.event_bus.publish_event
        publish(Event(EVENT.ORDER_PENDING_CANCEL, account=account, order=order))
        order.set_pending_cancel()
        order.mark_cancelled(reason)
        publish(Event(EVENT.ORDER_CANCELLATION_PASS, account=account, order=order))

    def _reject(self, account, order, reason):
        order.mark_rejected(reason)
        self._env.event_bus.publish_event(
            Event(_CREATION_REJECT, account=account, order=order))

    def _match(self, event):
        if not self._open:
            return
        bar_dict = event.bar_dict
        # orders placed while matching (by a trade listener) wait in the new list
        pending, self._open = self._open, []
        for account, order in pending:
            order_book_id = order.order_book_id
            bar = bar_dict[order_book_id]
            if bar.isnan:
                self._reject(account, order, _(
                    "Order Rejected: {} has no bar on {}").format(order_book_id, self._day()))
                continue
            if bar.suspended:
                self._reject(account, order, _(
                    "Order Rejected: {} is suspended on {}").format(order_book_id, self._day()))
                continue
            price = bar.close
            buy = order.side == _BUY
            if order.type == _LIMIT and (
                    price > order.price if buy else price < order.price):
                self._open.append((account, order))
                continue
            quantity = order.unfilled_quantity
            if buy and price * quantity > account.cash:
                self._reject(account, order, _(
                    "Order Rejected: {} shares of {} at {} cost more than the cash {}").format(
                    quantity, order_book_id, price, account.cash))
                continue
            if not buy and quantity > account.positions[order_book_id].quantity:
                self._reject(account, order, _(
                    "Order Rejected: selling {} shares of {} but holding {}").format(
                    quantity, order_book_id, account.positions[order_book_id].quantity))
                continue
            trade = Trade.__from_create__(order.order_id, price, quantity, order.side,
                                          order.position_effect, order_book_id,
                                          frozen_price=order.frozen_price)
            order.fill(trade)
            self._env.event_bus.publish_event(
                Event(_TRADE, account=account, trade=trade, order=order))

    def _close_day(self, event):
        if self._open:
            open_orders, self._open = self._open, []
            for account, order in open_orders:
                self._cancel(account, order, _(
                    "Order Cancelled: {} unfilled when trading ended on {}").format(
                    order.order_book_id, self._day()))

    def _day(self):
        return self._env.trading_dt.date()
