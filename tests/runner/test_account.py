"""Pricing held stocks from their day-bar arrays gives the closes of the bar map."""
import datetime
import types

import numpy as np
import pytest
from fixtures.bundle import codes_of, make_bundle

from kestrix.model.bar import BarMap
from kestrix.runner import run as kr
from kestrix.runner.account import DayCloses, bar_map_closes


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    # late listings, a de-listing, a stock without rows, suspended days
    return make_bundle(str(tmp_path_factory.mktemp("account") / "bundle"), n_stocks=6, years=1)


def test_day_closes_are_the_bar_maps_closes(bundle):
    source, proxy = kr.open_bundle(bundle.path)
    codes = codes_of(bundle, "CS") + ["000300.XSHG", "510050.XSHG"]
    assert bundle.facts["empty_code"] in codes and bundle.facts["delisted_code"] in codes
    closes = DayCloses(source, proxy)
    bar_map = BarMap(proxy, "1d")
    days = [datetime.datetime(d // 10000, d // 100 % 100, d % 100, 15) for d in bundle.dates]
    # every day forward, then a weekend, a step back, a day after the last and a new code
    steps = days + [days[3] + datetime.timedelta(days=2), days[40], days[-1]
                    + datetime.timedelta(days=3)]
    for k, dt in enumerate(steps):
        bar_map.update_dt(dt)
        asked = codes if k < 100 else codes + ["160105.XSHE"]
        got, expected = closes(asked, bar_map), bar_map_closes(asked, bar_map)
        np.testing.assert_array_equal(got, expected, err_msg=str(dt))
    assert np.isnan(closes(codes, bar_map)).all()


@pytest.mark.parametrize("quantity, stored, env_price, value", [
    (100, 2.5, 9.0, 250.0),           # the stored price
    (100, float("nan"), 3.0, 300.0),  # no price yet: the environment's latest
    (0, float("nan"), float("nan"), 0.0),
])
def test_position_market_value(env, quantity, stored, env_price, value):
    from kestrix.runner.account import StockPosition

    env.data_proxy = types.SimpleNamespace(instruments=lambda code: None)
    env.get_last_price = lambda code: env_price
    position = StockPosition("000001.XSHE")
    position.set_state({"quantity": quantity, "avg_price": 1.0, "last_price": stored})
    assert position.market_value == value
