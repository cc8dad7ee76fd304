"""The host's data proxy: its facade over the data source, as the market data
objects call it. This stand-in answers from records it is fed directly
(tests, benchmarks) instead of a data source.
"""
import datetime

_NONE = {}


def _end_key(dt):
    """The last YYYYMMDDhhmmss a window ending at dt includes (a date: its whole day)."""
    if isinstance(dt, datetime.datetime):
        return ((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
                + dt.hour * 10000 + dt.minute * 100 + dt.second)
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000 + 235959


class DataProxy(object):
    """Fed with:

    - ``instruments``: `Instrument` objects, found by code, else by symbol;
    - ``bars``: {frequency: {order_book_id: {dt: record}}}; ``get_bar`` builds a
      ``bar_type`` (default `BarObject`) over the record found for exactly dt,
      and for a dt of None over the instrument's last record;
    - ``prev_close`` / ``prev_settlement``: {order_book_id: value};
    - ``suspended``: {order_book_id: set of YYYYMMDD};
    - ``trading_dates``: ascending `datetime.date` objects;
    - ``history``: {frequency: {order_book_id: structured array with `datetime`}}.
    """

    def __init__(self, instruments=(), bars=None, prev_close=None, prev_settlement=None,
                 suspended=None, trading_dates=(), history=None, bar_type=None):
        if bar_type is None:
            from kestrix.model.bar import BarObject as bar_type
        self._bar_type = bar_type
        self._by_code = {}
        self._by_symbol = {}
        for inst in instruments:
            self._by_code[inst.order_book_id] = inst
            self._by_symbol.setdefault(inst.__dict__.get("symbol"), inst)
        self._lookup = dict(self._by_symbol)
        self._lookup.update(self._by_code)  # a code wins over a symbol
        self._bars = bars or {}
        self._prev_close = prev_close or {}
        self._prev_settlement = prev_settlement or {}
        self._suspended = suspended or {}
        self._trading_dates = list(trading_dates)
        self._history = history or {}

    # The bar map asks for an instrument and a bar of every code at every step:
    # plain subscripts keep those two calls short.
    def instruments(self, id_or_symbol):
        try:
            return self._lookup[id_or_symbol]
        except (KeyError, TypeError):
            return None

    def all_instruments(self):
        return list(self._by_code.values())

    def get_bar(self, order_book_id, dt, frequency):
        try:
            records = self._bars[frequency][order_book_id]
            record = records[dt] if dt is not None else records[next(reversed(records))]
        except (KeyError, StopIteration):
            return None
        return self._bar_type(self._by_code[order_book_id], record)

    def get_prev_close(self, order_book_id, dt):
        return self._prev_close.get(order_book_id)

    def get_prev_settlement(self, order_book_id, dt):
        return self._prev_settlement.get(order_book_id)

    def is_suspended(self, order_book_id, date):
        return date in self._suspended.get(order_book_id, ())

    def get_previous_trading_date(self, date):
        if isinstance(date, datetime.datetime):
            date = date.date()
        earlier = [d for d in self._trading_dates if d < date]
        return earlier[-1] if earlier else None

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        bars = self._history.get(frequency, _NONE).get(order_book_id)
        if bars is None:
            return None
        window = bars[bars["datetime"] <= _end_key(dt)]
        if bar_count < len(window):
            window = window[len(window) - bar_count:]
        return window[fields]

    def history_bars(self, order_book_id, bar_count, frequency, field, dt):
        return self.fast_history(order_book_id, bar_count, frequency, field, dt)
