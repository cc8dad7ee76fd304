import numpy as np
import pytest

from kestrix.data import converter as cv

CONVERTERS = {
    "StockBarConverter": ["open", "close", "high", "low", "limit_up", "limit_down", "volume"],
    "FutureDayBarConverter": ["open", "close", "high", "low", "limit_up", "limit_down", "volume",
                              "basis_spread", "settlement", "prev_settlement"],
    "FundDayBarConverter": ["open", "close", "high", "low", "acc_net_value", "unit_net_value",
                            "discount_rate", "limit_up", "limit_down", "volume"],
    "IndexBarConverter": ["open", "close", "high", "low", "volume"],
    "PublicFundDayBarConverter": ["open", "close", "high", "low", "acc_net_value",
                                  "unit_net_value", "limit_up", "limit_down"],
}


@pytest.mark.parametrize("name,fields", CONVERTERS.items())
def test_rule_tables(name, fields):
    rules = getattr(cv, name)._rules
    assert list(rules) == fields
    for field, rule in rules.items():
        assert isinstance(rule, cv.Rule) and rule.dtype == cv.float64 == np.float64
        if field == "volume":
            assert type(rule.multiplier) is int and rule.multiplier == 1 and rule.round == 0
        else:
            assert rule.multiplier == 0.0001 and rule.round in (2, 3, 4)


@pytest.mark.parametrize("name,field,decimals", [
    ("FundDayBarConverter", "close", 3), ("FundDayBarConverter", "limit_up", 4),
    ("FutureDayBarConverter", "basis_spread", 4), ("StockBarConverter", "close", 2),
])
def test_decimals(name, field, decimals):
    assert getattr(cv, name)._rules[field].round == decimals


@pytest.mark.parametrize("stored,decimals,expected", [
    (25, 3, 0.002), (15, 3, 0.002), (5, 3, 0.0), (125, 2, 0.01), (155, 2, 0.02),
    (-125, 2, -0.01), (123456789, 2, 12345.68),
])
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint32, np.float64])
def test_rounding_ties_to_even(stored, decimals, expected, dtype):
    if stored < 0 and np.dtype(dtype).kind == "u":
        pytest.skip("unsigned")
    conv = cv.Converter({"p": cv.Rule(cv.float64, 0.0001, decimals)})
    data = np.array([stored], dtype=dtype)
    out = conv.convert("p", data)
    assert out.dtype == np.float64
    assert out[0] == expected
    # bit for bit what numpy's own multiply-and-round gives
    assert out.tobytes() == np.round(data * 0.0001, decimals).tobytes()


def test_fast_path_agrees_with_numpy_on_a_random_column():
    rng = np.random.default_rng(1)
    data = rng.integers(-10 ** 9, 10 ** 9, 20000)
    for decimals in (2, 3, 4):
        out = cv.Converter({"p": cv.Rule(cv.float64, 0.0001, decimals)}).convert("p", data)
        assert out.tobytes() == np.round(data * 0.0001, decimals).tobytes()


@pytest.mark.parametrize("dtype", [np.uint32, np.int32, np.int64, np.uint64, np.float64])
def test_fast_path_bit_for_bit_with_numpy(dtype):
    # every decimals count, lengths with vector tails, ties and values past 2**52
    rng = np.random.default_rng(5)
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    lo, hi = (max(info.min, -2 ** 62), min(info.max, 2 ** 62)) if info else (-2 ** 60, 2 ** 60)
    data = np.concatenate([rng.integers(lo, hi, 1027, dtype=np.int64 if lo < 0 else np.uint64),
                           np.arange(-1000, 1000, 5) if lo < 0 else np.arange(0, 2000, 5)])
    data = data.astype(dtype)
    if dtype is np.float64:
        data = np.concatenate([data, [np.nan, np.inf, -np.inf, -0.0, 2.0 ** 52 + 1, 0.5, 2.5]])
    for decimals in range(1, 16):
        for multiplier in (0.0001, 0.37):
            conv = cv.Converter({"p": cv.Rule(cv.float64, multiplier, decimals)})
            for n in (1, 3, 5, 1031, len(data)):
                got = conv.convert("p", data[:n])
                want = np.round(data[:n] * multiplier, decimals)
                assert got.tobytes() == want.tobytes(), (decimals, multiplier, n)


@pytest.mark.parametrize("dtype", ["<i8", "<u4", "<f8"])
def test_misaligned_buffer_goes_through_numpy(monkeypatch, dtype):
    # the native loop reads elements through typed pointers: a buffer at an odd
    # offset is numpy's to convert
    size = np.dtype(dtype).itemsize
    data = np.ndarray(10, dtype, buffer=bytearray(10 * size + 1), offset=1)
    data[:] = np.arange(10) * 12345
    assert not data.flags.aligned
    calls = []
    numpy_round = np.round
    monkeypatch.setattr(np, "round", lambda a, d: calls.append(d) or numpy_round(a, d))
    out = cv.StockBarConverter.convert("close", data)
    assert calls == [2]
    assert out.tobytes() == numpy_round(data * 0.0001, 2).tobytes()


def test_negative_zero_as_numpy():
    out = cv.StockBarConverter.convert("close", np.array([-3], dtype=np.int64))
    assert np.signbit(out[0]) == np.signbit(np.round(np.array([-3]) * 0.0001, 2)[0])


@pytest.mark.parametrize("dtype", [np.int32, np.uint64, np.int64])
def test_volume_keeps_stored_integers(dtype):
    data = np.array([0, 7, 123456], dtype=dtype)
    for conv in (cv.StockBarConverter, cv.IndexBarConverter, cv.FutureDayBarConverter):
        out = conv.convert("volume", data)
        assert out is not data and out.dtype == data.dtype
        np.testing.assert_array_equal(out, data)


@pytest.mark.parametrize("conv,name", [(cv.PublicFundDayBarConverter, "volume"),
                                       (cv.StockBarConverter, "settlement")])
def test_field_without_rule_is_passed_through(conv, name):
    data = np.arange(3)
    assert conv.convert(name, data) is data


def test_zero_round_means_unrounded():
    conv = cv.Converter({"x": cv.Rule(cv.float64, 0.0001, 0), "y": cv.Rule(cv.float64, 0.0001, None)})
    data = np.array([12345], dtype=np.int64)
    assert conv.convert("x", data)[0] == 12345 * 0.0001
    assert conv.convert("y", data)[0] == 12345 * 0.0001


def test_field_type():
    fallback = np.dtype("int32")
    assert cv.StockBarConverter.field_type("volume", fallback) == np.float64
    assert cv.PublicFundDayBarConverter.field_type("volume", fallback) is fallback


def test_generic_path_float32_and_lists():
    conv = cv.Converter({"p": cv.Rule(cv.float64, 0.0001, 2)})
    f32 = np.array([125.0], dtype=np.float32)
    out = conv.convert("p", f32)
    assert out.dtype == (f32 * 0.0001).dtype
    with pytest.raises(TypeError):
        conv.convert("p", ["a"])


def test_empty_and_non_contiguous():
    conv = cv.StockBarConverter
    assert conv.convert("close", np.array([], dtype=np.int64)).shape == (0,)
    data = np.arange(10, dtype=np.int64) * 1234
    np.testing.assert_array_equal(conv.convert("close", data[::3]),
                                  np.round(data[::3] * 0.0001, 2))


def test_rules_held_by_reference():
    rules = {}
    conv = cv.Converter(rules)
    assert conv._rules is rules
    rules["x"] = cv.Rule(cv.float64, 0.0001, 2)
    assert conv.convert("x", np.array([155]))[0] == 0.02


def test_array_subclass_keeps_its_own_arithmetic():
    data = np.ma.masked_array([125, 155], mask=[False, True])
    out = cv.StockBarConverter.convert("close", data)
    assert isinstance(out, np.ma.MaskedArray) and list(out.mask) == [False, True]
    assert out[0] == 0.01
