"""A damaged table's errors, repeated: a line map refused when the table opens,
an entry refused at lookup (put in after opening, through pybind11's methods
and the day set's raw contains), numpy row numbers taken, and a stored day
pandas refuses, whose error is remade naming the table. Nothing may be left
behind (see fixtures/leaks.py)."""
import datetime

import numpy as np
import pytest

from fixtures.bcolzwrite import write_carray, write_ctable
from fixtures.leaks import EXACT, leaks, raises  # noqa: F401
from kestrix.data import converter as cv
from kestrix.data.calmask import DateSet
from kestrix.data.ohlcbank import DayBarStore
from kestrix.data.sessioncal import TradingDatesStore
from kestrix.data.termratebank import YieldCurveStore

pytestmark = pytest.mark.skipif(not EXACT, reason="run by scripts/leakcheck.sh (python3.11-dbg)")


def test_damaged_table_errors_leave_nothing_behind(tmp_path, leaks):
    days, bars, calendar, curve = (str(tmp_path / n) for n in ("s", "b", "c", "y"))
    write_carray(days, np.array([20150316, 2, 3], np.int64),
                 attrs={"line_map": {"A": [0, 3], "B": [0, 3], "N": [0, 3]}})
    write_ctable(bars, [("date", np.array([20150316, 20150317], np.int64)),
                        ("close", np.array([10000, 20000], np.int64))],
                 attrs={"line_map": {"A": [0, 2], "B": [0, 2]}})
    s, b = DateSet(days), DayBarStore(bars, cv.StockBarConverter)
    s._index["B"] = b._index["B"] = [0, 99]
    s._index["N"] = [np.int64(0), np.int64(3)]
    bad = str(tmp_path / "bad")
    write_carray(bad, np.array([1, 2], np.int64), attrs={"line_map": {"A": [True, 2]}})
    write_carray(calendar, np.array([20150316, 29991301], np.int64))
    write_ctable(curve, [("date", np.array([20150316, 29991301], np.int64)),
                         ("M3", np.array([0.1, 0.2]))])
    y = YieldCurveStore(curve)
    # (round, whether it makes numpy objects)
    for fn, numpy in [
            (raises(ValueError, s.contains, "B", [20150316]), False),
            (raises(ValueError, s.get_days, "B"), False),
            (raises(ValueError, s._get_set, 0, 99), False),
            (lambda: s.contains("N", [20150316]), True),
            (raises(ValueError, b.get_bars, "B"), False),
            (raises(ValueError, b.get_date_range, "B"), False),
            (raises(OSError, DateSet, bad), True),
            (raises(ValueError, TradingDatesStore, calendar), True),
            (raises(ValueError, y.get_yield_curve, datetime.date(2015, 1, 1),
                    datetime.date(9999, 1, 1)), True)]:
        leaks.check(fn, numpy=numpy)
