"""The per-order and per-day queries of a run, main and error paths,
repeated: a day set's contains (through its memo table, a subclass's own
_get_set, an unknown code, days beyond 64 bits, a date subclass read through
its attributes, NaT and fields no date holds refused, a day it cannot read) and the
universe's day-end walk (members that stay and one that leaves, a member
without instrument). Nothing may be left behind (see fixtures/leaks.py)."""
import datetime

import numpy as np
import pandas as pd
import pytest

from fixtures.bcolzwrite import write_carray
from fixtures.leaks import EXACT, leaks, raises  # noqa: F401
from kestrix.core.watchpool import StrategyUniverse
from kestrix.data.calmask import DateSet
from kestrix.model.instrument import Instrument

pytestmark = pytest.mark.skipif(not EXACT, reason="run by scripts/leakcheck.sh (python3.11-dbg)")

DAY = datetime.datetime(2024, 3, 1, 15, 0)


class Reported(datetime.date):
    """A date read through its attributes."""

    day = property(lambda self: 16)


class NoMonth(datetime.date):
    month = property(lambda self: 13)


class TextMonth(datetime.date):
    month = property(lambda self: "3")


class Replaced(DateSet):
    def _get_set(self, s, e):
        return {3}


def test_day_set_queries_leave_nothing_behind(tmp_path, leaks):
    path = str(tmp_path / "s")
    write_carray(path, np.array([20150316, 2, 3], np.int64), attrs={"line_map": {"A": [0, 3]}})
    s, sub = DateSet(path), Replaced(path)
    s.contains("A", [1])  # the memo table filled once
    # (round, whether it makes numpy objects)
    for fn, numpy in [
            (lambda: s.contains("A", [20150316, 20150316093000, np.int64(2), 7]), True),
            (lambda: s.contains("A", (d for d in [2 ** 70, -2 ** 70, np.uint64(2 ** 64 - 1)])),
             True),
            (lambda: s.contains("A", [20150316, 20150316093000, 2 ** 70, -2 ** 70, 7]), False),
            (lambda: s.contains("A", [datetime.date(2015, 3, 16)]), False),
            (lambda: s.contains("A", [Reported(2015, 3, 1)]), False),
            (raises(ValueError, s.contains, "A", [pd.NaT]), True),
            (raises(ValueError, s.contains, "A", [NoMonth(2015, 3, 1)]), False),
            (raises(TypeError, s.contains, "A", [TextMonth(2015, 3, 1)]), False),
            (lambda: s.contains(order_book_id="nope", dates=[1, 2]), False),
            (lambda: sub.contains("A", [3]), False),
            (raises(AttributeError, s.contains, "A", [2.0]), False),
            (raises(TypeError, s.contains, ["unhashable"], [1]), False)]:
        leaks.check(fn, numpy=numpy)


class Proxy(object):
    def __init__(self):
        self.inst = {code: Instrument({"order_book_id": code, "type": "CS",
                                       "de_listed_date": when})
                     for code, when in [("stays", "2030-01-01"), ("goes", "2020-01-01")]}

    def instruments(self, code):
        return self.inst.get(code)


def test_day_end_walk_leaves_nothing_behind(env, leaks):
    env.data_proxy, env.trading_dt = Proxy(), DAY
    u = StrategyUniverse()

    def walk(codes):
        def run():
            u._set = set(codes)
            u._clear_de_listed(None)
        return run
    leaks.check(walk(["stays", "goes"]))
    leaks.check(walk([]))
    leaks.check(raises(AttributeError, walk(["stays", "unknown"])))
