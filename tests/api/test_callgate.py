"""callgate's namespace, export machinery, phase gates, argument rules and
exception tagging."""
import inspect
import types

import pytest

import kestrix.api.callgate as cg
from fixtures.apienv import in_phase
from fixtures.bounded import assert_unwraps_as_inspect, run_bounded, wrapper_loop_outcomes
from kestrix.const import EXC_TYPE, EXECUTION_PHASE as P
from kestrix.utils import unwrapper
from kestrix.utils.exception import EXC_EXT_NAME, KXInvalidArgument

REEXPORTED = ["logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder",
              "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE",
              "MATCHING_TYPE", "EVENT"]
FUNCTIONS = ["get_order", "get_open_orders", "cancel_order", "update_universe", "subscribe",
             "unsubscribe", "get_yield_curve", "history_bars", "all_instruments", "instruments",
             "sector", "industry", "get_trading_dates", "get_previous_trading_date",
             "get_next_trading_date", "get_dividend", "plot", "current_snapshot"]
UNDOCUMENTED = {"get_order", "get_dividend", "sector", "industry"}
TRADING = [P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK, P.AFTER_TRADING, P.SCHEDULED]
ALLOWED = dict.fromkeys(FUNCTIONS, [P.ON_INIT] + TRADING)
ALLOWED.update(get_order=TRADING, get_open_orders=TRADING, history_bars=TRADING,
               current_snapshot=TRADING, cancel_order=TRADING + [P.GLOBAL],
               plot=[P.ON_BAR, P.ON_TICK, P.SCHEDULED])
SIGNATURES = {
    "get_order": "(order)",
    "get_open_orders": "()",
    "cancel_order": "(order)",
    "update_universe": "(id_or_symbols)",
    "get_yield_curve": "(date=None, tenor=None)",
    "history_bars": "(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, "
                    "include_now=False, adjust_type='pre')",
    "all_instruments": "(type=None, date=None)",
    "sector": "(code)",
    "get_trading_dates": "(start_date, end_date)",
    "get_next_trading_date": "(date, n=1)",
    "get_dividend": "(order_book_id, start_date, *args, **kwargs)",
    "plot": "(series_name, value)",
    "current_snapshot": "(id_or_symbol)",
}


def mark(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


def test_all_lists_the_reexports_then_the_functions():
    assert cg.__all__ == REEXPORTED + FUNCTIONS
    for name in ("to_date", "assure_order_book_id", "cal_style", "export_as_api"):
        assert callable(getattr(cg, name)) and name not in cg.__all__


def test_namespace_holds_the_host_objects_in_order():
    from kestrix.environment import Environment
    from kestrix.model import instrument
    from kestrix.utils import logger

    assert cg.Environment is Environment and cg.logger is logger.user_log
    assert cg.sector_code is instrument.SectorCode and cg.industry_code is instrument.IndustryCode
    assert cg.FunctionType is types.FunctionType and cg.parse is __import__("dateutil.parser").parser.parse
    order = list(vars(cg))
    table = ["datetime", "inspect", "sys", "Iterable", "wraps", "FunctionType", "pd", "six",
             "parse", "names", "Environment", "ExecutionContext", "to_industry_code",
             "to_sector_name", "unwrapper", "patch_user_exc", "patch_system_exc", "EXC_EXT_NAME",
             "KXInvalidArgument", "_", "logger", "SectorCodeItem", "IndustryCodeItem",
             "apply_rules", "verify_that", "Instrument", "sector_code", "industry_code",
             "EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT",
             "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE", "MarketOrder", "LimitOrder",
             "OrderStyle", "EVENT", "__all__", "decorate_api_exc", "api_exc_patch",
             "register_api", "export_as_api", "assure_order_book_id", "cal_style"]
    assert [order.index(n) for n in table] == sorted(order.index(n) for n in table)
    assert order.index("get_next_trading_date") < order.index("to_date") < order.index(
        "get_dividend")


@pytest.mark.parametrize("module, breaking, error", [
    ("kestrix.api.callgate", "del names.VALID_TENORS",
     "AttributeError: module 'kestrix.api.names' has no attribute 'VALID_TENORS'"),
    ("kestrix.api.callgate", "ExecutionContext.enforce_phase = staticmethod(fail)",
     "ValueError: no gate"),
    ("kestrix.api.calladdons", "arg_checker.apply_rules = fail", "ValueError: no gate"),
])
def test_a_failing_module_body_fails_the_import_with_its_error(module, breaking, error):
    import subprocess
    import sys

    script = "\n".join([
        "import kestrix.api.names as names, kestrix.utils.arg_checker as arg_checker",
        "from kestrix.execution_context import ExecutionContext",
        "def fail(*args, **kwargs): raise ValueError('no gate')",
        "if %r.endswith('calladdons'): import kestrix.api.callgate" % module,
        breaking,
        "try:",
        "    import %s" % module,
        "except BaseException as e:",
        "    print('%s: %s' % (type(e).__name__, e))",
        "    print(%r in sys.modules)" % module,
    ])
    out = subprocess.run([sys.executable, "-c", "import sys\n" + script], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    assert out == [error, "False"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_exported_layers(name):
    exported = getattr(cg, name)
    gate = exported.__wrapped__
    assert isinstance(gate, types.FunctionType) and gate.__name__ == name
    assert exported.__name__ == name and exported.__module__ == "kestrix.api.callgate"
    assert (exported.__doc__ is None) == (name in UNDOCUMENTED)
    body = unwrapper(exported)
    assert body.__name__ == name and not isinstance(body, types.FunctionType)
    assert exported.__doc__ == body.__doc__
    if name in SIGNATURES:
        assert str(inspect.signature(exported)) == SIGNATURES[name]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("phase", list(P))
def test_phase_gate(api_env, name, phase):
    func = getattr(cg, name)
    with in_phase(phase):
        try:
            func(*(["bad"] * (len(inspect.signature(unwrapper(func)).parameters) - 2 * (
                name == "get_dividend"))))
        except Exception as e:
            refused = "You cannot call {} when executing".format(name) in str(e)
            if refused:
                assert mark(e) == EXC_TYPE.USER_EXC
        else:
            refused = False
    assert refused == (phase not in ALLOWED[name])


def test_phase_is_tested_before_arguments(api_env):
    with in_phase(P.ON_INIT):
        with pytest.raises(RuntimeError, match="cannot call history_bars"):
            cg.history_bars(123, "x", 4, adjust_type="POST")


@pytest.mark.parametrize("call, refused", [
    (lambda: cg.history_bars("000001.XSHE", 5, "1d", adjust_type="post"), False),
    (lambda: cg.history_bars("000001.XSHE", 5, "1d", adjust_type="POST"), True),
    (lambda: cg.history_bars("000001.XSHE", 5, "1d", fields=None), False),
    (lambda: cg.history_bars("000001.XSHE", 5, "1d", fields=["close", "nope"]), True),
    (lambda: cg.history_bars("000001.XSHE", 0, "1d"), True),
    (lambda: cg.history_bars("000001.XSHE", 5.0, "1d"), True),
    (lambda: cg.history_bars("000001.XSHE", 5, "1d", include_now=1), True),
    (lambda: cg.history_bars("000002.XSHE", 5, "1d"), True),
    (lambda: cg.history_bars("000001.XSHE", 5, "3x"), True),
    (lambda: cg.all_instruments(type=None), False),
    (lambda: cg.all_instruments(type="Bond"), True),
    (lambda: cg.all_instruments(date="2019-06-03T10:30+08:00"), True),
    (lambda: cg.get_trading_dates(None, None), True),
    (lambda: cg.get_trading_dates("2016-01-04", "not a date"), True),
    (lambda: cg.get_previous_trading_date("2016-01-04", n=0), True),
    (lambda: cg.get_yield_curve(tenor="7M"), True),
    (lambda: cg.get_dividend("000001.XSHE", None), True),
    (lambda: cg.plot(1, 2), True),
    (lambda: cg.plot("s", "2"), True),
    (lambda: cg.instruments(5), True),
    (lambda: cg.sector(5), True),
    (lambda: cg.subscribe(["000001.XSHE", "nope"]), True),
    (lambda: cg.update_universe(5), True),
])
def test_argument_rules(api_env, on_bar, call, refused):
    api_env.data_proxy.answers["all_instruments"] = []
    try:
        call()
    except KXInvalidArgument as e:
        assert refused, e
        assert mark(e) == EXC_TYPE.NOTSET
    else:
        assert not refused


def test_rule_text_names_function_argument_and_value(api_env, on_bar):
    with pytest.raises(KXInvalidArgument) as info:
        cg.get_yield_curve(date="2019-06-03T10:30+08:00")
    for part in ("get_yield_curve", "date", "2019-06-03T10:30+08:00"):
        assert part in str(info.value)


def test_unbound_call_is_the_users_type_error(api_env, on_bar, monkeypatch):
    seen = []
    replacement = RuntimeError("patched")
    monkeypatch.setattr(cg, "patch_user_exc", lambda e: seen.append(e) or replacement)
    with pytest.raises(RuntimeError) as info:
        cg.history_bars("000001.XSHE", frequency="1d")
    assert info.value is replacement
    (caught,) = seen
    assert isinstance(caught, TypeError) and "bar_count" in str(caught)
    assert caught.__traceback__ is not None


def test_keyword_of_the_help_text_does_not_bind(api_env, on_bar):
    api_env.update_universe = lambda codes: pytest.fail("body reached")
    with pytest.raises(TypeError, match="unexpected keyword argument 'id_or_ins'") as info:
        cg.update_universe(id_or_ins="000001.XSHE")
    assert mark(info.value) == EXC_TYPE.USER_EXC


def raising(exc):
    def answer(*args, **kwargs):
        raise exc
    return answer


@pytest.mark.parametrize("exc, expected", [
    (TypeError("inside"), EXC_TYPE.SYSTEM_EXC),
    (ValueError("inside"), EXC_TYPE.SYSTEM_EXC),
    (KXInvalidArgument("user"), EXC_TYPE.NOTSET),
])
def test_errors_below_are_tagged_and_raised_as_the_same_object(api_env, on_bar, exc, expected):
    api_env.data_proxy.answers["history_bars"] = raising(exc)
    with pytest.raises(type(exc)) as info:
        cg.history_bars("000001.XSHE", 5, "1d")
    assert info.value is exc and mark(exc) == expected


@pytest.mark.parametrize("kept", [EXC_TYPE.USER_EXC, EXC_TYPE.SYSTEM_EXC])
def test_a_marked_error_keeps_its_mark(api_env, on_bar, kept, monkeypatch):
    exc = TypeError("marked")
    setattr(exc, EXC_EXT_NAME, kept)
    monkeypatch.setattr(cg, "patch_system_exc", lambda e: pytest.fail("marked again"))
    api_env.data_proxy.answers["current_snapshot"] = raising(exc)
    with pytest.raises(TypeError) as info:
        cg.current_snapshot("000001.XSHE")
    assert info.value is exc and mark(exc) == kept


def test_base_exceptions_pass_untouched(api_env, on_bar):
    exc = KeyboardInterrupt()
    api_env.data_proxy.answers["current_snapshot"] = raising(exc)
    with pytest.raises(KeyboardInterrupt) as info:
        cg.current_snapshot("000001.XSHE")
    assert info.value is exc and not hasattr(exc, EXC_EXT_NAME)


def test_a_failing_binding_test_leaves_its_own_error(api_env, on_bar, monkeypatch):
    monkeypatch.setattr(cg, "unwrapper", raising(LookupError("from the test")))
    with pytest.raises(LookupError, match="from the test"):
        cg.history_bars("000001.XSHE")


def test_export_as_api(callgate_state):
    def plain_api(x):
        """plain doc"""
        raise ValueError(x)

    exported = cg.export_as_api(plain_api)
    assert cg.plain_api is exported and exported.__wrapped__ is plain_api
    assert cg.__all__[-1] == "plain_api" and exported.__doc__ == "plain doc"
    with pytest.raises(ValueError) as info:
        exported(1)
    assert mark(info.value) == EXC_TYPE.SYSTEM_EXC

    class NotAFunction(object):
        pass

    for other in (NotAFunction, len):
        assert cg.export_as_api(other) is other
        assert getattr(cg, other.__name__) is other and cg.__all__[-1] == other.__name__


def chain(n):
    layers = [types.SimpleNamespace() for _ in range(n)]
    for outer, inner in zip(layers, layers[1:]):
        outer.__wrapped__ = inner

    def top():
        pass

    top.__wrapped__ = layers[0]
    return top, layers


@pytest.mark.parametrize("case, tagged", [
    ("marker on the third layer down", False),
    ("false marker", True),
    ("chain ends without __wrapped__", True),
    ("chain ends with __wrapped__ None", True),
    ("loop under the marker", False),
])
def test_decorate_api_exc_walks_the_layers(case, tagged):
    func, layers = chain(3)
    if case == "marker on the third layer down":
        layers[2]._kx_exception_checked = True
    elif case == "false marker":
        layers[1]._kx_exception_checked = 0
    elif case == "chain ends with __wrapped__ None":
        layers[2].__wrapped__ = None
    elif case == "loop under the marker":
        layers[1]._kx_exception_checked = True
        layers[2].__wrapped__ = layers[0]
    result = cg.decorate_api_exc(func)
    assert (result is not func) == tagged
    if tagged:
        assert result.__wrapped__ is func
    assert cg.decorate_api_exc(len) is len


def test_decorate_api_exc_refuses_a_wrapper_loop_as_inspect_unwrap_does():
    assert_unwraps_as_inspect(wrapper_loop_outcomes(
        "import kestrix.api.callgate as cg\nWALK = cg.decorate_api_exc"))


def test_decorate_api_exc_answers_a_signal_in_a_long_walk():
    # each read of __wrapped__ makes a new layer and runs no Python code, so
    # only the walk itself can see the alarm
    out = run_bounded("""
import signal, sys
import kestrix.api.callgate as cg


class Layer(list):
    pass


Layer.__wrapped__ = property(Layer)


def stop(*args):
    raise KeyboardInterrupt


signal.signal(signal.SIGALRM, stop)
sys.setrecursionlimit(2 * 10 ** 5)
signal.setitimer(signal.ITIMER_REAL, 0.01)
try:
    cg.decorate_api_exc(Layer())
except KeyboardInterrupt:
    print("interrupted")
""")
    assert out == ["interrupted"]


def test_register_api_rebinds_and_appends_again(callgate_state):
    first, second = (lambda: 1), (lambda: 2)
    assert cg.register_api("extra", first) is None
    cg.register_api("extra", second)
    assert cg.extra is second and cg.__all__[-2:] == ["extra", "extra"]
