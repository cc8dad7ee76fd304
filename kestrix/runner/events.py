"""The event source of a daily run: four events on every trading day."""
import datetime

from kestrix.events import EVENT, Event
from kestrix.interface import AbstractEventSource

# Clock of each event on its trading day. A day bar is the day's close.
BEFORE_TRADING_TIME = datetime.time(9, 0)
BAR_TIME = datetime.time(15, 0)
AFTER_TRADING_TIME = datetime.time(15, 30)
SETTLEMENT_TIME = datetime.time(17, 0)


class DailyEventSource(AbstractEventSource):
    """Before trading, the bar, after trading and settlement of each trading day
    of `trading_calendar` (ascending dates, datetimes or timestamps)."""

    def __init__(self, trading_calendar):
        self._days = [_date(d) for d in trading_calendar]
        if not self._days:
            raise ValueError("the trading calendar holds no day")
        self.first_day, self.last_day = self._days[0], self._days[-1]

    def trading_days(self, start_date, end_date):
        """The trading days from start_date to end_date, both included."""
        return [d for d in self._days if start_date <= d <= end_date]

    def events(self, start_date, end_date, frequency):
        if frequency != "1d":
            raise NotImplementedError("the daily event source has no {} frequency".format(
                frequency))
        combine = datetime.datetime.combine
        for day in self.trading_days(_date(start_date), _date(end_date)):
            # no night session: the trading clock is the calendar clock
            dt = combine(day, BEFORE_TRADING_TIME)
            yield Event(EVENT.BEFORE_TRADING, calendar_dt=dt, trading_dt=dt)
            dt = combine(day, BAR_TIME)
            yield Event(EVENT.BAR, calendar_dt=dt, trading_dt=dt)
            dt = combine(day, AFTER_TRADING_TIME)
            yield Event(EVENT.AFTER_TRADING, calendar_dt=dt, trading_dt=dt)
            dt = combine(day, SETTLEMENT_TIME)
            yield Event(EVENT.SETTLEMENT, calendar_dt=dt, trading_dt=dt)


def _date(value):
    """The date of a date, datetime or timestamp."""
    return datetime.date(value.year, value.month, value.day)
