"""Whole daily back tests through the built modules over small generated
bundles: the examples' results checked against the bundle, repeatable runs, a
golden run, and the command line around them."""
import datetime
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from fixtures.bundle import make_bundle

from kestrix.runner import run as kr
from kestrix.runner.cli import EXIT_INTERRUPTED, EXIT_USAGE, EXIT_USER_ERROR, main

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden_sma.json")
CASH = 1000000


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return make_bundle(str(tmp_path_factory.mktemp("run") / "bundle"), n_stocks=6, years=2)


def day(d):
    d = int(d)
    return datetime.date(d // 10000, d // 100 % 100, d % 100)


def closes_of(bundle, table, code):
    """The closes strategies see: the stored integers times 0.0001, two decimals kept."""
    return np.round(bundle[table].rows(code)["close"] * 0.0001, 2)


def back_test(bundle, example, start=None, end=None, **kw):
    source, proxy = kr.open_bundle(bundle.path)
    run = kr.Run(os.path.join(EXAMPLES, example), source, proxy,
                 start or day(bundle.dates[0]), end or day(bundle.dates[-1]), CASH,
                 benchmark=kw.pop("benchmark", kr.DEFAULT_BENCHMARK), **kw)
    return run, run.execute()


def orders_of(run):
    """Every order of the run, as plain values (ids left out: they count on
    across runs of one process)."""
    return [(o.order_book_id, o.side.name, o.quantity, o.filled_quantity, o.avg_price,
             o.status.name, o.datetime.isoformat()) for o in run.orders]


def test_buy_and_hold_ends_with_the_cash_left_plus_the_shares_at_the_last_close(bundle):
    run, figures = back_test(bundle, "buy_and_hold.py")
    closes = closes_of(bundle, "stocks.bcolz", "000001.XSHE")
    shares = int(CASH / closes[0] / 100) * 100
    expected = CASH - shares * closes[0] + shares * closes[-1]
    assert run.portfolio.total_value == pytest.approx(expected, rel=1e-12)
    assert run.account.positions["000001.XSHE"].quantity == shares
    assert figures["return"] == pytest.approx(expected / CASH - 1, rel=1e-9)
    assert len(run.returns) == len(bundle.dates)
    assert set(figures) == set(kr.FIGURES)


def test_crossover_runs_are_repeatable_bit_for_bit(bundle):
    first, figures = back_test(bundle, "sma_crossover.py")
    second, again = back_test(bundle, "sma_crossover.py")
    assert orders_of(first) and orders_of(first) == orders_of(second)
    assert json.dumps(figures) == json.dumps(again)  # NaN and all, as written


def test_crossover_golden_run(bundle):
    run, figures = back_test(bundle, "sma_crossover.py")
    got = {"orders": orders_of(run), "figures": figures,
           "total_value": run.portfolio.total_value}
    if os.environ.get("KX_WRITE_GOLDEN"):
        with open(GOLDEN, "w") as f:
            json.dump(got, f, indent=1)
    with open(GOLDEN) as f:
        golden = json.load(f)
    assert [tuple(o) for o in golden["orders"]] == got["orders"]
    assert golden["total_value"] == got["total_value"]
    for name, value in golden["figures"].items():
        assert (math.isnan(value) and math.isnan(figures[name])) or value == figures[name], name


def test_without_benchmark_only_the_figures_that_need_none(bundle):
    _, with_one = back_test(bundle, "sma_crossover.py")
    _, with_another = back_test(bundle, "sma_crossover.py", benchmark="399001.XSHE")
    _, without = back_test(bundle, "sma_crossover.py", benchmark=None)
    # the figures that need no benchmark are those it does not move
    assert without == {k: v for k, v in with_one.items() if with_another[k] == v}
    assert list(without) == list(kr.NO_BENCHMARK_FIGURES)


def test_benchmark_returns_follow_the_index_closes(bundle):
    start = day(bundle.dates[10])
    run, figures = back_test(bundle, "buy_and_hold.py", start=start)
    closes = closes_of(bundle, "indexes.bcolz", "000300.XSHG")
    expected = closes[10:] / closes[9:-1] - 1
    np.testing.assert_allclose(run.benchmark_returns(), expected, rtol=1e-12)
    assert figures["benchmark_return"] == pytest.approx(closes[-1] / closes[9] - 1, rel=1e-9)


def cli(bundle, strategy, *extra):
    return main([strategy, "--bundle", bundle.path, "--start", str(day(bundle.dates[0])),
                 "--end", str(day(bundle.dates[-1])), "--cash", str(CASH)] + list(extra))


def test_plot_and_persist(bundle, tmp_path, capsys):
    png, state = tmp_path / "run.png", tmp_path / "state"
    assert cli(bundle, os.path.join(EXAMPLES, "sma_crossover.py"), "--plot", str(png),
               "--persist", str(state)) == 0
    out = capsys.readouterr().out
    assert "plot: %s" % png in out and "sharpe" in out and "total_value" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(state)) == ["portfolio", "universe", "user_context"]
    # the example's stocks, less the one de-listed within the bundle
    assert json.loads((state / "universe").read_bytes()) == sorted(
        {"000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG"}
        - {bundle.facts["delisted_code"]})


@pytest.mark.parametrize("change, message", [
    (["--start", "2014-06-02"], "outside the bundle's trading days"),
    (["--end", "2030-01-01"], "outside the bundle's trading days"),
    (["--start", "2015-01-10", "--end", "2015-01-11"], "no trading day from 2015-01-10"),
    (["--benchmark", "NOPE.XSHG"], "the benchmark NOPE.XSHG is not an instrument"),
    (["--benchmark", ""], "the benchmark code is empty"),
])
def test_usage_errors_against_the_bundle(bundle, capsys, change, message):
    assert cli(bundle, os.path.join(EXAMPLES, "buy_and_hold.py"), *change) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


@pytest.mark.parametrize("option, path, message", [
    ("--persist", "file/state", "cannot save the run's state into"),
    ("--plot", "no/such/dir/run.png", "cannot draw the plot into"),
    # a key's file that cannot be written: found when the state is saved
    ("--persist", "state", "the run's state was not saved into"),
])
def test_outputs_that_cannot_be_written(bundle, tmp_path, capsys, option, path, message):
    (tmp_path / "file").write_text("")
    (tmp_path / "state" / "portfolio").mkdir(parents=True)
    assert cli(bundle, os.path.join(EXAMPLES, "buy_and_hold.py"), option,
               str(tmp_path / path)) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and "Traceback" not in err


def test_a_strategy_that_is_not_utf8_text(bundle, tmp_path, capsys):
    strategy = tmp_path / "latin1.py"
    strategy.write_bytes("# caf\xe9\n".encode("latin-1"))
    assert cli(bundle, str(strategy)) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "is not UTF-8 text" in err


def test_not_a_bundle(tmp_path, capsys):
    strategy = os.path.join(EXAMPLES, "buy_and_hold.py")
    assert main([strategy, "--bundle", str(tmp_path), "--start", "2015-01-05", "--end",
                 "2015-02-01", "--cash", "1000"]) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "is not a readable bundle" in err


FAILING = '''\
def init(context):
    subscribe("000001.XSHE")


def handle_bar(context, bar_dict):
    check(bar_dict["000001.XSHE"].close)


def check(close):
    raise ValueError("close was %s" % close)
'''


@pytest.mark.parametrize("text, frames, message", [
    (FAILING, [("handle_bar", 6), ("check", 10)], "ValueError: close was "),
    ("def init(context):\n    history_bars('000001.XSHE', 5, '1d', 'close')\n",
     [("init", 2)], "You cannot call history_bars when executing"),
    ("def init(context)\n    pass\n", [("", 1)], "SyntaxError"),
    # the account refuses the quantity: the user's error, not the system's
    ("def handle_bar(context, bar_dict):\n    order('000001.XSHE', 10.5)\n",
     [("handle_bar", 2)], "whole number of shares, not 10.5"),
])
def test_a_failing_strategy_ends_with_its_own_frames(bundle, tmp_path, capsys, text, frames,
                                                     message):
    strategy = tmp_path / "failing.py"
    strategy.write_text(text)
    assert cli(bundle, str(strategy)) == EXIT_USER_ERROR
    err = capsys.readouterr().err
    assert message in err
    # the report's stack entries (a syntax error's own line has no ", in")
    lines = [l for l in err.splitlines() if l.startswith("  File ") and ", in " in l]
    assert lines == ['  File "{}", line {}, in {}'.format(strategy, n, f) for f, n in frames]


def bar_calling(call):
    """A strategy whose first bar makes `call`."""
    return ("import pandas as pd\nfrom kestrix.model.instrument import Instrument\n\n\n"
            "def handle_bar(context, bar_dict):\n    %s\n" % call)


OWN_BAR = [("handle_bar", 6)]
RECURSING = """\
from kestrix.environment import Environment
from kestrix.events import EVENT, Event


def handle_bar(context, bar_dict):
    Environment.get_instance().event_bus.publish_event(Event(EVENT.BAR, bar_dict=bar_dict))
"""
UNKNOWN = 'Instrument({"order_book_id": "999999.XSHE", "type": "CS"})'


@pytest.mark.parametrize("text, status, frames, message", [
    # mistakes that reached the system as internal errors
    (bar_calling("order(12345, 100)"), EXIT_USER_ERROR, OWN_BAR,
     "order_book_id 12345 (type: int) is neither an order_book_id text nor an Instrument"),
    # a future in a stock-only run: no position (None, not an error), its order refused
    (bar_calling("assert context.portfolio.positions['IF1512'] is None\n    order('IF1512', 1)"),
     EXIT_USER_ERROR, [("handle_bar", 7)],
     "no account of this run trades FUTURE instruments (its accounts: STOCK)"),
    (bar_calling("history_bars('000001.XSHE', 5, '1d', ('close',))"), EXIT_USER_ERROR, OWN_BAR,
     "function history_bars: invalid fields argument, expect a field name or a list of "
     "distinct field names, got ('close',)"),
    (bar_calling("history_bars('000001.XSHE', 5, '1d', ['close', 'close'])"), EXIT_USER_ERROR,
     OWN_BAR, "invalid fields argument, expect a field name or a list of distinct field "
     "names, got ['close', 'close']"),
    (bar_calling("history_bars(%s, 5, '1d', 'close')" % UNKNOWN), EXIT_USER_ERROR, OWN_BAR,
     "function history_bars: invalid order_book_id argument, expect a known order_book_id "
     "or its Instrument, got Instrument(order_book_id='999999.XSHE'"),
    (bar_calling("current_snapshot(%s)" % UNKNOWN), EXIT_USER_ERROR, OWN_BAR,
     "function current_snapshot: invalid id_or_symbol argument"),
    (bar_calling("get_previous_trading_date(pd.NaT)"), EXIT_USER_ERROR, OWN_BAR,
     "function get_previous_trading_date: invalid date argument"),
    # exits and other errors that are not Exceptions fail the run too
    (bar_calling("raise SystemExit(0)"), EXIT_USER_ERROR, OWN_BAR, "SystemExit: 0"),
    (bar_calling("raise SystemExit(5)"), EXIT_USER_ERROR, OWN_BAR, "SystemExit: 5"),
    (bar_calling("raise BaseException('b')"), EXIT_USER_ERROR, OWN_BAR, "BaseException: b"),
    (bar_calling("raise GeneratorExit"), EXIT_USER_ERROR, OWN_BAR, "GeneratorExit"),
    ("raise SystemExit(4)\n", EXIT_USER_ERROR, [("<module>", 1)], "SystemExit: 4"),
    (bar_calling("raise KeyboardInterrupt"), EXIT_INTERRUPTED, [], "kestrix.runner: interrupted"),
    # a recursion through the run: one report, its repeats collapsed
    (RECURSING, EXIT_USER_ERROR, [("handle_bar", 6)] * 3,
     "more times]\nRecursionError: maximum recursion depth exceeded"),
])
def test_the_users_mistakes(bundle, tmp_path, capsys, text, status, frames, message):
    strategy = tmp_path / "mistaken.py"
    strategy.write_text(text)
    assert cli(bundle, str(strategy)) == status
    err = capsys.readouterr().err
    assert message in err and "raised inside the system" not in err
    lines = [l for l in err.splitlines() if l.startswith("  File ")]
    assert lines == ['  File "{}", line {}, in {}'.format(strategy, n, f) for f, n in frames]
    # one report of a few lines (an interrupt: one line)
    assert err.count("Traceback") == (1 if frames else 0) and len(err.splitlines()) < 12


SAVED_EXIT = """\
class Saved(object):
    def __reduce__(self):
        raise SystemExit(0)


def init(context):
    context.saved = Saved()
"""


def test_an_exit_request_while_the_run_saves_the_strategys_objects(bundle, tmp_path, capsys):
    # outside every callback: it ended the run with 0 and no output at all
    strategy = tmp_path / "saved.py"
    strategy.write_text(SAVED_EXIT)
    assert cli(bundle, str(strategy), "--persist", str(tmp_path / "state")) == EXIT_USER_ERROR
    assert capsys.readouterr().err.splitlines() == [
        "Traceback (most recent call last):",
        '  File "{}", line 3, in __reduce__'.format(strategy), "    raise SystemExit(0)",
        "SystemExit: 0"]


def test_a_one_day_run_ordering_by_instrument(bundle, tmp_path, capsys):
    strategy = tmp_path / "by_instrument.py"
    strategy.write_text(bar_calling("order(instruments('000001.XSHE'), 100)"))
    first = day(bundle.dates[0])
    assert main([str(strategy), "--bundle", bundle.path, "--start", str(first), "--end",
                 str(first), "--cash", str(CASH)]) == 0
    assert "{} .. {}, 1 trading day, benchmark".format(first, first) in capsys.readouterr().out
    source, proxy = kr.open_bundle(bundle.path)
    run = kr.Run(str(strategy), source, proxy, first, first, CASH)
    run.execute()
    assert run.account.positions["000001.XSHE"].quantity == 100


def test_init_runs_at_the_start_of_the_first_day(bundle, tmp_path, capsys):
    # the calls whose defaults read the run's time failed there as internal errors
    strategy = tmp_path / "asks_in_init.py"
    strategy.write_text("def init(context):\n    all_instruments('CS')\n    get_yield_curve()\n"
                        "    get_dividend('000001.XSHE', '2015-01-01')\n    print(context.now)\n")
    assert cli(bundle, str(strategy)) == 0
    first = datetime.datetime.combine(day(bundle.dates[0]), datetime.time())
    assert capsys.readouterr().out.splitlines()[0] == str(first)


def test_safe_mode_refuses_a_forbidden_import(bundle, tmp_path, capsys):
    strategy = tmp_path / "unsafe.py"
    strategy.write_text("import os\n\ndef handle_bar(context, bar_dict):\n    pass\n")
    assert cli(bundle, str(strategy), "--safe-mode") == EXIT_USER_ERROR
    assert "os" in capsys.readouterr().err
    assert cli(bundle, str(strategy)) == 0


def test_the_command_as_a_module(bundle):
    p = subprocess.run([sys.executable, "-m", "kestrix.runner",
                        os.path.join(EXAMPLES, "buy_and_hold.py"), "--bundle", bundle.path,
                        "--start", str(day(bundle.dates[0])), "--end",
                        str(day(bundle.dates[-1])), "--cash", str(CASH)],
                       cwd=ROOT, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert "annual_return" in p.stdout and "benchmark 000300.XSHG" in p.stdout
