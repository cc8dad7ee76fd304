import datetime as dt
import math

import numpy as np
import pytest

from fixtures.market import future, stock
from kestrix.model.instrument import Instrument
from kestrix.model.snapshot import SnapshotObject
from kestrix.model.tick import Tick

STOCK = ["datetime", "open", "high", "low", "last", "volume", "total_turnover", "prev_close"]
FUTURE = STOCK + ["open_interest", "prev_settlement"]
DATA_PROPS = ["open", "last", "low", "high", "prev_close", "volume", "total_turnover",
              "prev_settlement", "open_interest"]


def stock_record():
    arr = np.zeros(1, dtype=SnapshotObject._STOCK_FIELD_DTYPE)
    arr[0] = (20160104093300, 10.0, 10.025, 9.9667, 9.9917, 2050320, 20485195, 9.99)
    return arr[0]


def test_record_layouts():
    s, f = SnapshotObject._STOCK_FIELD_DTYPE, SnapshotObject._FUTURE_FIELD_DTYPE
    assert (s.itemsize, f.itemsize) == (60, 72)
    assert [s.fields[n][1] for n in STOCK] == [0, 8, 16, 24, 32, 40, 44, 52]
    assert [f.fields[n][1] for n in ("open_interest", "prev_settlement")] == [60, 64]
    assert (s["volume"], s["total_turnover"], s["datetime"]) == (np.dtype("i4"),
                                                                 np.dtype("i8"), np.dtype("u8"))
    assert SnapshotObject._STOCK_FIELD_NAMES == [n for n, _ in SnapshotObject._STOCK_FIELDS] == STOCK
    assert SnapshotObject._FUTURE_FIELD_NAMES == FUTURE
    assert SnapshotObject._FUTURE_FIELDS[:8] == SnapshotObject._STOCK_FIELDS
    assert SnapshotObject._FUTURE_FIELDS is not SnapshotObject._STOCK_FIELDS
    assert list(SnapshotObject._NANDict) == FUTURE


@pytest.mark.parametrize("type_, names", [("Future", FUTURE), ("CS", STOCK), ("INDX", STOCK),
                                          ("future", STOCK)])
def test_layout_for_an_instrument(type_, names):
    inst = Instrument({"type": type_})
    assert SnapshotObject.fields_for_(inst) == names
    expected = "_FUTURE" if names is FUTURE else "_STOCK"
    assert SnapshotObject.fields_for_(inst) is getattr(SnapshotObject, expected + "_FIELD_NAMES")
    assert SnapshotObject.dtype_for_(inst) is getattr(SnapshotObject, expected + "_FIELD_DTYPE")


@pytest.mark.parametrize("inst", [stock(), future()])
def test_nan_snapshot(inst):
    snap = SnapshotObject(inst, None)
    assert snap._data is SnapshotObject._NANDict and snap.isnan is True
    assert all(math.isnan(getattr(snap, p)) for p in DATA_PROPS)
    assert snap.datetime == dt.datetime.min
    assert repr(snap) == ("Snapshot(order_book_id: '%s', datetime: datetime.datetime(1, 1, 1, 0, 0),"
                          " error: 'DATA UNAVAILABLE' NaN SNAPSHOT)" % inst.order_book_id)
    when = dt.datetime(2016, 1, 4, 9, 33)
    assert SnapshotObject(inst, None, when).datetime is when
    assert "datetime: datetime.datetime(2016, 1, 4, 9, 33), error" in repr(
        SnapshotObject(inst, None, when))


def test_properties_of_a_record():
    inst = stock()
    rec = stock_record()
    snap = SnapshotObject(inst, rec)
    assert (snap.open, snap.last, snap.volume, snap.prev_close) == (10.0, 9.9917, 2050320, 9.99)
    assert snap.instrument is inst and snap.order_book_id == "000001.XSHE"
    assert snap.isnan is False and snap.datetime == dt.datetime(2016, 1, 4, 9, 33)
    with pytest.raises(ValueError):
        snap.open_interest
    assert SnapshotObject.open.__doc__ == "[float] the day's opening price"


def test_text_form_of_a_stock_record():
    assert repr(SnapshotObject(stock(), stock_record())) == (
        "Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
        "open: 10.0, high: 10.025, low: 9.9667, last: 9.9917, volume: 2050320, "
        "total_turnover: 20485195, prev_close: 9.99)")


def test_text_form_of_a_mapping_keeps_its_order_and_skips_datetime():
    data = {"last": 10.5, "datetime": 20160104093300, "extra": "x", "open": 10}
    assert repr(SnapshotObject(stock(), data)) == (
        "Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
        "last: 10.5, extra: x, open: 10)")


def test_a_nan_last_makes_a_nan_snapshot_whatever_else_it_holds():
    snap = SnapshotObject(stock(), {"last": float("nan"), "open": 10.0, "datetime": 1})
    assert snap.isnan and snap.datetime == dt.datetime.min
    assert repr(snap).endswith("error: 'DATA UNAVAILABLE' NaN SNAPSHOT)")


@pytest.mark.parametrize("value, converter", [
    (20160104093300, "convert_int_to_datetime"),
    (10000000000000000, "convert_int_to_datetime"),
    (20160104093300500, "convert_ms_int_to_datetime"),
    (np.uint64(20160104093300500), "convert_ms_int_to_datetime"),
])
def test_datetime_converter_by_digits(monkeypatch, value, converter):
    seen = []
    for name in ("convert_int_to_datetime", "convert_ms_int_to_datetime"):
        monkeypatch.setattr("kestrix.utils.datetime_func." + name,
                            lambda v, name=name: seen.append((name, v)) or name)
    assert SnapshotObject(stock(), {"last": 1.0, "datetime": value}).datetime == converter
    assert seen == [(converter, value)]


def test_real_millisecond_conversion_and_dt_wins():
    data = {"last": 1.0, "datetime": 20160104093300500}
    assert SnapshotObject(stock(), data).datetime == dt.datetime(2016, 1, 4, 9, 33, 0, 500000)
    when = dt.datetime(2020, 1, 1)
    assert SnapshotObject(stock(), data, when).datetime is when


def test_subscript_reads_only_the_stored_attributes():
    data = {"last": 1.0}
    inst = stock()
    snap = SnapshotObject(dt=None, data=data, instrument=inst)
    assert snap["_data"] is data and snap["_instrument"] is inst and snap["_dt"] is None
    for key in ("last", "datetime", "open"):
        with pytest.raises(KeyError):
            snap[key]


def test_missing_last_fails_where_it_is_read():
    snap = SnapshotObject(stock(), {"open": 1.0, "datetime": 20160104093300})
    assert snap.open == 1.0
    for read in (lambda: snap.isnan, lambda: snap.datetime, lambda: repr(snap)):
        with pytest.raises(KeyError, match="last"):
            read()


def tick_record():
    fields = ["open", "last", "high", "low", "prev_close", "volume", "total_turnover",
              "open_interest", "prev_settlement", "limit_up", "limit_down"]
    fields += ["%s%d%s" % (s, i, v) for s in "ab" for i in range(1, 6) for v in ("", "_v")]
    rec = {f: 1.5 for f in fields}
    rec.update(date=20160104, time=93005250)
    return rec


def test_snapshot_over_a_tick():
    tick = Tick("000001.XSHE", tick_record())
    snap = SnapshotObject(stock(), tick, tick.datetime)
    assert snap.last == 1.5 and snap.datetime == tick.datetime
    assert repr(snap) == repr(tick).replace("Tick", "Snapshot")
    assert repr(snap).startswith("Snapshot(a1: 1.5")
    with pytest.raises(TypeError):
        SnapshotObject(stock(), tick).datetime


class _Lookup(object):
    """Answers lookups by key but is no mapping and has no record type."""

    def __getitem__(self, key):
        return {"last": 1.0, "datetime": 20160104093300}[key]


def test_data_without_a_record_type_fails_in_the_text_form():
    snap = SnapshotObject(stock(), _Lookup())
    assert snap.last == 1.0
    with pytest.raises(AttributeError):
        repr(snap)
