import pickle
import re

import pytest

from kestrix import const
from kestrix.const import (CURRENCY, CustomEnum, DAYS_CNT, DEFAULT_ACCOUNT_TYPE,
                           EXECUTION_PHASE, INSTRUMENT_TYPE, MARGIN_TYPE, COMMISSION_TYPE,
                           ORDER_STATUS, SIDE)

ENUMS = ["EXECUTION_PHASE", "RUN_TYPE", "DEFAULT_ACCOUNT_TYPE", "BAR_STATUS", "MATCHING_TYPE",
         "ORDER_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "EXC_TYPE", "INSTRUMENT_TYPE",
         "PERSIST_MODE", "MARGIN_TYPE", "COMMISSION_TYPE", "EXIT_CODE", "HEDGE_TYPE", "CURRENCY"]


def test_module_names_in_order():
    public = [n for n in vars(const) if not n.startswith("_")]
    assert public == (["CustomEnum"] + ENUMS[:16] + ["DAYS_CNT", "CURRENCY",
                                                    "UNDERLYING_SYMBOL_PATTERN",
                                                    "NIGHT_TRADING_NS"])


@pytest.mark.parametrize("name", ENUMS)
def test_every_enum_is_a_custom_enum_and_pickles(name):
    enum = getattr(const, name)
    assert issubclass(enum, CustomEnum) and enum.__module__ == "kestrix.const"
    for member in enum:
        text = "%s.%s" % (name, member.name)
        assert repr(member) == str(member) == text
        assert pickle.loads(pickle.dumps(member)) is member
        assert enum[member.name] is member and enum(member.value) is member
        enum_name, member_name = text.split(".")
        assert getattr(getattr(const, enum_name), member_name) is member


def test_account_type_values():
    assert DEFAULT_ACCOUNT_TYPE.STOCK.name == "STOCK"
    assert DEFAULT_ACCOUNT_TYPE.STOCK.value == 2
    assert DEFAULT_ACCOUNT_TYPE.STOCK != 2
    assert repr(DEFAULT_ACCOUNT_TYPE.STOCK) == "DEFAULT_ACCOUNT_TYPE.STOCK"
    assert [m.value for m in DEFAULT_ACCOUNT_TYPE] == [0, 1, 2, 3, 4]
    assert DEFAULT_ACCOUNT_TYPE.__doc__


@pytest.mark.parametrize("enum, good, member, bad", [
    (INSTRUMENT_TYPE, "PublicFund", "PUBLIC_FUND", "PUBLIC_FUND"),
    (CURRENCY, "KWR", "KRW", "KRW"),
])
def test_values_that_differ_from_names(enum, good, member, bad):
    assert enum(good) is enum[member]
    with pytest.raises(ValueError):
        enum(bad)


def test_lookup_errors():
    with pytest.raises(KeyError):
        ORDER_STATUS["NOPE"]
    with pytest.raises(ValueError):
        ORDER_STATUS("NOPE")


def test_members_are_distinct_across_enums():
    assert MARGIN_TYPE.BY_MONEY.value == COMMISSION_TYPE.BY_MONEY.value == "BY_MONEY"
    assert MARGIN_TYPE.BY_MONEY != COMMISSION_TYPE.BY_MONEY
    assert len({MARGIN_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY, SIDE.BUY}) == 3


def test_iteration_order_and_phase_labels():
    phases = list(EXECUTION_PHASE)
    assert phases[0] is EXECUTION_PHASE.GLOBAL and phases[-1] is EXECUTION_PHASE.SCHEDULED
    assert EXECUTION_PHASE.ON_BAR.value == "[盘中 handle_bar 函数]"
    assert EXECUTION_PHASE.SCHEDULED.value == "[scheduler函数内]"
    currencies = list(CURRENCY)
    assert len(currencies) == 17 and currencies[6] is CURRENCY.KRW
    assert [m.value for m in const.HEDGE_TYPE] == ["hedge", "speculation", "arbitrage"]


def test_plain_constants():
    assert not issubclass(DAYS_CNT, CustomEnum)
    assert (DAYS_CNT.DAYS_A_YEAR, DAYS_CNT.TRADING_DAYS_A_YEAR) == (365, 252)
    assert const.UNDERLYING_SYMBOL_PATTERN == r"([a-zA-Z]+)\d+"
    assert re.match(const.UNDERLYING_SYMBOL_PATTERN, "IF1706").group(1) == "IF"
    ns = const.NIGHT_TRADING_NS
    assert isinstance(ns, list) and len(ns) == 29 and ns[0] == "CU" and ns[-1] == "TA"
