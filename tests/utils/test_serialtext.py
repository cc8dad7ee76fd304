import datetime

import pandas as pd
import pytest

from kestrix.const import (CURRENCY, DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, INSTRUMENT_TYPE,
                           ORDER_STATUS)
from kestrix.events import EVENT
from kestrix.utils.serialtext import (convert_dict_to_json, convert_json_to_dict, custom_decode,
                                      custom_encode)


def test_tagged_texts():
    text = convert_dict_to_json({
        "dt": datetime.datetime(2024, 1, 2, 9, 31, 5, 42),
        "d": datetime.date(2024, 1, 2),
        "e": ORDER_STATUS.FILLED,
        "n": [1, 2.5, "x", None, True],
    })
    assert text == (
        '{"dt": {"__datetime__": true, "as_str": "20240102T09:31:05.000042"}, '
        '"d": {"__date__": true, "as_str": "20240102"}, '
        '"e": {"__enum__": true, "as_str": "ORDER_STATUS.FILLED"}, '
        '"n": [1, 2.5, "x", null, true]}')


@pytest.mark.parametrize("member, text", [
    (DEFAULT_ACCOUNT_TYPE.STOCK, "DEFAULT_ACCOUNT_TYPE.STOCK"),  # valued by an integer
    (INSTRUMENT_TYPE.PUBLIC_FUND, "INSTRUMENT_TYPE.PUBLIC_FUND"),
    (EXECUTION_PHASE.ON_BAR, "EXECUTION_PHASE.ON_BAR"),
    (list(CURRENCY)[0], "CURRENCY." + list(CURRENCY)[0].name),
])
def test_enumeration_members_are_written_by_name(member, text):
    assert custom_encode(member) == {"__enum__": True, "as_str": text}
    assert convert_json_to_dict(convert_dict_to_json([member]))[0] is member


@pytest.mark.parametrize("value, back", [
    (datetime.date(2024, 2, 29), datetime.date(2024, 2, 29)),
    (datetime.date(5, 1, 2), datetime.date(5, 1, 2)),
    (datetime.datetime(2024, 1, 2), datetime.datetime(2024, 1, 2)),
    (datetime.datetime(1, 1, 1, 0, 0, 0, 1), datetime.datetime(1, 1, 1, 0, 0, 0, 1)),
    (datetime.datetime(2024, 1, 2, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
     datetime.datetime(2024, 1, 2, 9, 30)),
    (pd.Timestamp("2024-01-02 09:30:00.123456789"), datetime.datetime(2024, 1, 2, 9, 30, 0, 123456)),
])
def test_dates_and_datetimes_round_trip(value, back):
    got = convert_json_to_dict(convert_dict_to_json({"v": value}))["v"]
    assert got == back and type(got) is type(back)
    assert getattr(got, "tzinfo", None) is None


def test_midnight_datetime_stays_a_datetime():
    assert custom_encode(datetime.datetime(2024, 1, 2))["__datetime__"] is True
    assert list(custom_encode(datetime.datetime(2024, 1, 2))) == ["__datetime__", "as_str"]


def test_nested_values_round_trip():
    value = {"orders": [{"status": ORDER_STATUS.FILLED, "at": datetime.datetime(2024, 1, 2, 14)},
                        [[datetime.date(2023, 12, 29)], {"deep": {"x": ORDER_STATUS.CANCELLED}}]],
             "plain": {"a": [1, "b"]}}
    assert convert_json_to_dict(convert_dict_to_json(value)) == value


class OddText(object):
    """Shows itself as a text no codec can encode."""

    def __str__(self):
        return "odd\ud800"


@pytest.mark.parametrize("value, shown", [
    ({1, 2}, "Unserializable object {1, 2} of type <class 'set'>"),
    (OddText(), "Unserializable object odd\ud800 of type <class '%s.OddText'>" % __name__),
    (EVENT.BAR, "Unserializable object EVENT.BAR of type <enum 'EVENT'>"),
    (datetime.time(9, 30), "Unserializable object 09:30:00 of type <class 'datetime.time'>"),
])
def test_unserializable_values(value, shown):
    with pytest.raises(TypeError) as err:
        convert_dict_to_json({"v": [value]})
    assert str(err.value) == shown


@pytest.mark.parametrize("text, value", [
    ('{"__date__": false, "as_str": "20240102", "extra": 1}', datetime.date(2024, 1, 2)),
    ('{"__datetime__": null, "as_str": "20240102T9:05:03.5"}',
     datetime.datetime(2024, 1, 2, 9, 5, 3, 500000)),
    ('{"__enum__": 0, "as_str": "ORDER_STATUS.FILLED"}', ORDER_STATUS.FILLED),
    ('{"a": {"__date__": 1, "as_str": "20240102"}}', {"a": datetime.date(2024, 1, 2)}),
    ('[{"b": 1}]', [{"b": 1}]),
])
def test_tag_key_alone_decides(text, value):
    assert convert_json_to_dict(text) == value


def test_untagged_mapping_is_returned_itself():
    obj = {"as_str": "20240102"}
    assert custom_decode(obj) is obj


@pytest.mark.parametrize("text, error", [
    ('{"__date__": true}', KeyError),
    ('{"__date__": true, "as_str": "2024-01-02"}', ValueError),
    ('{"__date__": true, "as_str": "20240230"}', ValueError),
    ('{"__datetime__": true, "as_str": "20240102T24:00:00.000000"}', ValueError),
    ('{"__datetime__": true, "as_str": "20240102T09:30:60.000000"}', ValueError),
    ('{"__datetime__": true, "as_str": "20240102"}', ValueError),
    ('{"__datetime__": true, "as_str": 20240102}', TypeError),
    ('{"__enum__": true, "as_str": "ORDER_STATUS"}', ValueError),
    ('{"__enum__": true, "as_str": "const.ORDER_STATUS.FILLED"}', ValueError),
    ('{"__enum__": true, "as_str": "NO_SUCH.FILLED"}', AttributeError),
    ('{"__enum__": true, "as_str": "ORDER_STATUS.NO_SUCH"}', AttributeError),
])
def test_malformed_tagged_objects(text, error):
    with pytest.raises(error):
        convert_json_to_dict(text)


@pytest.mark.parametrize("as_str", ["20240102T09:30:00.000000", "20241231T23:59:59.999999",
                                    "2024012T9:5:3.5", "20240102T09:30:60.000000",
                                    "20240229T00:00:00.000000", "20230229T00:00:00.000000"])
def test_datetime_reading_agrees_with_the_library_reader(as_str):
    try:
        expected = datetime.datetime.strptime(as_str, "%Y%m%dT%H:%M:%S.%f")
    except ValueError as e:
        with pytest.raises(ValueError, match=str(e)):
            custom_decode({"__datetime__": True, "as_str": as_str})
    else:
        assert custom_decode({"__datetime__": True, "as_str": as_str}) == expected
