"""The host's date helpers: integer dates (YYYYMMDD), datetimes
(YYYYMMDDhhmmss, with milliseconds YYYYMMDDhhmmssmmm) and trading periods."""
import datetime


def convert_int_to_datetime(dt_int):
    """YYYYMMDDhhmmss -> datetime.datetime."""
    dt_int = int(dt_int)
    year, r = divmod(dt_int, 10000000000)
    month, r = divmod(r, 100000000)
    day, r = divmod(r, 1000000)
    hour, r = divmod(r, 10000)
    minute, second = divmod(r, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_ms_int_to_datetime(ms_dt_int):
    """YYYYMMDDhhmmssmmm -> datetime.datetime with microseconds."""
    dt_int, ms_int = divmod(int(ms_dt_int), 1000)
    return convert_int_to_datetime(dt_int).replace(microsecond=ms_int * 1000)


def convert_date_time_ms_int_to_datetime(date_int, time_int):
    """YYYYMMDD and hhmmssmmm -> datetime.datetime with microseconds."""
    date_int, time_int = int(date_int), int(time_int)
    year, r = divmod(date_int, 10000)
    month, day = divmod(r, 100)
    hour, r = divmod(time_int, 10000000)
    minute, r = divmod(r, 100000)
    second, millisecond = divmod(r, 1000)
    return datetime.datetime(year, month, day, hour, minute, second, millisecond * 1000)


def refuse_nat(value, function, argument):
    """value, unless it is NaT (a date that is not equal to itself, whose
    fields read as NaN): a ValueError naming the function and the argument."""
    if value != value:
        raise ValueError("{}: the {} argument is NaT, not a date".format(function, argument))
    return value


# The converters run per call (a data source's key of a day): NaT is told by
# one comparison in place, its error made only when it is met.
def convert_date_to_int(dt):
    """A date or datetime -> YYYYMMDD000000 (the key of that day's bar)."""
    if dt != dt:
        refuse_nat(dt, "convert_date_to_int", "dt")
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def convert_date_to_date_int(dt):
    """A date or datetime -> YYYYMMDD."""
    if dt != dt:
        refuse_nat(dt, "convert_date_to_date_int", "dt")
    return dt.year * 10000 + dt.month * 100 + dt.day


def convert_dt_to_int(dt):
    """A datetime -> YYYYMMDDhhmmss."""
    if dt != dt:
        refuse_nat(dt, "convert_dt_to_int", "dt")
    return ((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000 + dt.hour * 10000
            + dt.minute * 100 + dt.second)


def convert_int_to_date(dt_int):
    """YYYYMMDD (or YYYYMMDDhhmmss) -> datetime.datetime at midnight of that day."""
    dt_int = int(dt_int)
    if dt_int > 100000000:
        dt_int //= 1000000
    year, r = divmod(dt_int, 10000)
    month, day = divmod(r, 100)
    return datetime.datetime(year, month, day)


class TimeRange(object):
    """A trading period between two times of day, both ends included."""

    __slots__ = ("start", "end")

    def __init__(self, start, end):
        self.start = start
        self.end = end

    def __repr__(self):
        return "TimeRange(start={!r}, end={!r})".format(self.start, self.end)

    def __eq__(self, other):
        return (isinstance(other, TimeRange) and self.start == other.start
                and self.end == other.end)

    def __hash__(self):
        return hash((self.start, self.end))

    def __contains__(self, moment):
        t = moment.time() if isinstance(moment, datetime.datetime) else moment
        if self.start <= self.end:
            return self.start <= t <= self.end
        # a night session running past midnight
        return t >= self.start or t <= self.end
