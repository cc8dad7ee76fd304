"""calladdons: the order functions and the two text helpers."""
import datetime

import pytest

import kestrix.api.calladdons as ca
import kestrix.api.callgate as cg
from fixtures.apienv import in_phase
from fixtures.bounded import assert_unwraps_as_inspect, wrapper_loop_outcomes
from kestrix.const import EXC_TYPE, EXECUTION_PHASE as P
from kestrix.model.order import LimitOrder, MarketOrder, Order
from kestrix.utils.exception import EXC_EXT_NAME, KXInvalidArgument


class Portfolio(object):
    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def order(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


def test_module_bindings():
    assert ca.__all__ == ["order", "order_to", "order", "order_to"]
    assert ca.instruments is cg.instruments and ca.cal_style is cg.cal_style
    assert ca.decorate_api_exc is cg.decorate_api_exc and ca.Order is Order
    for name in ("order", "order_to"):
        func = getattr(ca, name)
        assert func.__name__ == name and "quantity" in func.__doc__
        assert func.__wrapped__.__name__ == name  # the rule's wrapper; no phase gate
        assert func.__wrapped__.__wrapped__.__name__ == name


def test_export_as_api_refuses_a_wrapper_loop_as_inspect_unwrap_does():
    assert_unwraps_as_inspect(wrapper_loop_outcomes(
        "import kestrix.api.calladdons as ca\nWALK = ca.export_as_api"))


@pytest.mark.parametrize("price, style, expected", [
    (None, None, (MarketOrder, None)),
    (10.5, None, (LimitOrder, 10.5)),
    (10, "given", ("given", None)),
])
@pytest.mark.parametrize("func, target", [(ca.order, False), (ca.order_to, True)])
def test_order_hands_the_style_to_the_portfolio(env, func, target, price, style, expected):
    env.portfolio = portfolio = Portfolio([])
    given = MarketOrder() if style else None
    result = func("000001.XSHE", 100, price, given)
    assert result is portfolio.answer
    (args, kwargs), = portfolio.calls
    assert args[:2] == ("000001.XSHE", 100) and len(args) == 3
    assert kwargs == ({"target": True} if target else {})
    if expected[0] == "given":
        assert args[2] is given
    else:
        assert type(args[2]) is expected[0] and args[2].get_limit_price() == expected[1]


def test_order_result_forms(env, instruments):
    env.portfolio = portfolio = Portfolio()
    assert ca.order(instruments[0], 1) is None
    assert portfolio.calls[0][0][0] is instruments[0]  # passed as given
    one = Order()
    portfolio.answer = one
    first, second = ca.order("000001.XSHE", 1), ca.order("000001.XSHE", 1)
    assert first == [one] and first is not second


@pytest.mark.parametrize("phase", list(P))
def test_order_runs_in_every_phase(env, phase):
    env.portfolio = Portfolio([])
    with in_phase(phase):
        assert ca.order_to("000001.XSHE", 2) == []


def test_order_errors(env):
    env.portfolio = Portfolio([])
    with pytest.raises(KXInvalidArgument, match="quantity"):
        ca.order("000001.XSHE", "100", style="never looked at")
    for kwargs, error in [(dict(style="limit"), RuntimeError), (dict(price="ten"), ValueError)]:
        with pytest.raises(error) as info:
            ca.order("000001.XSHE", 100, **kwargs)
        assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.SYSTEM_EXC
    assert env.portfolio.calls == []
    env.portfolio = None
    with pytest.raises(AttributeError) as info:
        ca.order("000001.XSHE", 1)
    assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.SYSTEM_EXC


@pytest.mark.parametrize("codes, split, text", [
    ("000001.XSHE", ", ", "000001.XSHE[平安银行]"),
    ("平安银行", ", ", "平安银行[平安银行]"),
    (["000001.XSHE", "RB1710"], ", ", "000001.XSHE[平安银行], RB1710[螺纹钢1710]"),
    (["000001.XSHE", "RB1710"], " | ", "000001.XSHE[平安银行] | RB1710[螺纹钢1710]"),
    ([["000001.XSHE", "RB1710"], "510050.XSHG"], " | ",
     "000001.XSHE[平安银行], RB1710[螺纹钢1710] | 510050.XSHG[50ETF]"),
    ([], ";", ""),
])
def test_symbol(api_env, codes, split, text):
    with in_phase(P.ON_INIT):
        assert ca.symbol(codes, split) == text
    assert ca.__all__.count("symbol") == 0


@pytest.mark.parametrize("value, error", [("nope", AttributeError), (None, TypeError),
                                          (5, TypeError)])
def test_symbol_errors(api_env, on_bar, value, error):
    with pytest.raises(error):
        ca.symbol(value)


def test_now_time_str_renders_the_trading_time(env):
    env.calendar_dt = datetime.datetime(2016, 7, 5, 21, 5)  # a night session
    env.trading_dt = datetime.datetime(2016, 7, 6, 9, 31)
    assert ca.now_time_str() == "09:31:00"
    assert ca.now_time_str("%Y-%m-%d") == "2016-07-06"
