import datetime as dt

from kestrix.utils import tradehours as th
from kestrix.utils.datetime_func import TimeRange


def spans(periods):
    return [(p.start.strftime("%H:%M"), p.end.strftime("%H:%M")) for p in periods]


DAY = [("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00")]
EXPECTED = {
    "STOCK_TRADING_PERIOD": [("09:31", "11:30"), ("13:01", "15:00")],
    "time_period1": DAY,
    "time_period2": [("21:01", "23:30")] + DAY,
    "time_period3": [("21:01", "23:59"), ("00:00", "01:00")] + DAY,
    "time_period4": [("21:01", "23:00")] + DAY,
    "time_period5": [("21:01", "23:59"), ("00:00", "02:30")] + DAY,
    "time_period6": [("09:31", "11:30"), ("13:01", "15:00")],
    "time_period7": [("09:16", "11:30"), ("13:01", "15:15")],
}
GROUPS = {
    "time_period1": "WR FU CS C L V PP BB FB JD WH PM RI SF SM RS JR LR AP",
    "time_period2": "Y M A B P J JM I CF SR OI TA MA ZC FG RM",
    "time_period3": "CU AL ZN PB SN NI",
    "time_period4": "RB HC BU RU",
    "time_period5": "AU AG SC",
    "time_period6": "IF IH IC",
    "time_period7": "T TF",
}


def test_period_lists():
    every = []
    for name, want in EXPECTED.items():
        periods = getattr(th, name)
        assert spans(periods) == want, name
        assert all(type(p) is TimeRange and p.start.second == 0 for p in periods)
        every.extend(periods)
    assert len({id(p) for p in every}) == 27
    assert th.time_period6 is not th.STOCK_TRADING_PERIOD


def test_product_table():
    table = th.TRADING_PERIOD_DICT
    codes = " ".join(GROUPS.values()).split()
    assert list(table) == codes and len(table) == 53
    for name, group in GROUPS.items():
        assert all(table[c] is getattr(th, name) for c in group.split())
    assert "ZZ" not in table


def test_module_names():
    assert th.time is dt.time and th.TimeRange is TimeRange
    assert [k for k in vars(th) if k.isupper() or k.startswith("time_period")] == [
        "TRADING_PERIOD_DICT", "STOCK_TRADING_PERIOD"] + list(GROUPS)
