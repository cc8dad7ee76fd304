"""Every API function through the stand-in environment of a daily run over a
generated bundle: the host's data proxy before the default data source, the
runner's broker and stock account under the portfolio."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest

import kestrix.api.calladdons as ca
import kestrix.api.callgate as cg
from fixtures.apienv import in_phase
from fixtures.bundle import codes_of, make_bundle
from kestrix.const import EXECUTION_PHASE as P, ORDER_STATUS
from kestrix.core.watchpool import StrategyUniverse
from kestrix.data.data_proxy import DataProxy
from kestrix.data.feedcore import BaseDataSource
from kestrix.environment import Environment
from kestrix.model.order import Order
from kestrix.model.portfolio import Portfolio
from kestrix.runner.account import STOCK, StockAccount
from kestrix.runner.broker import DailyBroker
from kestrix.utils.exception import KXInvalidArgument

DAY_ROW = 120  # the run's current day: this row of the calendar


def day(d):
    d = int(d)
    return datetime.date(d // 10000, d // 100 % 100, d % 100)


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_bundle(str(tmp_path_factory.mktemp("api") / "b"), n_stocks=4, years=2)


@pytest.fixture(scope="module")
def source(bundle):
    return BaseDataSource(bundle.path)


@pytest.fixture
def run(bundle, source):
    saved = Environment._env
    today = day(bundle.dates[DAY_ROW])
    config = types.SimpleNamespace(base=types.SimpleNamespace(
        frequency="1d", start_date=today, end_date=today, accounts={STOCK: 1e6}))
    env = Environment(config)
    env.data_proxy = DataProxy(source)
    env.universe = StrategyUniverse()
    env.broker = DailyBroker(env)
    env.portfolio = Portfolio(today, 1.0, 1e6, {STOCK: StockAccount(1e6)})
    env.calendar_dt = env.trading_dt = datetime.datetime.combine(today, datetime.time(15))
    yield types.SimpleNamespace(env=env, today=today, bundle=bundle, source=source,
                                yesterday=day(bundle.dates[DAY_ROW - 1]))
    Environment._env = saved


def stock_rows(run, k=0):
    code = codes_of(run.bundle, "CS")[k]
    rows = run.bundle.tables["stocks.bcolz"].rows(code)
    return code, rows, int(np.searchsorted(rows["date"], int(run.bundle.dates[DAY_ROW]), "right"))


@pytest.mark.parametrize("phase, last", [(P.ON_BAR, 0), (P.BEFORE_TRADING, 1)])
def test_history_bars(run, phase, last):
    code, rows, end = stock_rows(run)
    end -= last
    with in_phase(phase):
        volume = cg.history_bars(code, 5, "1d", "volume", adjust_type="none")
        bars = cg.history_bars(run.env.data_proxy.instruments(code), 3, "1d")
    assert list(volume) == list(rows["volume"][end - 5:end])
    assert bars.dtype.names == ("datetime", "open", "high", "low", "close", "volume")
    assert list(bars["datetime"] // 1000000) == list(rows["date"][end - 3:end])


def test_history_bars_skips_suspended_days(run):
    (code, days), = run.bundle.facts["suspended"].items()
    rows = run.bundle.tables["stocks.bcolz"].rows(code)
    after = int(np.searchsorted(rows["date"], days[-1], "right")) + 2
    run.env.calendar_dt = datetime.datetime.combine(day(rows["date"][after - 1]),
                                                    datetime.time(15))
    with in_phase(P.ON_BAR):
        kept = cg.history_bars(code, 5, "1d", "volume")
        every = cg.history_bars(code, 5, "1d", "volume", skip_suspended=False)
    assert 0 not in kept and list(every)[:3] == [0, 0, 0]


def test_current_snapshot_and_yield_curve(run):
    code, rows, end = stock_rows(run)
    with in_phase(P.ON_BAR):
        snap = cg.current_snapshot(code)
        curve = cg.get_yield_curve()
        one = cg.get_yield_curve(run.yesterday, tenor="1Y")
        with pytest.raises(KXInvalidArgument, match="get_yield_curve"):
            cg.get_yield_curve(run.today)
    assert snap.last == pytest.approx(rows["close"][end - 1] / 1e4, abs=0.005)
    assert list(curve.index) == [pd.Timestamp(run.yesterday)] and "10Y" in curve.columns
    assert one.iloc[0] == curve["1Y"].iloc[0]


def test_reference_data(run):
    bundle, today = run.bundle, run.today
    with in_phase(P.ON_INIT):
        table = cg.all_instruments()
        stocks = cg.all_instruments("Stock")
        funds = cg.all_instruments("Fund")
        codes = codes_of(bundle, "CS")
        assert cg.instruments(codes[0]).order_book_id == codes[0]
        assert [i.order_book_id for i in cg.instruments(codes[:2] + ["nope"])] == codes[:2]
        assert cg.sector("Financials") == [c for c in codes if run.env.data_proxy.instruments(
            c).sector_code == "Financials"]
        assert cg.industry(cg.industry_code.J66) == [codes[0]]
        dates = cg.get_trading_dates(run.yesterday, today)
        prev = cg.get_previous_trading_date(today)
        nxt = cg.get_next_trading_date(today, 2)
    listed = [r for r in bundle.instruments if
              pd.Timestamp(r["listed_date"]) <= pd.Timestamp(today) and
              (r["de_listed_date"] == "0000-00-00" or
               pd.Timestamp(today) <= pd.Timestamp(r["de_listed_date"]))]
    assert set(table["order_book_id"]) == {r["order_book_id"] for r in listed}
    assert set(stocks["type"]) == {"CS"} and "sector_code" in stocks.columns
    assert set(funds["type"]) <= {"ETF", "LOF", "FenjiA"} and len(funds.columns) == 5
    assert dates == [run.yesterday, today]
    assert prev == pd.Timestamp(run.yesterday) and nxt == pd.Timestamp(
        day(bundle.dates[DAY_ROW + 2]))


def test_get_dividend(run):
    divs = run.bundle.tables["original_dividends.bcolz"]
    code = next(iter(divs.line_map))
    rows = divs.rows(code)
    announced = int(rows["announcement_date"][0])
    run.env.trading_dt = datetime.datetime.combine(day(announced) + datetime.timedelta(days=1),
                                                   datetime.time(15))
    with in_phase(P.ON_BAR):
        got = cg.get_dividend(code, day(announced))
        assert list(got["announcement_date"]) == [announced]
        assert len(cg.get_dividend(code, day(announced) - datetime.timedelta(days=30))) == 1


def test_universe(run):
    codes = codes_of(run.bundle, "CS")
    with in_phase(P.ON_INIT):
        cg.subscribe(codes[:2])
        cg.unsubscribe(codes[0])
        assert run.env.get_universe() == {codes[1]}
        cg.update_universe([run.env.data_proxy.instruments(codes[2])])
    assert run.env.get_universe() == {codes[2]}
    assert run.env.get_universe() is not run.env.get_universe()


def test_orders_and_plots(run):
    code, rows, end = stock_rows(run)
    with in_phase(P.ON_BAR):
        placed = ca.order(code, 100)
        limit = ca.order_to(code, 300, 1.0)
        assert [type(o) for o in placed + limit] == [Order, Order]
        assert limit[0].quantity == 300 and limit[0].price == 1.0
        assert cg.get_open_orders() == placed + limit
        assert cg.get_order(placed[0]) is placed[0]
        assert cg.cancel_order(limit[0]) is limit[0]
        assert limit[0].status == ORDER_STATUS.CANCELLED
        assert cg.get_open_orders() == placed
        cg.plot("cash", 1.5)
        assert ca.symbol([code]) == "{}[Stock 0]".format(code)
        assert ca.now_time_str() == "15:00:00"
    assert run.env.plot_store.get_plots()["cash"] == {run.env.trading_dt: 1.5}


def test_first_day_of_the_calendar(run):
    first = day(run.bundle.dates[0])
    run.env.calendar_dt = run.env.trading_dt = datetime.datetime.combine(first, datetime.time(9))
    code, _, _ = stock_rows(run)
    with in_phase(P.BEFORE_TRADING):
        window = cg.history_bars(code, 5, "1d", ["datetime", "close"])
        assert len(window) == 0 and window.dtype.names == ("datetime", "close")
        assert cg.get_yield_curve() is None
        assert cg.get_previous_trading_date(first) is None


@pytest.mark.parametrize("phase", [P.ON_INIT, P.BEFORE_TRADING])
def test_yield_curve_of_a_date_on_the_first_day_of_the_calendar(run, phase):
    # no trading day before the current one: a date before the current trading
    # date is answered, one on or after it is the user's error
    first = day(run.bundle.dates[0])
    run.env.calendar_dt = run.env.trading_dt = datetime.datetime.combine(first, datetime.time(9))
    earlier = pd.Timestamp(first - datetime.timedelta(days=3))
    with in_phase(phase):
        curve = cg.get_yield_curve(first - datetime.timedelta(days=3), tenor="1Y")
        for late in (first, first + datetime.timedelta(days=1)):
            with pytest.raises(KXInvalidArgument) as info:
                cg.get_yield_curve(late)
            assert str(info.value) == "get_yield_curve: {} >= now({})".format(
                pd.Timestamp(late), pd.Timestamp(first))
    expected = run.env.data_proxy.get_yield_curve(start_date=earlier, end_date=earlier, tenor="1Y")
    assert (curve is None and expected is None) or curve.equals(expected)
