"""The host's argument checker as the strategy API declares its rules."""
import datetime
import types

import pandas as pd
import pytest

from kestrix.utils.arg_checker import apply_rules, verify_that
from kestrix.utils.exception import KXInvalidArgument


@pytest.mark.parametrize("rule, good, bad", [
    (lambda r: r.is_instance_of(int).is_greater_than(0), [1, 5], [0, -1, 1.5, "1", None]),
    (lambda r: r.is_instance_of((str, list)), ["a", []], [1, None]),
    (lambda r: r.is_greater_or_equal_than(1), [1, 2.5], [0, "a", None]),
    (lambda r: r.is_in({"pre", "none"}), ["pre"], ["POST", None, []]),
    (lambda r: r.is_in({"pre"}, ignore_none=True), ["pre", None], ["post"]),
    (lambda r: r.are_valid_fields({"open", "close"}, ignore_none=True),
     [None, "open", ["open", "close"], []], ["high", ["open", "high"], 5]),
    (lambda r: r.is_number(), [1, 1.5, 10 ** 30], ["1", None, True]),
    (lambda r: r.is_valid_frequency(), ["1d", "1m", "5m", "tick"], ["", "1x", "d", 1]),
    (lambda r: r.is_valid_date(ignore_none=False),
     ["2016-01-04", "20160104", datetime.date(2016, 1, 4), datetime.datetime(2016, 1, 4),
      pd.Timestamp("2016-01-04")],
     [None, "not a date", 20160104, "2019-06-03T10:30+08:00",
      datetime.datetime(2016, 1, 4, tzinfo=datetime.timezone.utc), pd.NaT]),
    (lambda r: r.is_valid_date(ignore_none=True), [None], ["x"]),
])
def test_checks(rule, good, bad):
    @apply_rules(rule(verify_that("value")))
    def api(value):
        return value

    for value in good:
        assert api(value) is value
    for value in bad:
        with pytest.raises(KXInvalidArgument) as info:
            api(value)
        assert "api" in str(info.value) and "value" in str(info.value)
        assert repr(value) in str(info.value)


def test_instrument_checks_look_the_code_up(env):
    from kestrix.model.instrument import Instrument

    inst = Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行"})
    env.data_proxy = types.SimpleNamespace(
        instruments=lambda code: inst if code in ("000001.XSHE", "平安银行") else None)

    @apply_rules(verify_that("one").is_valid_instrument(),
                 verify_that("many").are_valid_instruments())
    def api(one, many=()):
        return many

    generator = (c for c in ["000001.XSHE"])
    assert api(inst, many=generator) is generator and list(generator) == ["000001.XSHE"]
    api("平安银行", [inst, "000001.XSHE"])
    # an Instrument of a code the run does not know is refused as that code is
    unknown = Instrument({"order_book_id": "000002.XSHE"})
    for one, many in [("000002.XSHE", ()), (inst, ["000001.XSHE", "typo"]), (inst, 5),
                      (inst, [[inst]]), ({}, ()), (unknown, ()), (inst, [unknown])]:
        with pytest.raises(KXInvalidArgument):
            api(one, many)
    with pytest.raises(KXInvalidArgument, match="subscribe.*id_or_symbols"):
        verify_that("id_or_symbols")._are_valid_instruments("subscribe", ["typo"])
    verify_that("id_or_symbols")._are_valid_instruments("subscribe", iter([]))


def test_rules_bind_by_position_keyword_and_default():
    seen = []

    def body(a, b, c=5, *rest, **extra):
        return a, b, c

    @apply_rules(verify_that("b").is_instance_of(int), verify_that("c").is_greater_than(4))
    def api(a, b, c=5, *rest, **extra):
        seen.append((a, b, c))

    api(1, 2)
    api(1, b=2, c=6)
    api(1, 2, 7, 8, d=9)
    with pytest.raises(KXInvalidArgument):
        api(1, 2, c=4)
    with pytest.raises(KXInvalidArgument):
        api(1, "2")
    with pytest.raises(TypeError):
        api(1)  # a missing argument is the call's own binding error
    assert seen == [(1, 2, 5), (1, 2, 6), (1, 2, 7)]
    assert api.__name__ == "api" and api.__wrapped__.__name__ == "api"


@pytest.mark.parametrize("args, kwargs, failing", [
    ((0, "x"), {}, "a"),              # both fail: the first rule's error, by position
    ((0,), {"b": "x"}, "a"),          # and with a keyword
    ((), {"b": "x", "a": 0}, "a"),    # keywords in any order
    ((1, "x"), {}, "b"),
    ((1,), {"b": "x"}, "b"),
    ((1, "y", []), {}, "c"),          # a check that raises (unhashable) fails
    ((1, "y"), {"c": []}, "c"),
    ((1, None, None), {}, "c"),       # None passes only where ignore_none is set
])
def test_the_first_failing_check_raises(args, kwargs, failing):
    @apply_rules(verify_that("a").is_greater_than(0), verify_that("b").is_in({"y"}, ignore_none=True),
                 verify_that("c").is_in({"z"}))
    def api(a, b=None, c="z"):
        return a, b, c

    with pytest.raises(KXInvalidArgument, match="invalid %s argument" % failing):
        api(*args, **kwargs)
    assert api(1, None) == (1, None, "z") and api(a=2, c="z") == (2, None, "z")


def test_defaults_are_checked_without_the_run(monkeypatch):
    from kestrix.environment import Environment

    # no environment while the rules are applied: an instrument check of a
    # default waits for the call, and a default no check passes fails every call
    monkeypatch.setattr(Environment, "_env", None)

    @apply_rules(verify_that("code").is_valid_instrument(), verify_that("n").is_greater_than(5))
    def api(code="000001.XSHE", n=1):
        return code, n

    env = Environment()
    env.data_proxy = types.SimpleNamespace(instruments=lambda code: None)
    with pytest.raises(KXInvalidArgument, match="invalid code argument"):
        api(n=6)
    env.data_proxy = types.SimpleNamespace(instruments=lambda code: code)
    for args in [("000001.XSHE",), ("000001.XSHE", 5), ()]:
        with pytest.raises(KXInvalidArgument, match="invalid n argument"):
            api(*args)
    assert api(n=6) == ("000001.XSHE", 6) and api("000002.XSHE", 7) == ("000002.XSHE", 7)


def test_a_repeated_argument_is_the_calls_own_error():
    # the rule reads the value given by position, which passes: the call
    # itself then fails to bind
    @apply_rules(verify_that("a").is_greater_than(0))
    def api(a):
        return a

    for call in [lambda: api(1, a=0), lambda: api(1, 2)]:
        with pytest.raises(TypeError):
            call()


def test_a_passed_value_passes_again_and_only_that_value(env):
    known = {"000001.XSHE"}
    env.data_proxy = types.SimpleNamespace(instruments=lambda code: code if code in known else None)

    @apply_rules(verify_that("code").is_valid_instrument(),
                 verify_that("n").is_instance_of(int).is_greater_than(0),
                 verify_that("limit").is_number(), verify_that("how").is_in({"a"}))
    def api(code, n, limit=1.0, how="a"):
        return n

    n, limit = 10 ** 30, 2.5  # objects of their own, given again below
    assert api("000001.XSHE", n, limit) == n and api("000001.XSHE", n, limit) == n
    # an equal value of another type, or a failing one, is checked afresh
    for args in [("000001.XSHE", float(n)), ("000001.XSHE", True, "x"), ("000001.XSHE", -n),
                 ("000001.XSHE", n, limit, "b")]:
        with pytest.raises(KXInvalidArgument):
            api(*args)
    # the instrument check reads the run at every call
    known.clear()
    with pytest.raises(KXInvalidArgument, match="invalid code argument"):
        api("000001.XSHE", n, limit)
