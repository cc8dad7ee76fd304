import datetime as dt

import pytest

from kestrix.data import baserate

START = dt.date(2000, 1, 1)


def test_tables():
    tenors = baserate.YIELD_CURVE_TENORS
    assert list(tenors.items())[:7] == [(0, "0S"), (30, "1M"), (60, "2M"), (90, "3M"),
                                       (180, "6M"), (270, "9M"), (365, "1Y")]
    assert len(tenors) == 21 and tenors[5475] == "15Y" and tenors[18250] == "50Y"
    assert baserate.YIELD_CURVE_DURATION == sorted(tenors)


@pytest.mark.parametrize("days,tenor", list(zip(
    [0, 29, 30, 59, 60, 89, 90, 179, 180, 269, 270, 364, 365],
    ["0S", "0S", "1M", "1M", "2M", "2M", "3M", "3M", "6M", "6M", "9M", "9M", "1Y"])) + [
    (5474, "10Y"), (5475, "15Y"), (14599, "30Y"), (18250, "50Y"), (40000, "50Y"), (-5, "0S"),
])
def test_tenor_for(days, tenor):
    assert baserate.get_tenor_for(START, START + dt.timedelta(days=days)) == tenor


def test_time_of_day_shortens_the_span():
    start = dt.datetime(2000, 1, 1, 23, 30)
    assert baserate.get_tenor_for(start, dt.datetime(2000, 1, 31, 23, 0)) == "0S"


def test_bad_arguments_pass_through():
    with pytest.raises(TypeError):
        baserate.get_tenor_for(START, 5)
