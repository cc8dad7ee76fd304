"""Entries of a host's mapping unpacked as `k, v = entry` unpacks them, of
every kind and through both forms of the shared helper (raw C-API and
pybind11), repeated: nothing may be left behind (see fixtures/leaks.py)."""
import pytest

from fixtures.entries import ENTRIES, items_as, python_unpacks
from fixtures.leaks import EXACT, leaks, raises  # noqa: F401
from kestrix.data.symlookup import InstrumentMixin
from kestrix.model.instrument import Instrument
from kestrix.utils.maptools import deep_update

pytestmark = pytest.mark.skipif(not EXACT, reason="run by scripts/leakcheck.sh (python3.11-dbg)")


@pytest.mark.parametrize("kind", ENTRIES)
def test_unpacked_entries_leave_nothing_behind(leaks, kind):
    lookup = InstrumentMixin([Instrument({"order_book_id": "A", "symbol": "a", "type": "CS",
                                          "sector_code": "x"})])
    lookup._instruments = items_as(kind, lookup._instruments)
    source = items_as(kind, {"a": 1})
    error = python_unpacks(ENTRIES[kind]("key", "value"))
    for fn in (lambda: lookup.sector("x"), lambda: deep_update(source, {})):
        leaks.check(raises(error[0], fn) if error else fn)
