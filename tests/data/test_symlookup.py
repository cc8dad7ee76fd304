import datetime as dt

import pandas as pd
import pytest

from fixtures.entries import ENTRIES, assert_unpacks_as_python, items_as
from kestrix.data.symlookup import InstrumentMixin
from kestrix.model.instrument import Instrument


def inst(code, symbol, type_="CS", listed="2015-01-05", de_listed="0000-00-00", **extra):
    rec = {"order_book_id": code, "symbol": symbol, "type": type_, "listed_date": listed,
           "de_listed_date": de_listed}
    rec.update(extra)
    return Instrument(rec)


def stock(code, symbol, sector="Financials", industry="J66", **kw):
    return inst(code, symbol, sector_code=sector, industry_code=industry, **kw)


def future(code, und, listed, de_listed):
    return inst(code, code, "Future", listed, de_listed, underlying_symbol=und)


HS300 = inst("000300.XSHG", "HS300", "INDX")
ZZ500 = inst("000905.XSHG", "ZZ500", "INDX")
SSE180 = inst("SSE180.INDX", "SSE180", "INDX")
SSE180_CODE = inst("000010.XSHG", "SSE 180 index", "INDX")


def mixin(*instruments):
    return InstrumentMixin(list(instruments))


def test_plain_class_subclassed_from_python():
    assert InstrumentMixin.__bases__ == (object,) and type(InstrumentMixin) is type

    class Proxy(InstrumentMixin):
        def __init__(self, source):
            InstrumentMixin.__init__(self, source)
            self.extra = True

    p = Proxy([stock("000001.XSHE", "A")])
    assert p.instruments("A").order_book_id == "000001.XSHE" and p.extra
    assert InstrumentMixin(instruments=()).all_instruments(None) == []


def test_repeated_code_replaces_in_place():
    a1, b, a2 = stock("000001.XSHE", "A"), stock("000002.XSHE", "B"), stock("000001.XSHE", "A2")
    m = mixin(a1, b, a2)
    assert m.instruments("000001.XSHE") is a2
    assert m.all_instruments(None) == [a2, b]
    assert list(m._instruments) == ["000001.XSHE", "000002.XSHE"]


def test_symbols():
    x, y = stock("000001.XSHE", "HS300"), stock("000002.XSHE", "Same")
    z, w = stock("000003.XSHE", "Same"), inst("000004.INDX", "Hidden", "INDX")
    m = mixin(x, HS300, y, z, w, ZZ500)
    assert m.instruments("Same") is z  # the later one wins
    assert m.instruments("HS300") is HS300  # the fixed index, whoever else shares it
    assert m.instruments("Hidden") is None and m.instruments("000004.INDX") is w
    assert m._sym_id_map["ZZ500"] == "000905.XSHG"


def test_code_wins_over_symbol():
    a, b = stock("000001.XSHE", "000002.XSHE"), stock("000002.XSHE", "B")
    m = mixin(a, b)
    assert m.instruments("000002.XSHE") is b


@pytest.mark.parametrize("present,fixed", [
    ((HS300, ZZ500, SSE180, SSE180_CODE), {"HS300", "ZZ500", "SSE180"}),
    ((ZZ500, SSE180, SSE180_CODE), set()),           # no 000300: none of the three
    ((HS300, SSE180, SSE180_CODE), {"HS300"}),       # no 000905: only the first
    ((HS300, ZZ500), {"HS300", "ZZ500"}),            # no SSE180: the first two
])
def test_fixed_symbols(present, fixed):
    # stocks later in the list share each index's symbol: they win unless fixed
    sharing = [stock("00000%d.XSHE" % k, s) for k, s in enumerate(("HS300", "ZZ500", "SSE180"))]
    m = mixin(*(present + tuple(sharing)))
    won = {s for s in ("HS300", "ZZ500", "SSE180")
           if m._sym_id_map[s] in ("000300.XSHG", "000905.XSHG", "000010.XSHG")}
    assert won == fixed


def test_sse180():
    m = mixin(HS300, ZZ500, SSE180, SSE180_CODE)
    assert m.instruments("SSE180") is SSE180_CODE
    assert m.instruments("SSE180.INDX") is SSE180
    assert mixin(HS300, ZZ500, SSE180).instruments("SSE180") is None


def test_instruments_of_several():
    a, b = stock("000001.XSHE", "A"), stock("000002.XSHE", "B")
    m = mixin(a, b)
    assert m.instruments(["B", "nope", "000001.XSHE", "B"]) == [b, a, b]
    assert m.instruments(iter(["A"])) == [a]
    assert m.instruments([]) == []
    assert m.instruments("nope") is None
    with pytest.raises(TypeError):
        m.instruments([["unhashable"]])


def test_subclass_lookup_is_used():
    class Upper(InstrumentMixin):
        def _instrument(self, sym_or_id):
            return InstrumentMixin._instrument(self, sym_or_id.upper())

    a = stock("AAA", "x")
    assert Upper([a]).instruments(["aaa"]) == [a] and Upper([a]).instruments("aaa") is a
    # asked again for every key: what the class's own lookup read for it is not kept as the
    # subclass's answer
    m = Upper([a])
    assert [m.instruments("aaa") for _ in range(3)] == [a, a, a]
    assert m.instruments(["aaa", "aaa"]) == [a, a]


def test_lookups_read_the_mappings_as_they_stand():
    """Mappings replaced after lookups, or given by the class, are what the
    next lookup reads."""
    a, b = stock("AAA", "x"), stock("BBB", "y")
    m = mixin(a)
    assert m.instruments("AAA") is a and m.instruments("x") is a
    m._instruments = {"BBB": b}
    assert m.instruments("AAA") is None and m.instruments("BBB") is b
    m._sym_id_map = {"y": "BBB"}
    assert m.instruments(["y", "x"]) == [b]

    class Given(InstrumentMixin):
        @property
        def _instruments(self):
            return {"BBB": b}

        @_instruments.setter
        def _instruments(self, value):
            pass

    assert Given([a]).instruments("BBB") is b and Given([a]).instruments("AAA") is None

    class Renamed(InstrumentMixin):
        def __getattribute__(self, name):
            if name == "_instrument":
                return lambda key: b
            return object.__getattribute__(self, name)

    assert Renamed([a]).instruments("AAA") is b


LATER = stock("BBB", "y")


@pytest.mark.parametrize("name, member, for_aaa", [
    ("_instruments", property(lambda self: {"BBB": LATER}), None),
    ("_instrument", lambda self, sym_or_id: LATER, LATER),
])
def test_lookups_follow_members_the_class_takes_on_after_use(name, member, for_aaa):
    """The mappings found in the instance dict are remembered only while the class holds
    neither them nor another _instrument: a member a base takes on later is used from the
    next lookup on."""
    class Base(InstrumentMixin):
        pass

    class Sub(Base):
        pass

    a = stock("AAA", "x")
    m = Sub([a])
    assert [m.instruments("AAA") for _ in range(2)] == [a, a]
    setattr(Base, name, member)
    assert m.instruments("AAA") is for_aaa and m.instruments(["BBB"]) == [LATER]


def test_all_instruments_dates_and_types():
    a = stock("000001.XSHE", "A", listed="2015-01-05", de_listed="2015-06-30")
    f = future("IF1506", "IF", "2015-01-05", "2015-06-19")
    m = mixin(a, f)
    assert m.all_instruments(None, None) == [a, f]
    for moment in (dt.datetime(2015, 1, 5, 9, 30), dt.datetime(2015, 6, 30, 23, 59),
                   pd.Timestamp("2015-06-30 15:00")):
        assert a in m.all_instruments(None, moment)
    assert m.all_instruments(None, dt.datetime(2015, 7, 1)) == []
    assert m.all_instruments({"Future"}) == [f]
    assert m.all_instruments(["CS"], dt.datetime(2015, 6, 20)) == [a]
    with pytest.raises(AttributeError):
        m.all_instruments(None, dt.date(2015, 3, 2))


def test_all_instruments_reads_type_only_when_listed():
    a = stock("000001.XSHE", "A", listed="2016-01-04")
    del vars(a)["type"]
    assert mixin(a).all_instruments({"CS"}, dt.datetime(2015, 1, 5)) == []
    with pytest.raises(AttributeError):
        mixin(a).all_instruments({"CS"})


def test_sector_and_industry():
    s1 = stock("000002.XSHE", "S1", "Energy", "B06")
    fund = inst("510050.XSHG", "F", "ETF", sector_code="Energy", industry_code="B06")
    s2 = stock("000001.XSHE", "S2", "Energy", "C26")
    idx = inst("000300.XSHG", "I", "INDX")  # no sector field: never read
    m = mixin(s1, fund, idx, s2)
    assert m.sector("Energy") == ["000002.XSHE", "000001.XSHE"]  # map order
    assert m.industry("B06") == ["000002.XSHE"]
    assert m.sector("Nope") == []


def test_future_contracts():
    contracts = [future("IF1512", "IF", "2015-01-05", "2015-12-15"),
                 future("IF1506", "IF", "2015-01-05", "2015-06-19"),
                 future("IF88", "IF", "2010-04-16", "0000-00-00"),
                 future("IF99", "IF", "2010-04-16", "0000-00-00"),
                 future("RB1510", "RB", "2015-01-05", "2015-10-15"),
                 stock("000001.XSHE", "A")]
    m = mixin(*contracts)
    assert m.get_future_contracts("IF", dt.datetime(2015, 3, 2)) == ["IF1506", "IF1512"]
    # on the de-listing day at any time of day, microseconds included
    for moment in (dt.datetime(2015, 6, 19, 15, 0), dt.datetime(2015, 6, 19, 15, 0, 0, 500000),
                   pd.Timestamp("2015-06-19 14:59:59.999999")):
        assert m.get_future_contracts("IF", moment) == ["IF1506", "IF1512"]
    assert m.get_future_contracts("IF", dt.datetime(2015, 6, 20)) == ["IF1512"]
    assert m.get_future_contracts("ZZ", dt.datetime(2015, 3, 2)) == []
    with pytest.raises(TypeError):
        m.get_future_contracts("IF", dt.date(2015, 3, 2))


def test_constructor_errors():
    with pytest.raises(AttributeError):
        InstrumentMixin([Instrument({"symbol": "no code"})])
    with pytest.raises(AttributeError):
        InstrumentMixin([Instrument({"order_book_id": "000001.XSHE"})])
    # an .INDX code needs no symbol
    assert InstrumentMixin([Instrument({"order_book_id": "X.INDX"})]).instruments("X.INDX")


@pytest.mark.parametrize("lookup", [
    lambda m: m.sector("Energy"),
    lambda m: m.industry("B06"),
    lambda m: m.get_future_contracts("IF", dt.datetime(2015, 3, 2)),
], ids=["sector", "industry", "get_future_contracts"])
@pytest.mark.parametrize("kind", ENTRIES)
def test_items_of_a_subclass_mapping_unpack_as_in_python(lookup, kind):
    class Proxy(InstrumentMixin):
        def __init__(self, instruments):
            InstrumentMixin.__init__(self, instruments)
            self._instruments = items_as(kind, self._instruments)

    found = [stock("000002.XSHE", "S1", "Energy", "B06"),
             future("IF1506", "IF", "2015-01-05", "2015-06-19")]
    expected = lookup(mixin(*found))
    assert expected != []
    assert_unpacks_as_python(kind, lambda: lookup(Proxy(found)), expected)
