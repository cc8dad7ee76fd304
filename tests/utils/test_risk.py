import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from fixtures.risk_numpy import numpy_figures
from kestrix.utils import risk as risk_mod
from kestrix.utils.risk import Risk, _annual_factor

ROOT = pathlib.Path(__file__).resolve().parents[2]

HEADLINE = ["return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha",
            "beta", "sharpe", "max_drawdown", "volatility", "annual_volatility",
            "information_ratio", "downside_risk", "sortino", "tracking_error", "calmar"]
PROPERTIES = ["return_rate", "annual_return", "benchmark_return", "benchmark_annual_return",
              "alpha", "beta", "avg_excess_return", "volatility", "annual_volatility",
              "benchmark_volatility", "benchmark_annual_volatility", "max_drawdown",
              "tracking_error", "annual_tracking_error", "information_ratio", "sharpe",
              "downside_risk", "annual_downside_risk", "sortino", "calmar"]
CACHES = ["_alpha", "_beta", "_sharpe", "_max_drawdown", "_volatility", "_annual_volatility",
          "_benchmark_volatility", "_benchmark_annual_volatility", "_information_ratio",
          "_sortino", "_tracking_error", "_annual_tracking_error", "_downside_risk",
          "_annual_downside_risk", "_calmar", "_avg_excess_return"]
# Figures built from sums and arithmetic only: numpy's summation order is
# reproduced, so these agree with numpy bit for bit. The others go through
# log1p/exp or numpy's BLAS covariance and agree to a relative 1e-12.
EXACT = ["avg_excess_return", "volatility", "annual_volatility", "benchmark_volatility",
         "benchmark_annual_volatility", "tracking_error", "annual_tracking_error",
         "information_ratio", "sharpe", "downside_risk", "annual_downside_risk", "sortino"]
CLOSE = ["return_rate", "annual_return", "benchmark_return", "benchmark_annual_return", "beta",
         "alpha", "max_drawdown", "calmar"]

R3 = [0.01, -0.02, 0.03]
B3 = [0.005, -0.01, 0.02]


def example():
    return Risk(np.array(R3), np.array(B3), 0.0244, 365)


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def series(n, seed=11):
    rng = np.random.default_rng(seed + n)
    r = rng.normal(0.0005, 0.01, n)
    b = 0.6 * r + rng.normal(0.0002, 0.008, n)
    return r, b


def test_constants():
    assert (risk_mod.APPROX_BDAYS_PER_MONTH, risk_mod.APPROX_BDAYS_PER_YEAR,
            risk_mod.MONTHS_PER_YEAR, risk_mod.WEEKS_PER_YEAR) == (21, 244, 12, 52)
    assert (risk_mod.DAILY, risk_mod.WEEKLY, risk_mod.MONTHLY, risk_mod.YEARLY) == (
        "daily", "weekly", "monthly", "yearly")
    assert list(risk_mod.ANNUALIZATION_FACTORS.items()) == [
        ("daily", 244), ("weekly", 52), ("monthly", 12)]
    assert [_annual_factor(p) for p in ("daily", "weekly", "monthly")] == [244, 52, 12]


@pytest.mark.parametrize("name, text", [
    ("return_rate", "0.019494"), ("annual_return", "0.019494"),
    ("benchmark_return", "0.014849"), ("beta", "1.666667"), ("alpha", "-0.3904"),
    ("volatility", "0.0251661"), ("annual_volatility", "0.393107"),
    ("max_drawdown", "0.02"), ("tracking_error", "0.0104083"),
    ("annual_tracking_error", "0.162583"), ("information_ratio", "2.50128"),
    ("avg_excess_return", "0.00656667"), ("sharpe", "4.07590"),
    ("downside_risk", "0.00707107"), ("annual_downside_risk", "0.110454"),
    ("sortino", "14.5062"), ("calmar", "0.9747"),
])
def test_worked_example(name, text):
    value = getattr(example(), name)
    decimals = len(text.split(".")[1])
    assert type(value) is float
    assert abs(value - float(text)) <= 0.5 * 10 ** -decimals


def test_worked_example_fields():
    risk = example()
    assert risk._daily_risk_free_rate == pytest.approx(0.0001, rel=1e-15)
    assert risk._annual_factor == 244 and risk._risk_free_rate == 0.0244


def test_all_keys_order_and_floats():
    risk = example()
    expected = {key: getattr(example(), "return_rate" if key == "return" else key)
                for key in HEADLINE}
    figures = risk.all()
    assert list(figures) == HEADLINE
    assert all(type(v) is float for v in figures.values())
    assert figures == expected
    assert risk.all() == figures


NAN = float("nan")
ONE_RETURN = {
    "beta": NAN, "alpha": NAN, "information_ratio": NAN, "sharpe": NAN, "sortino": NAN,
    "calmar": NAN, "volatility": 0.0, "annual_volatility": 0.0, "tracking_error": 0.0,
    "annual_tracking_error": 0.0, "downside_risk": 0.0, "annual_downside_risk": 0.0,
    "max_drawdown": 0.0, "benchmark_volatility": 0.0, "benchmark_annual_volatility": 0.0,
}
EMPTY = {
    "return_rate": 0.0, "annual_return": 0.0, "benchmark_return": 0.0,
    "benchmark_annual_return": 0.0, "max_drawdown": NAN, "calmar": NAN, "volatility": 0.0,
    "annual_volatility": 0.0, "benchmark_volatility": 0.0, "benchmark_annual_volatility": 0.0,
    "tracking_error": 0.0, "annual_tracking_error": 0.0, "downside_risk": 0.0,
    "annual_downside_risk": 0.0, "avg_excess_return": NAN, "alpha": NAN, "beta": NAN,
    "information_ratio": NAN, "sharpe": NAN, "sortino": NAN,
}


@pytest.mark.parametrize("r, b, expected", [
    ([0.01], [0.005], ONE_RETURN),
    ([-0.03], [0.02], ONE_RETURN),
    ([], [], EMPTY),
], ids=["one-gain", "one-loss", "empty"])
def test_short_series(r, b, expected):
    risk = Risk(np.array(r, dtype=float), np.array(b, dtype=float), 0.03, 30)
    for name, want in expected.items():
        got = getattr(risk, name)
        assert type(got) is float, name
        if math.isnan(want):
            assert math.isnan(got), name
        else:
            # exactly 0.0, not a tiny number nor -0.0
            assert got == 0.0 and math.copysign(1.0, got) == 1.0, name
    if r:
        assert risk.return_rate == pytest.approx(r[0], rel=1e-15)
    assert list(risk.all()) == HEADLINE


@pytest.mark.parametrize("r, b, expected", [
    # never below an earlier peak
    ([0.01, 0.02, 0.0, 0.005], [0.0, 0.01, -0.01, 0.0],
     {"max_drawdown": 0.0, "calmar": NAN}),
    # a first-period loss alone is no drawdown
    ([-0.05, 0.01, 0.02], [0.0, 0.0, 0.01], {"max_drawdown": 0.0, "calmar": NAN}),
    # the strategy is its benchmark
    ([0.01, -0.02, 0.03], [0.01, -0.02, 0.03],
     {"tracking_error": 0.0, "annual_tracking_error": 0.0, "information_ratio": NAN,
      "downside_risk": 0.0, "sortino": NAN, "beta": 1.0}),
    # flat returns
    ([0.0, 0.0, 0.0, 0.0], [0.01, -0.01, 0.0, 0.01], {"volatility": 0.0, "sharpe": NAN}),
    # a flat benchmark: 0 / 0 covariance ratio
    ([0.01, -0.02, 0.03], [0.001, 0.001, 0.001], {"beta": NAN, "alpha": NAN}),
    # a loss of everything and more: the logarithms turn NaN
    ([0.01, -1.5, 0.02], [0.0, 0.01, 0.0], {"return_rate": NAN, "max_drawdown": NAN}),
], ids=["rising", "first-loss", "same-as-benchmark", "flat", "flat-benchmark", "below-minus-one"])
def test_degenerate_series(r, b, expected):
    risk = Risk(np.array(r), np.array(b), 0.03, 100)
    for name, want in expected.items():
        assert same(getattr(risk, name), want), name


@pytest.mark.parametrize("period, factor", [("daily", 244), ("weekly", 52), ("monthly", 12)])
@pytest.mark.parametrize("n", [9, 129, 250, 2500, 8193, 20000, 1_000_000])
def test_matches_numpy(n, period, factor):
    r, b = series(n)
    days = n * 365 // factor + 3
    want = numpy_figures(r, b, 0.03, days, period)
    risk = Risk(r, b, 0.03, days, period)
    got = {name: getattr(risk, name) for name in PROPERTIES}
    for name in EXACT:
        assert got[name] == want[name], name
    for name in CLOSE:
        assert got[name] == pytest.approx(want[name], rel=1e-12, abs=0), name
    assert risk._annual_factor == factor and risk._daily_risk_free_rate == 0.03 / factor


def test_reading_order_does_not_change_values():
    r, b = series(300)
    forward = Risk(r, b, 0.03, 400).all()
    backward = Risk(r, b, 0.03, 400)
    values = {name: getattr(backward, name) for name in reversed(PROPERTIES)}
    for key in HEADLINE:
        assert same(values["return_rate" if key == "return" else key], forward[key]), key
    assert backward.max_drawdown == values["max_drawdown"] >= 0


@pytest.mark.parametrize("make", [
    lambda a: a.tolist(),
    lambda a: np.repeat(a, 2)[::2],
    lambda a: a[::-1].copy()[::-1],
    lambda a: np.ascontiguousarray(a, dtype=">f8"),
], ids=["list", "strided", "reversed-view", "big-endian"])
def test_other_inputs_give_the_same_figures(make):
    r, b = series(700)
    want = Risk(r, b, 0.03, 1000).all()
    got = Risk(make(r), make(b), 0.03, 1000).all()
    assert all(same(got[k], want[k]) for k in HEADLINE)


def test_integer_returns_convert():
    risk = Risk(np.array([0, 1, 0]), [0, 0, 1], 0.0, 365)
    assert risk.return_rate == pytest.approx(1.0) and risk.volatility == pytest.approx(
        np.std([0.0, 1.0, 0.0], ddof=1))


def test_inputs_are_never_written():
    r, b = series(500)
    r_copy, b_copy = r.copy(), b.copy()
    r.flags.writeable = False
    b.flags.writeable = False
    risk = Risk(r, b, 0.03, 700)
    assert risk._portfolio is r and risk._benchmark is b
    for name in PROPERTIES:
        getattr(risk, name)
    risk._calc_downside_risk()
    risk.all()
    assert np.array_equal(r, r_copy) and np.array_equal(b, b_copy)


def test_caches_fill_on_first_read():
    risk = example()
    assert all(getattr(risk, name) is None for name in CACHES)
    assert not hasattr(risk, "_avg_tracking_return")
    risk.volatility
    assert risk._annual_volatility is not None and risk._benchmark_volatility is None
    risk.alpha
    assert risk._beta is not None
    assert risk._avg_excess_return is None
    risk.tracking_error
    assert risk._annual_tracking_error is not None
    assert risk._avg_tracking_return == pytest.approx(np.mean(np.subtract(R3, B3)), rel=1e-15)
    assert risk._calc_tracking_error() is None
    assert risk.tracking_error == pytest.approx(0.0104083, abs=5e-8)


def test_nan_is_a_filled_cache():
    risk = Risk(np.array(R3), np.array([0.001] * 3), 0.03, 100)
    assert math.isnan(risk.beta)
    assert math.isnan(risk._beta)


def test_all_releases_the_series():
    r, b = series(50)
    risk = Risk(r, b, 0.03, 70)
    first = risk.all()
    assert risk._portfolio is None and risk._benchmark is None
    assert risk.all() == first
    assert risk.annual_tracking_error == risk._annual_tracking_error is not None
    assert risk.annual_downside_risk == risk._annual_downside_risk is not None
    assert risk.avg_excess_return == risk._avg_excess_return
    for name in ("benchmark_volatility", "benchmark_annual_volatility"):
        with pytest.raises(TypeError):
            getattr(risk, name)
    with pytest.raises(TypeError):
        risk._calc_volatility()


def test_average_excess_return_lost_when_both_ratios_take_nan():
    flat = np.zeros(4)
    risk = Risk(flat, flat.copy(), 0.03, 10)
    figures = risk.all()
    assert math.isnan(figures["sharpe"]) and math.isnan(figures["sortino"])
    assert risk._avg_excess_return is None
    with pytest.raises(TypeError):
        risk.avg_excess_return


@pytest.mark.parametrize("period", ["yearly", "hourly", "Daily", None])
def test_period_outside_the_table(period):
    text = "period cannot be %s, possible values: daily, weekly, monthly" % period
    with pytest.raises(ValueError) as err:
        Risk(np.array(R3), np.array(B3), 0.03, 365, period)
    assert str(err.value) == text
    with pytest.raises(ValueError, match="^" + text + "$"):
        _annual_factor(period)


def test_keyword_arguments_and_weekly_fields():
    risk = Risk(daily_returns=np.array(R3), benchmark_daily_returns=np.array(B3),
                risk_free_rate=0.052, days=21, period="weekly")
    assert risk._annual_factor == 52 and risk._daily_risk_free_rate == 0.052 / 52
    assert risk.annual_volatility == risk.volatility * 52 ** 0.5
    assert risk.annual_return == (1 + risk.return_rate) ** (365 / 21) - 1


@pytest.mark.parametrize("r, b", [(R3, B3[:2]), (R3, B3[:1]), ([], B3[:1])])
def test_different_lengths(r, b):
    with pytest.raises(AssertionError) as err:
        Risk(np.array(r), np.array(b), 0.03, 365)
    assert err.value.args == ()


class ClaimsThree(list):
    def __len__(self):
        return 3


@pytest.mark.parametrize("r, b", [(ClaimsThree([0.01] * 100000), [0.0] * 3),
                                  ([0.01] * 3, ClaimsThree([0.0] * 100000))],
                         ids=["returns", "benchmark"])
def test_lengths_are_those_of_the_series_read(r, b):
    with pytest.raises(AssertionError):
        Risk(r, b, 0.03, 365)


def test_different_lengths_under_optimised_interpreter():
    # -O drops assert statements; the length check must stand regardless.
    code = (
        "import numpy as np\n"
        "from kestrix.utils.risk import Risk\n"
        "assert False\n"
        "try:\n"
        "    Risk(np.zeros(3), np.zeros(1), 0.03, 365)\n"
        "except AssertionError as e:\n"
        "    print('raised', e.args)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], cwd=ROOT, check=True,
                         capture_output=True, text=True)
    assert out.stdout == "raised ()\n"


def test_zero_days():
    with pytest.raises(ZeroDivisionError):
        Risk(np.array(R3), np.array(B3), 0.03, 0)


@pytest.mark.parametrize("r, b, error", [
    (np.zeros((2, 2)), np.zeros((2, 2)), ValueError),
    (["a", "b"], [0.0, 0.1], ValueError),
    (np.array(["0.1", "0.2"]), [0.0, 0.1], TypeError),
    (3.0, [0.1], TypeError),
])
def test_bad_series(r, b, error):
    with pytest.raises(error):
        Risk(r, b, 0.03, 365)
