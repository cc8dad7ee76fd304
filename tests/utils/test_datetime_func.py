import datetime

import numpy as np
import pandas as pd
import pytest

from kestrix.utils import datetime_func as df


@pytest.mark.parametrize("fn, arg, expected", [
    (df.convert_int_to_datetime, 20200102030405, datetime.datetime(2020, 1, 2, 3, 4, 5)),
    (df.convert_int_to_datetime, np.uint64(20200102000000), datetime.datetime(2020, 1, 2)),
    (df.convert_ms_int_to_datetime, 20200102030405678,
     datetime.datetime(2020, 1, 2, 3, 4, 5, 678000)),
    (df.convert_int_to_date, 20200102, datetime.datetime(2020, 1, 2)),
    (df.convert_date_to_int, datetime.date(2020, 1, 2), 20200102000000),
    (df.convert_date_to_int, datetime.datetime(2020, 1, 2, 15), 20200102000000),
])
def test_conversions(fn, arg, expected):
    assert fn(arg) == expected


def test_date_and_time_of_day_with_ms():
    assert (df.convert_date_time_ms_int_to_datetime(20200102, 93005250)
            == datetime.datetime(2020, 1, 2, 9, 30, 5, 250000))


def test_time_range_keeps_ends():
    r = df.TimeRange(start=datetime.time(9, 31), end=datetime.time(11, 30))
    assert (r.start, r.end) == (datetime.time(9, 31), datetime.time(11, 30))
    assert datetime.time(10) in r and datetime.time(12) not in r


@pytest.mark.parametrize("fn", [df.convert_date_to_int, df.convert_date_to_date_int,
                                df.convert_dt_to_int])
def test_nat_is_refused_naming_the_argument(fn):
    # its fields read as NaN: the result was NaN, not an error
    with pytest.raises(ValueError, match=fn.__name__ + ": the dt argument is NaT, not a date"):
        fn(pd.NaT)
