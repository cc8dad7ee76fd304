"""The host's environment: one object per run, reached through
``Environment.get_instance()``.

The stand-in keeps exactly the members the system modules read; tests fill
them in as a run would.
"""
from kestrix.events import EventBus
from kestrix.utils.chartbank import PlotStore
from kestrix.utils.i18n import gettext as _


class Environment(object):
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config
        self.event_bus = EventBus()
        self.event_source = None
        self.data_proxy = None
        self.broker = None
        self.portfolio = None
        self.calendar_dt = None
        self.trading_dt = None
        self.universe = None  # the run's StrategyUniverse, made on first use unless set
        self.plot_store = PlotStore()  # the run's plot series
        self.account_models = {}
        self.position_models = {}
        self.persist_provider = None
        self.scriptfetch = None

    @classmethod
    def get_instance(cls):
        env = Environment._env
        if env is None:
            raise RuntimeError("no Environment has been created for this run")
        return env

    # components that extension modules may replace
    def set_broker(self, broker):
        self.broker = broker

    def set_event_source(self, event_source):
        self.event_source = event_source

    def set_scriptfetch(self, scriptfetch):
        self.scriptfetch = scriptfetch

    def set_data_source(self, data_source):
        self.data_source = data_source

    def set_persist_provider(self, provider):
        self.persist_provider = provider

    def set_account_model(self, account_type, account_model):
        self.account_models[account_type] = account_model

    def get_account_model(self, account_type):
        return self.account_models[account_type]

    def set_position_model(self, account_type, position_model):
        self.position_models[account_type] = position_model

    def get_position_model(self, account_type):
        return self.position_models[account_type]

    # lookups the system modules make through the environment
    def _strategy_universe(self):
        if self.universe is None:
            from kestrix.core.watchpool import StrategyUniverse
            self.universe = StrategyUniverse()
        return self.universe

    def get_universe(self):
        """The universe's codes as a new set (StrategyUniverse.get copies):
        callers change it and hand it back."""
        return self._strategy_universe().get()

    def update_universe(self, universe):
        self._strategy_universe().update(universe)

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_account_type(self, order_book_id):
        """The kind of account that trades the instrument of an order_book_id
        text or an Instrument: "FUTURE" for a future, else "STOCK" (also for a
        code no instrument has: the broker rejects its orders). A value that
        is neither is refused as the user's error. A kind the run has no
        account of is answered all the same: the portfolio's positions give
        None for it, and the run's accounts refuse its orders."""
        if type(order_book_id) is not str:
            code = getattr(order_book_id, "order_book_id", None)
            if type(code) is not str:
                raise _refused(_(
                    "order_book_id {!r} (type: {}) is neither an order_book_id text nor an "
                    "Instrument").format(order_book_id, type(order_book_id).__name__))
            order_book_id = code
        instrument = self.data_proxy.instruments(order_book_id)
        return "FUTURE" if getattr(instrument, "type", None) == "Future" else "STOCK"

    def get_last_price(self, order_book_id):
        price = self.data_proxy.current_snapshot(order_book_id, None, self.calendar_dt).last
        return float("nan") if price is None else float(price)

    def can_cancel_order(self, order):
        return True

    def add_plot(self, series_name, value):
        """Records value as the point of series_name at the current trading time."""
        self.plot_store.add_plot(self.trading_dt, series_name, value)


def _refused(message):
    from kestrix.utils.exception import KXInvalidArgument, patch_user_exc

    return patch_user_exc(KXInvalidArgument(message))
