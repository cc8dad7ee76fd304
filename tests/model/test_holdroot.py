import abc
import datetime
import math
import types

import numpy as np
import pytest
from fixtures.records import make_position_class, warned  # noqa: F401

from kestrix.interface import AbstractPosition
from kestrix.model.holdroot import BasePosition, Positions

ID = "000001.XSHE"
DE_LISTED = datetime.datetime(2020, 6, 1, 15, 0)


@pytest.fixture
def market(env):
    """The environment's price and instrument lookups, as the test sets them."""
    env.prices = {}
    env.instruments = {}
    env.get_last_price = lambda order_book_id: env.prices.get(order_book_id, float("nan"))
    env.get_instrument = lambda order_book_id: env.instruments.get(
        order_book_id, types.SimpleNamespace(de_listed_date=None))
    return env


@pytest.fixture
def made(market):
    """A position class that records every call."""
    calls = []
    base = make_position_class()

    class Recorded(base):
        def __init__(self, order_book_id):
            calls.append(order_book_id)
            super().__init__(order_book_id)

    Recorded.calls = calls
    return Recorded


def test_read_of_absent_key_is_kept_aside(made):
    positions = Positions(made)
    first = positions[ID]
    assert isinstance(first, made) and first.order_book_id == ID
    assert positions[ID] is first and made.calls == [ID]
    assert len(positions) == 0 and ID not in positions and positions.get(ID) is None
    assert list(positions) == [] and list(positions.values()) == []


def test_get_or_create(made):
    positions = Positions(made)
    cached = positions[ID]
    inserted = positions.get_or_create(ID)
    assert inserted is not cached and positions[ID] is inserted
    assert positions.get_or_create(ID) is inserted and made.calls == [ID, ID]
    assert list(positions.items()) == [(ID, inserted)] and positions._cached_positions[ID] is cached
    del positions[ID]
    assert positions[ID] is cached and made.calls == [ID, ID]


def test_failing_position_class_caches_nothing(market):
    def refuse(order_book_id):
        raise ValueError(order_book_id)

    positions = Positions(refuse)
    for read in (positions.__getitem__, positions.get_or_create):
        with pytest.raises(ValueError):
            read(ID)
    assert positions._cached_positions == {} and len(positions) == 0


def test_positions_is_a_plain_dict_subclass(made):
    positions = Positions(made)
    assert isinstance(positions, dict) and Positions.__mro__ == (Positions, dict, object)
    positions["x"] = 1
    assert dict(positions) == {"x": 1}

    class HostPositions(Positions):
        pass

    assert isinstance(HostPositions(made)["y"], made)


def test_position_fields(made, market):
    market.instruments[ID] = instrument = types.SimpleNamespace(de_listed_date=None)
    position = made(ID)
    assert position._env is market and position._instrument is instrument
    assert math.isnan(position._last_price) and position.order_book_id == ID


@pytest.mark.parametrize("nan", [float("nan"), np.float64("nan")], ids=["float", "numpy"])
def test_last_price_follows_the_environment_until_stored(made, market, nan):
    position = made(ID)
    market.prices[ID] = 9.0
    assert position.last_price == 9.0
    market.prices[ID] = nan
    position.update_last_price()
    assert math.isnan(position._last_price)
    market.prices[ID] = 10.5
    position.update_last_price()
    market.prices[ID] = 11.0
    assert position.last_price == 10.5
    market.prices[ID] = nan
    position.update_last_price()
    assert position.last_price == 10.5


def test_last_price_asks_the_current_environment(made, market, env):
    position = made(ID)
    env.get_last_price = lambda order_book_id: 3.0
    assert position.last_price == 3.0


@pytest.mark.parametrize("trading_dt, de_listed_date, expected", [
    (DE_LISTED, None, False),
    (DE_LISTED, DE_LISTED, True),
    (DE_LISTED - datetime.timedelta(microseconds=1), DE_LISTED, False),
])
def test_is_de_listed(made, market, trading_dt, de_listed_date, expected):
    position = made(ID)
    market.trading_dt = trading_dt
    # Asked afresh: the instrument kept at construction is not used.
    market.instruments[ID] = types.SimpleNamespace(de_listed_date=de_listed_date)
    assert position.is_de_listed() is expected


def test_members_left_to_the_host(market):
    position = BasePosition(ID)
    for call in (position.get_state, lambda: position.set_state(None),
                 lambda: position.market_value, lambda: position.transaction_cost,
                 lambda: position.type, position.apply_settlement,
                 lambda: position.apply_trade(None), position.output_json):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()
    with pytest.raises(TypeError):
        position.update_last_price(1)


def test_abstract_base(market):
    assert type(BasePosition) is type(AbstractPosition) and issubclass(BasePosition,
                                                                       AbstractPosition)
    assert BasePosition.__abstractmethods__ == frozenset()
    assert isinstance(vars(BasePosition)["order_book_id"], property)
    assert BasePosition.__abandon_properties__ == ["total_orders", "total_trades"]

    class Incomplete(BasePosition):
        @abc.abstractmethod
        def extra(self):
            pass

    # ABC enforcement holds below the base, as for any ABCMeta class.
    with pytest.raises(TypeError, match="extra"):
        Incomplete(ID)


@pytest.mark.parametrize("name", ["total_orders", "total_trades"])
def test_deprecated_properties_warn_at_every_read(made, warned, name):
    position = made(ID)
    assert getattr(position, name) == 0 and getattr(position, name) == 0
    assert warned == ["[abandon] position.%s is no longer valid." % name] * 2


def test_deprecated_text_goes_through_the_catalogue(made, warned, monkeypatch):
    import kestrix.utils.i18n as i18n

    monkeypatch.setattr(i18n, "gettext", lambda text: "<" + text + ">")
    made(ID).total_orders
    assert warned == ["<[abandon] position.total_orders is no longer valid.>"]
