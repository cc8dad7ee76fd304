import datetime as dt

import numpy as np
import pytest

from kestrix.model.tick import Tick

LEVELS = ["%s%d%s" % (side, i, vol) for side in "ab" for i in range(1, 6) for vol in ("", "_v")]
FIELDS = ["open", "last", "high", "low", "prev_close", "volume", "total_turnover",
          "open_interest", "prev_settlement", "limit_up", "limit_down"] + LEVELS
PROPERTIES = sorted(FIELDS + ["datetime", "order_book_id"])


def record(**changes):
    rec = {name: float(i) + 0.5 for i, name in enumerate(FIELDS)}
    rec.update(date=20160104, time=93005250)
    rec.update(changes)
    return rec


@pytest.mark.parametrize("name", FIELDS)
def test_properties_read_their_record_field_as_stored(name):
    rec = record()
    tick = Tick("000001.XSHE", rec)
    assert getattr(tick, name) is rec[name]
    assert tick[name] is rec[name]


def test_order_book_id_datetime_and_stored_attributes():
    rec = record()
    tick = Tick(tick=rec, order_book_id="000001.XSHE")
    assert tick.order_book_id == tick["order_book_id"] == tick._order_book_id == "000001.XSHE"
    assert tick["_tick"] is rec
    assert tick.datetime == tick["datetime"] == dt.datetime(2016, 1, 4, 9, 30, 5, 250000)


def test_numpy_record():
    rec = np.zeros(1, dtype=[(n, "f8") for n in FIELDS] + [("date", "u8"), ("time", "u8")])
    rec["last"], rec["date"], rec["time"] = 9.5, 20160104, 150000000
    tick = Tick("000001.XSHE", rec[0])
    assert tick.last == 9.5 and tick.datetime == dt.datetime(2016, 1, 4, 15)


def test_limit_zero_is_kept():
    tick = Tick("X", record(limit_up=0, limit_down=0.0))
    assert tick.limit_up == 0 and tick.limit_down == 0.0


def test_datetime_converts_at_every_read(monkeypatch):
    rec = record()
    calls = []
    monkeypatch.setattr("kestrix.utils.datetime_func.convert_date_time_ms_int_to_datetime",
                        lambda d, t: calls.append((d, t)) or (d, t))
    tick = Tick("X", rec)
    first = tick.datetime
    rec["time"] = 93006000
    assert first == (20160104, 93005250) and tick.datetime == (20160104, 93006000)
    assert len(calls) == 2


def test_a_missing_field_fails_only_where_read():
    rec = record()
    del rec["open_interest"]
    tick = Tick("X", rec)
    assert tick.prev_settlement == rec["prev_settlement"]
    for read in (lambda: tick.open_interest, lambda: tick["open_interest"], lambda: repr(tick)):
        with pytest.raises(KeyError, match="open_interest"):
            read()
    del rec["time"]
    with pytest.raises(KeyError):
        tick.datetime


def test_subscript_of_an_unknown_name_and_read_only_properties():
    tick = Tick("X", record())
    with pytest.raises(AttributeError):
        tick["nope"]
    with pytest.raises(AttributeError):
        tick.last = 1.0
    with pytest.raises(TypeError):
        Tick("X")


def test_text_form_lists_public_attributes_in_code_point_order():
    rec = record(last=10.0, volume=2050320, prev_close=9.9667)
    text = repr(Tick("000001.XSHE", rec))
    assert text.startswith("Tick(a1: ") and text.endswith(", volume: 2050320)")
    names = [part.split(": ")[0] for part in text[len("Tick("):-1].split(", ")]
    assert names == PROPERTIES
    assert ("open_interest: %s, order_book_id: 000001.XSHE, prev_close: 9.9667"
            % rec["open_interest"]) in text
    assert "datetime: 2016-01-04 09:30:05.250000," in text and "last: 10.0," in text
    assert str(Tick("X", record(time=93005000))).count("datetime: 2016-01-04 09:30:05,") == 1


def test_subclass_attributes_take_their_sorted_place():
    class Marked(Tick):
        @property
        def mark(self):
            return "m"

    text = repr(Marked("X", record()))
    assert text.startswith("Tick(") and ", low: 3.5, mark: m, open: 0.5," in text


@pytest.mark.parametrize("name", [2 ** 64, None, b"_x"])
def test_text_form_refuses_a_listed_name_that_is_no_text(name):
    class Odd(Tick):
        def __dir__(self):
            return [name]

    with pytest.raises(TypeError):
        repr(Odd("X", record()))
