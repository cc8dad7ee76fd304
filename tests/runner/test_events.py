"""The daily event source: four events per trading day within the span."""
import datetime

import pandas as pd
import pytest

from kestrix.events import EVENT
from kestrix.runner.events import DailyEventSource

CALENDAR = pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"])
D = datetime.date


@pytest.mark.parametrize("start, end, days", [
    (D(2020, 1, 2), D(2020, 1, 7), [D(2020, 1, 2), D(2020, 1, 3), D(2020, 1, 6), D(2020, 1, 7)]),
    (D(2020, 1, 4), D(2020, 1, 6), [D(2020, 1, 6)]),  # a weekend start
    (D(2020, 1, 4), D(2020, 1, 5), []),
    (pd.Timestamp("2020-01-03"), datetime.datetime(2020, 1, 3, 23), [D(2020, 1, 3)]),
])
def test_events_of_each_trading_day(start, end, days):
    events = list(DailyEventSource(CALENDAR).events(start, end, "1d"))
    kinds = [EVENT.BEFORE_TRADING, EVENT.BAR, EVENT.AFTER_TRADING, EVENT.SETTLEMENT]
    assert [e.event_type for e in events] == kinds * len(days)
    assert [e.calendar_dt.date() for e in events[::4]] == days
    for e in events:
        assert e.trading_dt == e.calendar_dt
    if days:
        times = [e.calendar_dt.time() for e in events[:4]]
        assert times == sorted(times) and times[1] == datetime.time(15, 0)


def test_only_daily_runs():
    with pytest.raises(NotImplementedError, match="1m"):
        list(DailyEventSource(CALENDAR).events(D(2020, 1, 2), D(2020, 1, 7), "1m"))
