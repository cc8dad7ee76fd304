import datetime as dt

import pytest

from kestrix.const import INSTRUMENT_TYPE
from kestrix.model.instrument import (IndustryCode, IndustryCodeItem, Instrument, SectorCode,
                                      SectorCodeItem)
from kestrix.utils import to_industry_code, to_sector_name

D = dt.datetime


def stock(**extra):
    rec = {"order_book_id": "000001.XSHE", "symbol": "PAYH", "type": "CS",
           "listed_date": "2005-06-30", "de_listed_date": "2010-03-15"}
    rec.update(extra)
    return rec


def future(code="IF1701", maturity="2017-01-20"):
    return {"order_book_id": code, "type": "Future", "listed_date": "2016-05-23",
            "de_listed_date": "0000-00-00", "maturity_date": maturity}


class Record(dict):
    pass


def test_record_is_the_attribute_store_with_dates_converted_in_place():
    rec = Record(stock(maturity_date="0000-00-00", extra=1))
    inst = Instrument(rec)
    assert inst.__dict__ is rec
    assert list(rec) == ["order_book_id", "symbol", "type", "listed_date", "de_listed_date",
                         "maturity_date", "extra"]
    assert rec["listed_date"] == D(2005, 6, 30) and inst.de_listed_date == D(2010, 3, 15)
    assert inst.maturity_date is Instrument.DEFAULT_DE_LISTED_DATE
    inst.margin_rate = 0.1
    rec["symbol"] = "NEW"
    assert rec["margin_rate"] == 0.1 and inst.symbol == "NEW"


@pytest.mark.parametrize("key, expected", [
    ("listed_date", D(1990, 1, 1)),
    ("de_listed_date", D(2999, 12, 31)),
    ("maturity_date", D(2999, 12, 31)),
])
def test_no_date_text_becomes_the_class_default(key, expected):
    inst = Instrument({key: "0000-00-00"})
    assert getattr(inst, key) == expected and getattr(inst, key).tzinfo is None


def test_absent_date_keys_stay_absent():
    inst = Instrument({"order_book_id": "X"})
    assert inst.__dict__ == {"order_book_id": "X"}
    with pytest.raises(AttributeError):
        inst.listed_date


def test_subclass_defaults_are_used_for_conversion():
    class Late(Instrument):
        DEFAULT_LISTED_DATE = D(2000, 1, 1)

    late = Late({"listed_date": "0000-00-00"})
    assert late.listed_date == D(2000, 1, 1)
    assert late.days_from_listed() == -1 and Instrument._fix_date("0000-00-00", 7) == 7


@pytest.mark.parametrize("record, error", [
    ({"listed_date": D(2005, 6, 30)}, AttributeError),
    ({"listed_date": 20050630}, AttributeError),
    ({"maturity_date": None}, AttributeError),
    ({"listed_date": "2005-06"}, ValueError),
    ({"de_listed_date": "2005-06-30-01"}, ValueError),
    ({"listed_date": "2005-ab-30"}, ValueError),
    ({"listed_date": "2005-02-30"}, ValueError),
    ([("listed_date", "2005-06-30")], TypeError),
])
def test_bad_records_fail(record, error):
    with pytest.raises(error):
        Instrument(record)


def test_a_record_goes_through_the_constructor_once():
    rec = stock()
    Instrument(rec)
    with pytest.raises(AttributeError):
        Instrument(rec)


def test_identity_equality_and_hash():
    a, b = Instrument(stock()), Instrument(stock())
    assert a != b and a == a
    assert len({a, b, a}) == 2


def test_text_form():
    assert (repr(Instrument({"order_book_id": "000001.XSHE", "type": "CS"}))
            == "Instrument(order_book_id='000001.XSHE', type='CS')")

    class Fund(Instrument):
        pass

    text = repr(Fund({"listed_date": "2005-06-30", "n": 1}))
    assert text == "Fund(listed_date=datetime.datetime(2005, 6, 30, 0, 0), n=1)"


class Dropper(object):
    """A value whose text form takes its own entry out of the record."""

    def __init__(self, record):
        self.record = record

    def __repr__(self):
        for key in [k for k in self.record if k.startswith("dropped")]:
            del self.record[key]
        self.filler = ["zzzzzzzzzz%04d" % i for i in range(1000)]  # reuses freed memory
        return "v"


def test_text_form_survives_a_value_that_changes_the_record():
    rec = {}
    rec["".join(["dropped", "_key"])] = None  # a key only the record holds
    rec["dropped_key"] = Dropper(rec)
    assert repr(Instrument(rec)) == "Instrument(dropped_key=v)"


@pytest.mark.parametrize("now, expected", [
    (D(2005, 6, 29, 23, 59), False),
    (D(2005, 6, 30), True),
    (D(2008, 1, 1, 10), True),
    (D(2010, 3, 15), True),
    (D(2010, 3, 15, 0, 0, 1), False),
])
def test_listing_uses_calendar_time_with_both_bounds_inclusive(env, now, expected):
    env.calendar_dt = now
    env.trading_dt = D(2008, 1, 1)  # must not matter
    assert Instrument(stock()).listing is expected


def test_listing_reads_de_listed_date_only_when_listed(env):
    inst = Instrument({"listed_date": "2005-06-30"})
    env.calendar_dt = D(2005, 1, 1)
    assert inst.listing is False
    env.calendar_dt = D(2006, 1, 1)
    with pytest.raises(AttributeError):
        inst.listing


def test_listing_from_default_listed_date(env):
    inst = Instrument({"listed_date": "0000-00-00", "de_listed_date": "0000-00-00"})
    env.calendar_dt = D(1990, 1, 1)
    assert inst.listing is True
    env.calendar_dt = D(1989, 12, 31)
    assert inst.listing is False


@pytest.mark.parametrize("record, trading_dt, expected", [
    (stock(), D(2005, 6, 30, 21), 0),
    (stock(), D(2005, 6, 29), -1),
    (stock(), D(2005, 7, 1), 1),
    (stock(), D(2010, 3, 15, 15), 1719),
    (stock(), D(2010, 3, 16), -1),
    (stock(listed_date="0000-00-00"), D(2008, 1, 1), -1),
    (stock(listed_date="1990-01-01"), D(2008, 1, 1), -1),
])
def test_days_from_listed_counts_trading_days(env, record, trading_dt, expected):
    env.trading_dt = trading_dt
    env.calendar_dt = D(1999, 1, 1)  # must not matter
    assert Instrument(record).days_from_listed() == expected


@pytest.mark.parametrize("record, trading_dt, expected", [
    (future(), D(2017, 1, 20, 14, 59), 0),
    (future(), D(2017, 1, 19, 21), 1),
    (future(), D(2017, 1, 21), -1),
    (future(), D(2016, 12, 20), 31),
    (future("IF88"), D(2016, 12, 20), -1),
    (future("IF99"), D(2016, 12, 20), -1),
    (stock(maturity_date="2017-01-20"), D(2016, 12, 20), -1),
    (dict(future(), type="future"), D(2016, 12, 20), -1),
])
def test_days_to_expire(env, record, trading_dt, expected):
    env.trading_dt = trading_dt
    assert Instrument(record).days_to_expire() == expected


def test_days_to_expire_of_future_without_maturity_fails(env):
    env.trading_dt = D(2017, 1, 1)
    rec = future()
    del rec["maturity_date"]
    inst = Instrument(rec)
    with pytest.raises(AttributeError):
        inst.days_to_expire()


@pytest.mark.parametrize("text, member", [
    ("CS", INSTRUMENT_TYPE.CS), ("Future", INSTRUMENT_TYPE.FUTURE),
    ("INDX", INSTRUMENT_TYPE.INDX), ("FenjiA", INSTRUMENT_TYPE.FENJI_A),
    ("PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND),
])
def test_enum_type(text, member):
    assert Instrument({"type": text}).enum_type is member


def test_enum_type_passes_the_host_error_on_and_looks_the_host_up_per_call(monkeypatch):
    inst = Instrument({"type": "Bond"})
    with pytest.raises(NotImplementedError):
        inst.enum_type
    monkeypatch.setattr("kestrix.utils.instrument_type_str2enum", lambda t: ("mapped", t))
    assert inst.enum_type == ("mapped", "Bond")


# --- sector and industry tables -------------------------------------------

SECTORS = ["Energy", "Materials", "ConsumerDiscretionary", "ConsumerStaples", "HealthCare",
           "Financials", "InformationTechnology", "TelecommunicationServices", "Utilities",
           "Industrials"]
# industry section letter -> its division numbers
SECTIONS = [("A", 1, 5), ("B", 6, 12), ("C", 13, 43), ("D", 44, 46), ("E", 47, 50),
            ("F", 51, 52), ("G", 53, 60), ("H", 61, 62), ("I", 63, 65), ("J", 66, 69),
            ("K", 70, 70), ("L", 71, 72), ("M", 73, 75), ("N", 76, 78), ("O", 79, 81),
            ("P", 82, 82), ("Q", 83, 84), ("R", 85, 89), ("S", 90, 90)]
INDUSTRIES = ["%s%02d" % (s, n) for s, lo, hi in SECTIONS for n in range(lo, hi + 1)]


def entries(table, item_type):
    return [(k, v) for k, v in vars(table).items() if isinstance(v, item_type)]


def test_tables_hold_their_entries_in_order_under_their_names():
    sectors = entries(SectorCode, SectorCodeItem)
    assert [k for k, _ in sectors] == SECTORS
    assert all(item.name == k for k, item in sectors)
    industries = entries(IndustryCode, IndustryCodeItem)
    assert [k for k, _ in industries] == INDUSTRIES
    assert all(item.code == k for k, item in industries)


@pytest.mark.parametrize("item, fields", [
    (SectorCode.InformationTechnology,
     ("信息技术", "information technology", "InformationTechnology")),
    (SectorCode.ConsumerDiscretionary,
     ("非必需消费品", "consumer discretionary", "ConsumerDiscretionary")),
    (SectorCode.TelecommunicationServices,
     ("电信服务", "telecommunication services", "TelecommunicationServices")),
])
def test_sector_fields(item, fields):
    assert (item.cn, item.en, item.name) == fields


@pytest.mark.parametrize("code, name", [
    ("J66", "货币金融服务"),
    ("A05", "农、林、牧、渔服务业"),
    ("C20", "木材加工及木、竹、藤、棕、草制品业"),
    ("C37", "铁路、船舶、航空航天和其它运输设备制造业"),
    ("R86", "广播、电视、电影和影视录音制作业"),
    ("S90", "综合"),
])
def test_industry_fields(code, name):
    item = getattr(IndustryCode, code)
    assert (item.code, item.name) == (code, name)


def test_item_text_forms():
    assert str(SectorCode.Utilities) == repr(SectorCode.Utilities) == "Utilities: utilities, 公共服务"
    assert str(IndustryCode.S90) == repr(IndustryCode.S90) == "S90:综合"
    assert repr(IndustryCodeItem(code="X1", name="n")) == "X1:n"


def test_items_compare_by_identity():
    assert SectorCodeItem("能源", "energy", "Energy") != SectorCodeItem("能源", "energy", "Energy")
    assert SectorCode.Energy == SectorCode.Energy


@pytest.mark.parametrize("make", [
    lambda: SectorCodeItem("a", "b"),
    lambda: SectorCodeItem("a", "b", "c", "d"),
    lambda: SectorCodeItem(cn="a", en="b", label="c"),
    lambda: IndustryCodeItem("A01"),
    lambda: IndustryCodeItem(code="A01", title="x"),
])
def test_item_construction_errors(make):
    with pytest.raises(TypeError):
        make()


def test_items_are_read_only_and_tables_closed():
    with pytest.raises(AttributeError):
        SectorCode.Energy.name = "Oil"
    with pytest.raises(AttributeError):
        IndustryCode.A01.code = "Z99"
    with pytest.raises(AttributeError):
        IndustryCode.T91
    with pytest.raises(AttributeError):
        SectorCode.RealEstate


@pytest.mark.parametrize("fn, text, expected", [
    (to_sector_name, "Energy", "Energy"),
    (to_sector_name, "health care", "HealthCare"),
    (to_sector_name, "金融", "Financials"),
    (to_sector_name, "Unknown", "Unknown"),
    (to_industry_code, "A01", "A01"),
    (to_industry_code, "货币金融服务", "J66"),
    (to_industry_code, "Z99", "Z99"),
])
def test_host_text_conversions(fn, text, expected):
    assert fn(text) == expected
