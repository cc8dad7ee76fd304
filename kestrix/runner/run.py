"""One daily back test: the run's objects built around the environment, the
strategy driven by the run loop, the figures taken at the end."""
import datetime
import os
from types import SimpleNamespace

import numpy as np

from kestrix.const import PERSIST_MODE, RUN_TYPE
from kestrix.core.executor import Executor
from kestrix.core.runscope import StrategyContext
from kestrix.core.watchpool import StrategyUniverse
from kestrix.data.data_proxy import DataProxy
from kestrix.data.feedcore import BaseDataSource
from kestrix.environment import Environment
from kestrix.events import EVENT
from kestrix.model.bar import BarMap
from kestrix.model.portfolio import Portfolio
from kestrix.runner.account import STOCK, DayCloses, StockAccount
from kestrix.runner.broker import DailyBroker
from kestrix.runner.events import DailyEventSource
from kestrix.runner.strategy import Strategy, exits_fail, load_strategy
from kestrix.utils.exception import KXInvalidArgument, patch_user_exc
from kestrix.utils.filevault import DiskPersistProvider
from kestrix.utils.i18n import gettext as _
from kestrix.utils.legacyshim import clear_all_cached_functions
from kestrix.utils.risk import Risk
from kestrix.utils.statekeep import PersistHelper

DEFAULT_BENCHMARK = "000300.XSHG"

# Risk's figures in the order they are printed; those after the first seven
# need a benchmark.
FIGURES = ("return", "annual_return", "volatility", "annual_volatility", "max_drawdown",
           "sharpe", "calmar", "benchmark_return", "benchmark_annual_return", "alpha", "beta",
           "information_ratio", "tracking_error", "downside_risk", "sortino")
NO_BENCHMARK_FIGURES = FIGURES[:7]


class RunError(Exception):
    """What the user asked for cannot be run (a bad date span, an unknown
    benchmark, a persist directory that cannot be written); the message says
    why in one line."""


class CheckedDiskProvider(DiskPersistProvider):
    """The disk provider, keeping the keys whose store failed: the persist
    helper only logs such a failure and goes on."""

    def __init__(self, path):
        DiskPersistProvider.__init__(self, path)
        self.failures = []  # (key, error)

    def store(self, key, value):
        try:
            DiskPersistProvider.store(self, key, value)
        except Exception as e:
            self.failures.append((key, e))
            raise


class RunAccounts(dict):
    """The run's accounts by kind. An order of a kind the run has no account
    of (a future: the runner trades stocks and funds) is the strategy's
    error; the portfolio's positions answer None for that kind without
    asking here."""

    def __missing__(self, kind):
        raise patch_user_exc(KXInvalidArgument(_(
            "no account of this run trades {} instruments (its accounts: {})").format(
            kind, ", ".join(self))))


def open_bundle(path):
    """The data source over the bundle at `path` and the data proxy before it."""
    source = BaseDataSource(path)
    return source, DataProxy(source)


class Run(object):
    """The objects of one run over an open data source; `execute()` drives it."""

    def __init__(self, strategy_path, data_source, data_proxy, start_date, end_date, cash,
                 benchmark=None, persist_dir=None, safe_mode=False):
        self.data_source = data_source
        self.data_proxy = data_proxy
        if start_date > end_date:
            raise RunError("the start {} is after the end {}".format(start_date, end_date))
        self.event_source = DailyEventSource(data_source.get_trading_calendar())
        self.trading_days = self.event_source.trading_days(start_date, end_date)
        first, last = self.event_source.first_day, self.event_source.last_day
        if start_date < first or end_date > last:
            raise RunError("{} .. {} is outside the bundle's trading days {} .. {}".format(
                start_date, end_date, first, last))
        if not self.trading_days:
            raise RunError("no trading day from {} to {}".format(start_date, end_date))
        if benchmark is not None:
            if not benchmark.strip():
                raise RunError("the benchmark code is empty")
            if data_proxy.instruments(benchmark) is None:
                raise RunError("the benchmark {} is not an instrument of the bundle".format(
                    benchmark))
        self.benchmark = benchmark
        self.start_date, self.end_date = start_date, end_date
        clear_all_cached_functions()  # a run starts from empty memo tables

        config = SimpleNamespace(base=SimpleNamespace(
            start_date=start_date, end_date=end_date, frequency="1d",
            run_type=RUN_TYPE.BACKTEST, accounts={STOCK: cash}, benchmark=benchmark,
            margin_multiplier=1))
        env = self.env = Environment(config)
        env.data_proxy = data_proxy
        env.event_source = self.event_source
        env.universe = StrategyUniverse()
        env.broker = DailyBroker(env)
        self.account = StockAccount(cash, closes=DayCloses(data_source, data_proxy))
        env.portfolio = self.portfolio = Portfolio(start_date, 1.0, float(cash),
                                                   RunAccounts({STOCK: self.account}))
        self.context = StrategyContext()
        self.persist_dir, self.persist_helper = persist_dir, None
        if persist_dir is not None:
            self.provider = CheckedDiskProvider(persist_dir)  # makes the directory
            if not (os.path.isdir(persist_dir) and os.access(persist_dir, os.W_OK)):
                raise RunError("cannot save the run's state into {}: not a writable "
                               "directory".format(persist_dir))
            self.persist_helper = PersistHelper(self.provider, env.event_bus,
                                                PERSIST_MODE.ON_NORMAL_EXIT)
            self.persist_helper.register("portfolio", self.portfolio)
            self.persist_helper.register("universe", env.universe)
            self.persist_helper.register("user_context", self.context)

        self.strategy_path = strategy_path
        try:
            scope = load_strategy(strategy_path, safe_mode)
        except UnicodeDecodeError as e:
            raise RunError("the strategy {} is not UTF-8 text: {}".format(strategy_path, e))
        self.strategy = Strategy(scope, self.context, strategy_path)
        self.strategy.subscribe(env.event_bus)
        self.returns = []   # the portfolio's return of each day
        env.event_bus.add_listener(EVENT.POST_SETTLEMENT, self._record_day)

    @property
    def orders(self):
        """Every order of the run, in submission order."""
        return self.env.broker.orders

    def _record_day(self, event):
        self.returns.append(self.portfolio.daily_returns)

    @property
    def values(self):
        """The portfolio's total value at the end of each day, from its returns."""
        return self.portfolio.units * np.cumprod(np.add(self.returns, 1.0))

    def execute(self):
        """Runs the strategy from `init` to the last settlement and saves the
        run's state when asked; returns the figures (name to value, in FIGURES
        order). RunError when a state could not be saved."""
        # init runs before the first event sets the clock: its time is the
        # start of the first trading day (the API's date defaults read it)
        self.env.calendar_dt = self.env.trading_dt = datetime.datetime.combine(
            self.trading_days[0], datetime.time())
        with exits_fail(self.strategy_path):
            self.strategy.init()
            Executor(self.env).run(BarMap(self.data_proxy, "1d"))
            if self.persist_helper is not None:
                self.persist_helper.persist()
        if self.persist_helper is not None:
            if self.provider.failures:
                key, error = self.provider.failures[0]
                raise RunError("the run's state was not saved into {} ({}: {})".format(
                    self.persist_dir, key, error))
        return self.figures()

    def plots(self):
        """The strategy's plot series: name to {datetime: value}."""
        store = self.env.plot_store
        return {} if store is None else store.get_plots()

    def benchmark_returns(self):
        """The benchmark's close-to-close return of each trading day of the run;
        a day without a bar counts as no change."""
        days = self.trading_days
        keys = np.array([(d.year * 10000 + d.month * 100 + d.day) * 1000000 for d in days],
                        dtype=np.uint64)
        end = datetime.datetime.combine(days[-1], datetime.time(23, 59, 59))
        bars = self.data_proxy.history_bars(self.benchmark, len(days) + 1, "1d",
                                            ["datetime", "close"], end, skip_suspended=False,
                                            include_now=True, adjust_type="none",
                                            adjust_orig=end)
        if bars is None or not len(bars):
            return np.zeros(len(days))
        stamps, close = bars["datetime"], np.append(bars["close"], np.nan)
        # the last close on or before each day, and the one before the first day;
        # index -1 reads the NaN appended above
        closes = close[np.searchsorted(stamps, keys, side="right") - 1]
        before = close[np.searchsorted(stamps, keys[:1], side="left") - 1]
        returns = closes / np.concatenate([before, closes[:-1]]) - 1.0
        returns[~np.isfinite(returns)] = 0.0
        return returns

    def figures(self):
        returns = np.array(self.returns, dtype=np.float64)
        bench = (self.benchmark_returns() if self.benchmark is not None
                 else np.zeros(len(returns)))
        rate = self.data_source.get_risk_free_rate(self.start_date, self.end_date)
        days = (self.end_date - self.start_date).days + 1
        all_figures = Risk(returns, bench, rate, days).all()
        names = FIGURES if self.benchmark is not None else NO_BENCHMARK_FIGURES
        return {name: all_figures[name] for name in names}


def default_benchmark(data_proxy):
    """000300.XSHG when the bundle has it, else None."""
    return DEFAULT_BENCHMARK if data_proxy.instruments(DEFAULT_BENCHMARK) is not None else None


def figure_table(figures):
    return "\n".join("  {:<24} {:>14.6f}".format(name, value) for name, value in figures.items())

