"""Dates given to the system modules: pandas.NaT (a datetime whose fields hold
0001-01-01) is refused with a ValueError naming the argument on every path that
takes a date; a date subclass is read through its attributes, which must hold
the fields of a real day and time; exact dates, datetimes and Timestamps are read
as before."""
import datetime
import inspect
import re
import types

import pandas as pd
import pytest

from fixtures.apienv import RECORDS, RecordingProxy
from fixtures.bundle import make_bundle
from kestrix.data import adjust
from kestrix.data.feedcore import BaseDataSource
from kestrix.data.symlookup import InstrumentMixin
from kestrix.model.bar import BarMap
from kestrix.model.instrument import Instrument
from kestrix.model.portfolio import Portfolio
from kestrix.utils.cmdopts import Date
from kestrix.utils.legacyshim import clear_all_cached_functions
from kestrix.utils.serialtext import convert_dict_to_json

import kestrix.api.callgate as cg

STOCK, SUSPENDED, FUTURE, FUND = "000001.XSHE", "600000.XSHG", "IF1612", "000198.OF"
A, B = datetime.datetime(2016, 7, 4, 9, 31, 5, 7), datetime.datetime(2016, 7, 5, 14, 2, 3, 9)


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    """A small bundle and the data source over it."""
    b = make_bundle(str(tmp_path_factory.mktemp("nat") / "b"), n_stocks=2, years=2)
    b.source = BaseDataSource(b.path)
    return b


def day(n):
    n = int(n) // 1000000 if n > 100000000 else int(n)
    return datetime.datetime(n // 10000, n // 100 % 100, n % 100)


@pytest.fixture
def world(bundle, env):
    """What the paths read: the data source, its instruments and the bundle's days, and an
    environment on A whose proxy records what it is asked."""
    clear_all_cached_functions()
    ds = bundle.source
    env.config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"))
    env.data_proxy = RecordingProxy([Instrument(dict(r)) for r in RECORDS])
    env.data_proxy.answers["all_instruments"] = []
    env.calendar_dt = env.trading_dt = A
    ins = {i.order_book_id: i for i in ds.get_all_instruments()}
    cal = [day(d) for d in bundle.dates]
    ex = cal.index(day(ds.get_ex_cum_factor(STOCK)["start_date"][-1]))
    suspended = cal.index(day(bundle.facts["suspended"][SUSPENDED][0]))
    listed = cal.index(ins[SUSPENDED].listed_date)
    yield types.SimpleNamespace(
        ds=ds, env=env, ins=ins, mixin=InstrumentMixin(list(ins.values())),
        # pairs of days on which a path answers differently
        ex=(cal[ex - 1], cal[ex]), suspended=(cal[suspended], cal[suspended - 1]),
        closed=(cal[3], cal[8]), listed=(cal[listed - 1], cal[listed]))
    clear_all_cached_functions()


def body(api_function):
    """The strategy API function's own body, under its phase gate and argument rules."""
    return inspect.unwrap(api_function)


def days_listed(w, d):
    w.env.trading_dt = d
    return w.ins[STOCK].days_from_listed()


class Read(types.SimpleNamespace):
    """A path that reads the date: `call(world, value)` answers differently on the two days
    of `days(world)`; `dates`: it takes a plain date too; `day_only`: a date and a datetime
    of the same day give the same answer."""

    def __init__(self, id, what, call, days=None, dates=True, day_only=True):
        super().__init__(id=id, what=what, call=call, days=days or (lambda w: (A, B)),
                         dates=dates, day_only=day_only)


READ = [
    Read("get_bar", "dt", lambda w, d: w.ds.get_bar(w.ins[STOCK], d, "1d").tolist()),
    Read("history_bars end", "dt",
         lambda w, d: w.ds.history_bars(w.ins[STOCK], 3, "1d", "close", d,
                                        adjust_type="none").tolist()),
    Read("history_bars adjust_orig", "adjust_orig",
         lambda w, d: w.ds.history_bars(w.ins[STOCK], 3, "1d", "close",
                                        w.ex[1] + datetime.timedelta(days=7),
                                        adjust_orig=d).tolist(), lambda w: w.ex),
    Read("adjust_bars adjust_orig", "adjust_orig",
         lambda w, d: adjust.adjust_bars(w.ds._all_day_bars_of(w.ins[STOCK])[-3:],
                                         w.ds.get_ex_cum_factor(STOCK), "close", "pre",
                                         d).tolist(), lambda w: w.ex),
    Read("is_suspended", "dates", lambda w, d: w.ds.is_suspended(SUSPENDED, [d]),
         lambda w: w.suspended),
    Read("non_subscribable", "dates", lambda w, d: w.ds.non_subscribable(FUND, [d]),
         lambda w: w.closed),
    Read("get_settle_price", "date", lambda w, d: w.ds.get_settle_price(w.ins[FUTURE], d)),
    Read("get_yield_curve", "start_date",
         lambda w, d: w.ds.get_yield_curve(d, d).values.tolist()),
    Read("all_instruments", "dt",
         lambda w, d: [i.order_book_id for i in w.mixin.all_instruments(None, d)],
         lambda w: w.listed, dates=False),
    Read("days_from_listed", "trading_dt", days_listed),
    Read("convert_dict_to_json", "obj", lambda w, d: convert_dict_to_json({"d": d}),
         day_only=False),
]

# Paths that hand the date on, or read it in Python: the refusal alone.
PASSED_ON = [
    ("get_yield_curve end", "end_date", lambda w, d: w.ds.get_yield_curve(A, d)),
    ("get_risk_free_rate start", "start_date", lambda w, d: w.ds.get_risk_free_rate(d, B)),
    ("get_risk_free_rate end", "end_date", lambda w, d: w.ds.get_risk_free_rate(A, d)),
    ("get_future_contracts", "date", lambda w, d: w.mixin.get_future_contracts("IF", d)),
    ("api to_date", "date", lambda w, d: cg.to_date(d)),
    ("api get_dividend", "start_date", lambda w, d: body(cg.get_dividend)(STOCK, d)),
    ("api get_yield_curve", "date", lambda w, d: body(cg.get_yield_curve)(d)),
    ("api all_instruments", "date", lambda w, d: body(cg.all_instruments)(None, d)),
    ("api get_trading_dates start", "start_date",
     lambda w, d: body(cg.get_trading_dates)(d, B)),
    ("api get_trading_dates end", "end_date", lambda w, d: body(cg.get_trading_dates)(A, d)),
    ("api get_previous_trading_date", "date",
     lambda w, d: body(cg.get_previous_trading_date)(d)),
    ("api get_next_trading_date", "date", lambda w, d: body(cg.get_next_trading_date)(d)),
    ("BarMap.update_dt", "dt", lambda w, d: BarMap(w.env.data_proxy, "1d").update_dt(d)),
    ("annualized_returns", "start_date",
     lambda w, d: Portfolio(d, 1.0, 1.0, {}, False).annualized_returns),
    ("cmdopts Date", "value", lambda w, d: Date().convert(d, None, None)),
]


NAT = [(r.what, r.call) for r in READ] + [(what, call) for _, what, call in PASSED_ON]


@pytest.mark.parametrize("what, call", NAT, ids=[r.id for r in READ] + [r[0] for r in PASSED_ON])
def test_nat_is_refused_naming_the_argument(world, what, call):
    with pytest.raises(ValueError, match=r"^argument '%s': NaT is not a date$" % what):
        call(world, pd.NaT)


def moved(stored, shown):
    """A subclass of stored's type holding stored's fields whose attributes report shown's."""
    names = ["year", "month", "day"]
    if isinstance(stored, datetime.datetime):
        names += ["hour", "minute", "second", "microsecond"]
    Moved = type("Moved", (type(stored),),
                 {n: property(lambda self, n=n: getattr(shown, n)) for n in names})
    return Moved(*[getattr(stored, n) for n in names])


SUBCLASSES = [(r, False) for r in READ] + [(r, True) for r in READ if r.dates]


@pytest.mark.parametrize("row, as_date", SUBCLASSES,
                         ids=["%s %s" % (r.id, "date" if d else "datetime") for r, d in SUBCLASSES])
def test_a_subclass_is_read_through_its_attributes(world, row, as_date):
    a, b = row.days(world)
    if as_date:
        a, b = a.date(), b.date()
    assert row.call(world, a) != row.call(world, b)
    assert row.call(world, moved(a, b)) == row.call(world, b)
    assert row.call(world, moved(b, a)) == row.call(world, a)


def reporting(stored, name, value):
    """A subclass of stored's type holding stored's fields whose attribute `name` reports
    value, or raises it when it is an exception."""
    def get(self):
        if isinstance(value, Exception):
            raise value
        return value
    names = ["year", "month", "day", "hour", "minute", "second", "microsecond"]
    return type("Reporting", (type(stored),), {name: property(get)})(
        *[getattr(stored, n) for n in names])


# Fields that no datetime holds: packed into YYYYMMDD they made another day, or overflowed.
@pytest.mark.parametrize("name, value, error, message", [
    ("month", 13, ValueError, "argument '{}.month' is out of range: 13"),
    ("year", "2016", TypeError, "argument '{}.year' must be int, not str"),
])
@pytest.mark.parametrize("row", READ, ids=[r.id for r in READ])
def test_a_subclass_whose_attributes_are_no_fields_is_refused_naming_them(
        world, row, name, value, error, message):
    with pytest.raises(error, match="^%s$" % re.escape(message.format(row.what))):
        row.call(world, reporting(row.days(world)[0], name, value))


@pytest.mark.parametrize("name, value, error, message", [
    ("day", 30, ValueError, "argument 'obj.day' is out of range: 30"),
    ("year", 0, ValueError, "argument 'obj.year' is out of range: 0"),
    ("month", 2 ** 31 - 1, ValueError, "argument 'obj.month' is out of range: 2147483647"),
    ("year", 2 ** 31 - 1, ValueError, "argument 'obj.year' is out of range: 2147483647"),
    ("hour", 24, ValueError, "argument 'obj.hour' is out of range: 24"),
    ("minute", 60, ValueError, "argument 'obj.minute' is out of range: 60"),
    ("second", -1, ValueError, "argument 'obj.second' is out of range: -1"),
    ("microsecond", 10 ** 6, ValueError, "argument 'obj.microsecond' is out of range: 1000000"),
    ("day", 2 ** 40, OverflowError, "argument 'obj.day' is out of range: 1099511627776"),
    ("hour", RuntimeError("boom"), RuntimeError, "boom"),
])
def test_every_field_of_a_subclass_is_checked(name, value, error, message):
    # 2016 is a leap year: 29 February is a day, 30 February none
    stored = datetime.datetime(2016, 2, 4, 9, 31, 5, 7)
    assert "20160229T" in convert_dict_to_json({"d": reporting(stored, "day", 29)})
    with pytest.raises(error, match="^%s$" % re.escape(message)):
        convert_dict_to_json({"d": reporting(stored, name, value)})


@pytest.mark.parametrize("row", READ, ids=[r.id for r in READ])
def test_exact_dates_datetimes_and_timestamps_are_read(world, row):
    a, b = row.days(world)
    expected = row.call(world, b)
    assert expected != row.call(world, a)
    assert row.call(world, pd.Timestamp(b)) == expected
    if row.dates and row.day_only:
        assert row.call(world, b.date()) == expected


# Paths that read a text through pandas.Timestamp.
TEXTS = [
    ("cmdopts Date", "value", lambda w, t: Date().convert(t, None, None)),
    ("api get_yield_curve", "date", lambda w, t: body(cg.get_yield_curve)(t)),
    ("api all_instruments", "date", lambda w, t: body(cg.all_instruments)(None, t)),
]


@pytest.mark.parametrize("text", ["", "NaT", "nan"])
@pytest.mark.parametrize("what, call", [t[1:] for t in TEXTS], ids=[t[0] for t in TEXTS])
def test_texts_pandas_reads_as_nat_are_refused(world, what, call, text):
    with pytest.raises(ValueError, match="^argument '%s': NaT is not a date$" % what):
        call(world, text)
