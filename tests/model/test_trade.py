import pytest
from fixtures.records import CALENDAR_DT, TRADING_DT, clock, counting_id_gen  # noqa: F401

from kestrix.const import POSITION_EFFECT, SIDE
from kestrix.model.trade import Trade
from kestrix.utils.repr import properties, property_repr

KEYS = ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price",
        "last_quantity", "commission", "tax", "transaction_cost", "side", "position_effect",
        "exec_id", "frozen_price", "close_today_amount"]
ATTRS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
         "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
         "_frozen_price"]


def make(cls=Trade, **kwargs):
    return cls.__from_create__(7, 10.5, 100, SIDE.BUY, None, "000001.XSHE", **kwargs)


@pytest.fixture
def ids(monkeypatch, clock):
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    return counting_id_gen(monkeypatch, start=900)


def test_defaults(ids):
    trade = make()
    assert (trade.order_id, trade.last_price, trade.last_quantity) == (7, 10.5, 100)
    assert (trade.side, trade.position_effect, trade.order_book_id) == (SIDE.BUY, None,
                                                                       "000001.XSHE")
    for name, value, kind in [("commission", 0.0, float), ("tax", 0.0, float),
                              ("transaction_cost", 0.0, float), ("close_today_amount", 0, int),
                              ("frozen_price", 0, int)]:
        assert getattr(trade, name) == value and type(getattr(trade, name)) is kind, name
    assert trade.exec_id == 900 and len(ids) == 1
    assert trade.datetime == CALENDAR_DT and trade.trading_datetime == TRADING_DT


def test_given_values_are_stored_unchanged(ids):
    trade = Trade.__from_create__(order_id=3, price=4, amount=5, side=SIDE.SELL,
                                  position_effect=POSITION_EFFECT.CLOSE_TODAY,
                                  order_book_id="IF2001", commission=5, tax=1, trade_id="T-1",
                                  close_today_amount=2, frozen_price=3900)
    assert [getattr(trade, name) for name in KEYS if name not in (
        "datetime", "trading_datetime")] == ["IF2001", 3, 4, 5, 5, 1, 6, SIDE.SELL,
                                              POSITION_EFFECT.CLOSE_TODAY, "T-1", 3900, 2]
    assert type(trade.last_price) is int and not ids


def test_given_id_draws_nothing(ids):
    assert make(trade_id=42).exec_id == 42
    assert [make().exec_id, make().exec_id] == [900, 901] and len(ids) == 1


@pytest.mark.parametrize("broken", [iter(()), object()], ids=["exhausted", "not-an-iterator"])
def test_broken_generator_is_replaced(ids, broken):
    Trade._trade_id_gen = broken
    assert make().exec_id == 900 and len(ids) == 1


@pytest.mark.parametrize("draw", [make, Trade.trade_id_gen], ids=["factory", "trade_id_gen"])
def test_host_generator_that_is_no_iterator_raises(ids, monkeypatch, draw):
    import kestrix.utils

    monkeypatch.setattr(kestrix.utils, "id_gen", lambda: range(1, 10 ** 9))
    with pytest.raises(TypeError, match="'range' object is not an iterator"):
        draw()
    # kept as the host gave it, then drawn from; the next draw replaces it
    assert isinstance(vars(Trade)["_trade_id_gen"], range)


def test_replaced_draw_is_used(ids, monkeypatch):
    monkeypatch.setattr(Trade, "trade_id_gen", classmethod(lambda cls: "R-" + cls.__name__))
    assert make().exec_id == "R-Trade" and not ids


def test_subclass_draws_its_own_first(ids):
    class HostTrade(Trade):
        pass

    trade = make(HostTrade)
    assert type(trade) is HostTrade and trade.exec_id == 900
    assert "_trade_id_gen" in vars(HostTrade) and "_trade_id_gen" not in vars(Trade)


def test_missing_argument():
    with pytest.raises(TypeError, match="order_book_id"):
        Trade.__from_create__(7, 10.5, 100, SIDE.BUY, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'fee'"):
        make(fee=1)


def test_plain_and_text_forms(clock):
    trade = make(commission=5, tax=1)
    simple = trade.__simple_object__()
    assert list(simple) == KEYS and simple == properties(trade)
    assert simple["transaction_cost"] == 6
    assert Trade.__repr__ is property_repr
    text = repr(trade)
    assert text.startswith("Trade({'order_book_id': '000001.XSHE', ")
    assert [text.index("'%s'" % key) for key in KEYS] == sorted(
        text.index("'%s'" % key) for key in KEYS)
    assert "'side': SIDE.BUY" in text


def test_bare_trade():
    trade = Trade()
    assert all(getattr(trade, name) is None for name in ATTRS)
    assert all(getattr(trade, name) is None for name in KEYS if name != "transaction_cost")
    with pytest.raises(TypeError):
        trade.transaction_cost
    with pytest.raises(TypeError):
        repr(trade)


def test_output_json_is_not_provided(clock):
    with pytest.raises(NotImplementedError) as info:
        make().output_json()
    assert info.value.args == ()
