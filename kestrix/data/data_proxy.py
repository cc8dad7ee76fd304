"""The host's data proxy: its facade over the active data source.

`DataProxy(data_source)` takes `order_book_id` texts where the data source takes
`Instrument` objects, and carries the instrument lookups of `InstrumentMixin`
built from the source's whole instrument list. `RecordDataProxy` answers from
records it is fed directly, for tests and benchmarks of the market data
objects.
"""
import datetime

import numpy as np
import pandas as pd

from kestrix.data.symlookup import InstrumentMixin
from kestrix.model.bar import BarObject
from kestrix.model.snapshot import SnapshotObject
from kestrix.utils.datetime_func import refuse_nat

_NONE = {}
# The end of a window that ends before every bar.
_BEFORE_ALL = datetime.date.min

# The fields a snapshot made of a day bar takes over under its own name.
_SNAPSHOT_FIELDS = ("datetime", "open", "high", "low", "volume", "total_turnover",
                    "open_interest")


def _day_int(value, function, argument):
    """YYYYMMDD of a date, datetime or Timestamp, of a date text, or of a
    YYYYMMDD (or YYYYMMDDhhmmss) integer; NaT (also of the text "NaT") is
    refused with a ValueError naming the function and the argument."""
    if isinstance(value, (int, np.integer)):
        value = int(value)
        return value // 1000000 if value > 100000000 else value
    if isinstance(value, str):
        value = pd.Timestamp(value)
    refuse_nat(value, function, argument)
    return value.year * 10000 + value.month * 100 + value.day


def _distinct_names(fields):
    try:
        return type(fields) is list and len(set(fields)) == len(fields)
    except TypeError:  # an unhashable item: no name
        return False


class DataProxy(InstrumentMixin):
    """The data source's queries by code, the calendar's neighbours and the
    snapshot of a daily run."""

    def __init__(self, data_source):
        InstrumentMixin.__init__(self, data_source.get_all_instruments())
        self._data_source = data_source
        calendar = data_source.get_trading_calendar()
        self._calendar = calendar
        self._days = np.asarray(calendar.year * 10000 + calendar.month * 100 + calendar.day,
                                dtype=np.int64)

    # --- bars and windows ------------------------------------------------------------------
    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The BarObject of the instrument at dt, or None when there is no bar
        (or no time: a daily source has no latest minute bar)."""
        # asked by code (the bar map, the strategy API): the lookup's own code
        # mapping first, else a symbol through the lookup
        try:
            instrument = self._instruments[order_book_id]
        except (KeyError, TypeError):
            instrument = self.instruments(order_book_id)
        if instrument is None or dt is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        return BarObject(instrument, record, dt)

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        """The source's window ending at dt; no end (the trading day before the
        calendar's first) gives the empty window."""
        if dt is None:
            dt = _BEFORE_ALL
        if type(fields) is not str and fields is not None and not _distinct_names(fields):
            # a window is indexed by the fields: a repeated name or another
            # sequence than a list (a tuple indexes elements) cannot be answered
            from kestrix.utils.arg_checker import verify_that
            verify_that("fields").fail("history_bars", fields,
                                       "a field name or a list of distinct field names")
        try:
            instrument = self._instruments[order_book_id]
        except (KeyError, TypeError):
            instrument = self.instruments(order_book_id)
        return self._data_source.history_bars(instrument, bar_count, frequency, fields, dt,
                                              skip_suspended, include_now, adjust_type,
                                              adjust_orig)

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        if dt is None:
            dt = _BEFORE_ALL
        return self._data_source.history_bars(self.instruments(order_book_id), bar_count,
                                              frequency, fields, dt, True, False, "pre", dt)

    def _previous_day_field(self, order_book_id, dt, field, function):
        instrument = self.instruments(order_book_id)
        if instrument is None:
            return None
        day = self.get_previous_trading_date(refuse_nat(dt, function, "dt"))
        if day is None:
            return None
        record = self._data_source.get_bar(instrument, day, "1d")
        if record is None or field not in record.dtype.names:
            return None
        return float(record[field])

    def get_prev_close(self, order_book_id, dt):
        return self._previous_day_field(order_book_id, dt, "close", "get_prev_close")

    def get_prev_settlement(self, order_book_id, dt):
        return self._previous_day_field(order_book_id, dt, "settlement", "get_prev_settlement")

    def current_snapshot(self, order_book_id, frequency, dt):
        """The snapshot at dt. A daily source has no intraday figures: in a
        daily run (or with no frequency given) the snapshot is the day's bar,
        its close as the latest price."""
        instrument = self.instruments(order_book_id)
        if frequency not in ("1d", None):
            return self._data_source.current_snapshot(instrument, frequency, dt)
        record = self._data_source.get_bar(instrument, dt, "1d")
        if record is None:
            return SnapshotObject(instrument, None, dt)
        names = record.dtype.names
        data = {name: record[name] for name in _SNAPSHOT_FIELDS if name in names}
        data["last"] = record["close"]
        for field, source in (("prev_close", "close"), ("prev_settlement", "settlement")):
            if source in names:
                value = self._previous_day_field(order_book_id, dt, source, "current_snapshot")
                data[field] = float("nan") if value is None else value
        return SnapshotObject(instrument, data, dt)

    # --- reference data --------------------------------------------------------------------
    def is_suspended(self, order_book_id, dt):
        """One truth value for one day (a date, datetime or YYYYMMDD integer)."""
        return bool(self._data_source.is_suspended(order_book_id, [dt])[0])

    def get_dividend(self, order_book_id):
        instrument = self.instruments(order_book_id)
        public_fund = instrument is not None and instrument.type == "PublicFund"
        return self._data_source.get_dividend(order_book_id, public_fund=public_fund)

    def get_yield_curve(self, start_date, end_date, tenor=None):
        """The curve from start_date to end_date; None for a day before the
        calendar (no previous trading day to ask for)."""
        if start_date is None or end_date is None:
            return None
        return self._data_source.get_yield_curve(start_date, end_date, tenor)

    # --- the calendar ------------------------------------------------------------------------
    def _position(self, date, side, function, argument="date"):
        return int(np.searchsorted(self._days, _day_int(date, function, argument), side=side))

    def get_trading_dates(self, start_date, end_date):
        """The trading dates from start_date to end_date, both included, as dates."""
        first = self._position(start_date, "left", "get_trading_dates", "start_date")
        last = self._position(end_date, "right", "get_trading_dates", "end_date")
        return [d.date() for d in self._calendar[first:last]]

    def get_previous_trading_date(self, date, n=1):
        """The Timestamp of the n-th trading date before date (None before the calendar)."""
        pos = self._position(date, "left", "get_previous_trading_date") - n
        return self._calendar[pos] if pos >= 0 else None

    def get_next_trading_date(self, date, n=1):
        """The Timestamp of the n-th trading date after date (None after the calendar)."""
        pos = self._position(date, "right", "get_next_trading_date") + n - 1
        return self._calendar[pos] if pos < len(self._days) else None


def _end_key(dt):
    """The last YYYYMMDDhhmmss a window ending at dt includes (a date: its whole day)."""
    if isinstance(dt, datetime.datetime):
        return ((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000
                + dt.hour * 10000 + dt.minute * 100 + dt.second)
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000 + 235959


class RecordDataProxy(object):
    """A proxy fed with:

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
        self._bar_type = BarObject if bar_type is None else bar_type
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
