import io
import os
import pickle

import pytest

from kestrix.data.symbolbank import InstrumentStore
from kestrix.model.instrument import Instrument


def write(path, *objects, protocol=2):
    with open(path, "wb") as f:
        for obj in objects:
            pickle.dump(obj, f, protocol=protocol)
    return str(path)


def test_bundle_instruments(bundle):
    s = InstrumentStore(bundle.file("instruments.pk"))
    got = s.get_all_instruments()
    assert got is s.get_all_instruments() and got is s._instruments
    assert [i.order_book_id for i in got] == [r["order_book_id"] for r in bundle.instruments]
    assert all(isinstance(i, Instrument) for i in got)
    assert {i.type for i in got} >= {"CS", "INDX", "Future", "ETF", "LOF", "FenjiA", "PublicFund"}
    got.append("x")
    assert s.get_all_instruments()[-1] == "x"


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_records_become_attribute_stores(tmp_path, protocol):
    records = [{"order_book_id": "A", "listed_date": "0000-00-00", "round_lot": 100.0},
               {"order_book_id": "A", "listed_date": "2015-01-05", "n": (1, [2, b"x"], None, True)}]
    s = InstrumentStore(write(tmp_path / "i.pk", records, protocol=protocol))
    a, b = s.get_all_instruments()
    assert a.listed_date == Instrument.DEFAULT_LISTED_DATE and a.__dict__["listed_date"] is a.listed_date
    assert b.order_book_id == "A" and b.n == (1, [2, b"x"], None, True)


def test_only_the_first_object_counts(tmp_path):
    path = write(tmp_path / "i.pk", [{"order_book_id": "A"}], [{"order_book_id": "B"}])
    assert [i.order_book_id for i in InstrumentStore(path).get_all_instruments()] == ["A"]


def test_tuple_and_empty(tmp_path):
    assert InstrumentStore(write(tmp_path / "e.pk", [])).get_all_instruments() == []
    got = InstrumentStore(write(tmp_path / "t.pk", ({"order_book_id": "T"},)))
    assert got.get_all_instruments()[0].order_book_id == "T"


class Evil(object):
    def __reduce__(self):
        return (os.system, ("echo owned > /dev/null",))


class Rot13(object):
    def __reduce__(self):
        import codecs
        return (codecs.encode, ("x", "rot13"))


@pytest.mark.parametrize("payload", [
    [{"order_book_id": "A", "x": Evil()}],
    [{"order_book_id": "A", "when": __import__("datetime").date(2015, 1, 1)}],
    {"A", "B"},
    [{"order_book_id": "A", "x": Rot13()}],
])
def test_other_classes_are_refused(tmp_path, payload):
    path = write(tmp_path / "evil.pk", payload)
    with pytest.raises(pickle.UnpicklingError) as e:
        InstrumentStore(path)
    assert path in str(e.value)


@pytest.mark.parametrize("content,error", [
    (pickle.dumps(5, protocol=2), TypeError),
    (pickle.dumps([{"order_book_id": "A"}, {"order_book_id": "B"}, "not a mapping"]), TypeError),
    (b"garbage", pickle.UnpicklingError),
])
def test_failures_pass_out(tmp_path, content, error):
    path = tmp_path / "bad.pk"
    path.write_bytes(content)
    with pytest.raises(error):
        InstrumentStore(str(path))


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        InstrumentStore(str(tmp_path / "none.pk"))


def test_file_closed_when_reading_fails(tmp_path, monkeypatch):
    import builtins
    opened = []
    real_open = builtins.open

    def spy(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", spy)
    path = tmp_path / "bad.pk"
    path.write_bytes(b"garbage")
    with pytest.raises(pickle.UnpicklingError):
        InstrumentStore(str(path))
    assert opened and opened[-1].closed


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_reader_is_freed_after_loading(tmp_path, protocol):
    import gc
    from kestrix.data.symbolbank import _RecordUnpickler

    def readers():
        gc.collect()
        return sum(type(o) is _RecordUnpickler for o in gc.get_objects())

    path = write(tmp_path / "i.pk", [{"order_book_id": "A", "b": b"xy"}], protocol=protocol)
    before = readers()
    InstrumentStore(path)
    assert readers() == before
