import numpy as np
import pytest

from fixtures.bcolzwrite import write_ctable
from kestrix.data import converter as cv
from kestrix.data.ohlcbank import DayBarStore

STOCK_FIELDS = ["open", "close", "high", "low", "limit_up", "limit_down", "volume"]


def store(bundle, name="stocks.bcolz", conv=cv.StockBarConverter):
    return DayBarStore(bundle.file(name), conv)


@pytest.mark.parametrize("fixture", ["bundle", "bundle_default"])
def test_every_stock_every_field(request, fixture):
    bundle = request.getfixturevalue(fixture)
    s = store(bundle)
    table = bundle["stocks.bcolz"]
    for code in table.line_map:
        bars = s.get_bars(code)
        rows = table.rows(code)
        assert bars.dtype.names == tuple(["datetime"] + STOCK_FIELDS)
        assert bars.dtype["datetime"] == np.uint64
        assert all(bars.dtype[f] == np.float64 for f in STOCK_FIELDS)
        np.testing.assert_array_equal(bars["datetime"], rows["date"].astype(np.uint64) * 1000000)
        for f in STOCK_FIELDS[:-1]:
            assert bars[f].tobytes() == np.round(rows[f] * 0.0001, 2).tobytes(), f
        np.testing.assert_array_equal(bars["volume"], rows["volume"])


@pytest.mark.parametrize("name,conv", [
    ("indexes.bcolz", cv.IndexBarConverter), ("futures.bcolz", cv.FutureDayBarConverter),
    ("funds.bcolz", cv.FundDayBarConverter), ("public_funds.bcolz", cv.PublicFundDayBarConverter),
])
def test_families(bundle, name, conv):
    s = store(bundle, name, conv)
    table = bundle[name]
    for code in table.line_map:
        bars = s.get_bars(code)
        rows = table.rows(code)
        assert list(bars.dtype.names) == ["datetime"] + table.names[1:]
        for f in table.names[1:]:
            rule = conv._rules.get(f)
            if rule is None:
                # no rule: the stored values in the stored type
                assert bars.dtype[f] == rows[f].dtype
                np.testing.assert_array_equal(bars[f], rows[f])
            elif rule.multiplier == 1:
                np.testing.assert_array_equal(bars[f], rows[f].astype(np.float64))
            else:
                assert bars[f].tobytes() == np.round(rows[f] * 0.0001, rule.round).tobytes()


def test_index_table_has_the_reference_index(bundle):
    s = store(bundle, "indexes.bcolz", cv.IndexBarConverter)
    assert s.get_date_range("000001.XSHG") == (int(bundle.dates[0]), int(bundle.dates[-1]))


def test_volume_encodes_instrument_and_day(bundle):
    # a wrong row offset shows in the encoded volume at once
    bars = store(bundle).get_bars("000002.XSHE")
    day = np.searchsorted(bundle.dates, bars["datetime"] // 1000000)
    np.testing.assert_array_equal(bars["volume"], 3 * 100000 + day)


def test_field_list_is_changed_in_place(bundle):
    fields = ["datetime", "close", "open"]
    bars = store(bundle).get_bars("000001.XSHE", fields)
    assert fields == ["close", "open"]
    assert bars.dtype.names == ("datetime", "close", "open")


def test_second_datetime_is_looked_up_as_a_column(bundle):
    with pytest.raises(KeyError):
        store(bundle).get_bars("000001.XSHE", ["datetime", "close", "datetime"])


@pytest.mark.parametrize("fields,dtype", [(["close"], np.float64), (["volume"], np.uint64)])
def test_one_field_path(bundle, fields, dtype):
    out = store(bundle).get_bars("000001.XSHE", fields)
    rows = bundle["stocks.bcolz"].rows("000001.XSHE")
    assert out.ndim == 1 and out.dtype == dtype and out.dtype.names is None
    np.testing.assert_array_equal(out, cv.StockBarConverter.convert(fields[0], rows[fields[0]]))


def test_volume_with_another_field_is_double(bundle):
    bars = store(bundle).get_bars("000001.XSHE", ["volume", "close"])
    assert bars.dtype["volume"] == np.float64


def test_public_fund_volume_keeps_stored_type(bundle):
    s = store(bundle, "public_funds.bcolz", cv.PublicFundDayBarConverter)
    bars = s.get_bars("000198.OF")
    assert bars.dtype["volume"] == np.int64


def test_empty_field_list_gives_datetime_only(bundle):
    bars = store(bundle).get_bars("000001.XSHE", [])
    rows = bundle["stocks.bcolz"].rows("000001.XSHE")
    assert bars.dtype.names == ("datetime",)
    np.testing.assert_array_equal(bars["datetime"], rows["date"].astype(np.uint64) * 1000000)


def test_unknown_code_prints_and_answers_none(bundle, capsys):
    assert store(bundle).get_bars("999999.XSHE") is None
    assert capsys.readouterr().out == "No data for 999999.XSHE\n"


def test_message_goes_through_the_catalogue(bundle, capsys, monkeypatch):
    import kestrix.utils.i18n as i18n
    monkeypatch.setattr(i18n, "gettext", lambda t: "[" + t + "]")
    store(bundle).get_bars("nope")
    assert capsys.readouterr().out == "[No data for nope]\n"


def test_empty_range(bundle):
    s = store(bundle)
    code = bundle.facts["empty_code"]
    bars = s.get_bars(code)
    assert len(bars) == 0 and bars.dtype.names == tuple(["datetime"] + STOCK_FIELDS)
    # no rows of its own: asked for its dates it answers as an unknown code
    with pytest.raises(KeyError):
        s.get_date_range(code)
    with pytest.raises(KeyError):
        s.get_date_range("999999.XSHE")


def test_date_range(bundle):
    rows = bundle["stocks.bcolz"].rows("000002.XSHE")
    assert store(bundle).get_date_range("000002.XSHE") == (int(rows["date"][0]),
                                                           int(rows["date"][-1]))


@pytest.mark.parametrize("fields,error", [(("close", "open"), AttributeError),
                                          ("close", AttributeError), (["nope", "open"], KeyError)])
def test_bad_field_requests(bundle, fields, error):
    with pytest.raises(error):
        store(bundle).get_bars("000001.XSHE", fields)


def test_remove_():
    values = [1, 2, 1]
    DayBarStore._remove_(values, 1)
    DayBarStore._remove_(values, 5)
    assert values == [2, 1]


def test_attributes(bundle):
    s = store(bundle)
    assert s._converter is cv.StockBarConverter
    assert s._index == bundle["stocks.bcolz"].line_map


class Halving(object):
    """A converter of the host's: the store asks it for every field."""

    def convert(self, name, data):
        return data / 2

    def field_type(self, name, dt):
        return np.dtype("float32")


@pytest.mark.parametrize("conv", [Halving(), type("Sub", (cv.Converter,), {
    "convert": lambda self, name, data: data / 2,
    "field_type": lambda self, name, dt: np.dtype("float32")})({})])
def test_other_converters_are_called(bundle, conv):
    bars = DayBarStore(bundle.file("stocks.bcolz"), conv).get_bars("000001.XSHE")
    rows = bundle["stocks.bcolz"].rows("000001.XSHE")
    assert bars.dtype["close"] == np.float32
    np.testing.assert_array_equal(bars["close"], (rows["close"] / 2).astype(np.float32))


def small_table(path, columns, line_map):
    write_ctable(path, columns, attrs={"line_map": line_map})
    return path


def test_one_field_table_with_fields_none(tmp_path):
    path = small_table(str(tmp_path / "t"), [("date", np.array([20200102, 20200103], np.uint32)),
                                             ("close", np.array([125, 155], np.int64))],
                       {"A": [0, 2]})
    out = DayBarStore(path, cv.StockBarConverter).get_bars("A")
    np.testing.assert_array_equal(out, [0.01, 0.02])


def test_line_map_ranges(tmp_path):
    columns = [("date", np.arange(20200101, 20200106, dtype=np.int64)),
               ("close", np.arange(5, dtype=np.int64) * 10000)]
    path = small_table(str(tmp_path / "t"), columns, {"last": [3, 5], "one": [2, 3]})
    s = DayBarStore(path, cv.StockBarConverter)
    np.testing.assert_array_equal(s.get_bars("last", ["close", "datetime"])["close"], [3.0, 4.0])
    assert s.get_date_range("one") == (20200103, 20200103)
    assert s.get_date_range("last") == (20200104, 20200105)
    # a range past the table's end is a damaged table, refused when it opens
    path = small_table(str(tmp_path / "u"), columns, {"past": [3, 99], "one": [2, 3]})
    with pytest.raises(OSError) as e:
        DayBarStore(path, cv.StockBarConverter)
    assert e.value.filename == str(tmp_path / "u" / "__attrs__")


def test_table_without_line_map(tmp_path):
    path = str(tmp_path / "t")
    write_ctable(path, [("date", np.zeros(1, np.uint32)), ("close", np.zeros(1, np.int64))])
    with pytest.raises(KeyError):
        DayBarStore(path, cv.StockBarConverter)


def spelled_out_bars(conv, columns, s, e, fields):
    """get_bars as its algorithm reads, step by step in numpy."""
    layout = [("datetime", "<u8")] + [(f, conv.field_type(f, columns[f].dtype)) for f in fields]
    out = np.empty(e - s, dtype=layout)
    for f in fields:
        data, rule = columns[f][s:e], conv._rules.get(f)
        if rule is not None:
            data = data * rule.multiplier
            if rule.round:
                data = np.round(data, rule.round)
        out[f] = data
    out["datetime"] = columns["date"][s:e]
    out["datetime"] *= 1000000
    return out


def awkward_values(dtype, n, rng):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, n).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        v[:4] = [info.min, info.max, 0, 1]
        return v
    # ties of every decimals count, values past 2**52 and the special values
    v = np.concatenate([np.arange(-500, 500) * 5 + rng.integers(0, 2, 1000) * 0.5,
                        rng.standard_normal(n - 1008) * 10.0 ** rng.integers(0, 17, n - 1008),
                        [np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.5, 2.0 ** 53 + 2, -2.5]])
    return v.astype(dtype)


@pytest.mark.parametrize("dtype", ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f4", "f8"])
def test_every_stored_type_converts_as_numpy_does(tmp_path, dtype):
    # every kind of field (scaled with and without rounding, volume-like, no
    # rule) of every stored type, into records whose fields lie at odd offsets,
    # bit for bit what the algorithm gives in numpy
    rng = np.random.default_rng(7)
    n = 1500
    values = awkward_values(dtype, n, rng)
    columns = {"date": np.arange(20000101, 20000101 + n, dtype=np.uint32)}
    rules = {"unit": cv.Rule(cv.float64, 1, 0)}
    for d in range(6):
        for i, multiplier in enumerate((0.0001, 0.37, -3.1)):
            rules["p%d_%d" % (d, i)] = cv.Rule(cv.float64, multiplier, d)
    names = list(rules) + ["raw"]
    for name in names:
        columns[name] = values
    ranges = {"A": [0, n], "B": [5, 1203], "C": [1, 2]}
    path = str(tmp_path / "t")
    write_ctable(path, [(name, columns[name]) for name in ["date"] + names], chunklen=700,
                 attrs={"line_map": ranges})
    conv = cv.Converter(rules)
    s = DayBarStore(path, conv)
    for code, (first, end) in ranges.items():
        got = s.get_bars(code)
        want = spelled_out_bars(conv, columns, first, end, names)
        assert got.dtype == want.dtype
        for name in names:
            assert got[name].tobytes() == want[name].tobytes(), (code, name)
        assert got.tobytes() == want.tobytes()
        for name, rule in rules.items():
            one = columns[name][first:end] * rule.multiplier
            if rule.round:
                one = np.round(one, rule.round)
            assert s.get_bars(code, [name]).tobytes() == one.tobytes(), (code, name)
