"""The command line's user errors: one line on stderr and a non-zero status,
never a traceback; also before the build, with another interpreter, and on Ctrl-C."""
import os
import signal
import subprocess
import sys

import pytest
from fixtures.bundle import make_bundle

from kestrix.runner.cli import EXIT_USAGE, main

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def strategy(tmp_path):
    path = tmp_path / "s.py"
    path.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    return str(path)


@pytest.mark.parametrize("change, message", [
    ({0: "no_such_strategy.py"}, "File 'no_such_strategy.py' does not exist"),
    ({"--bundle": "/no/such/bundle"}, "Directory '/no/such/bundle' does not exist"),
    ({"--start": "2020-13-45"}, "'2020-13-45' is not a date"),
    ({"--start": "2020-03-01", "--end": "2020-02-01"},
     "the start 2020-03-01 is after the end 2020-02-01"),
    ({"--cash": "0"}, "'--cash': 0.0 is not in the range x>0"),
    ({"--cash": "lots"}, "'lots' is not a valid float"),
    ({"--cash": "nan"}, "'--cash': nan is not a finite amount"),
    ({"--cash": "inf"}, "'--cash': inf is not a finite amount"),
    ({"--cash": "1e400"}, "'--cash': inf is not a finite amount"),
])
def test_usage_errors(strategy, tmp_path, capsys, change, message):
    args = {0: strategy, "--bundle": str(tmp_path), "--start": "2020-01-01",
            "--end": "2020-02-01", "--cash": "1000"}
    args.update(change)
    argv = [args.pop(0)] + [x for k, v in args.items() for x in (k, v)]
    assert main(argv) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and "Traceback" not in err


def test_missing_option(strategy, capsys):
    assert main([strategy, "--bundle", "."]) == EXIT_USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Missing option '--start'" in err


def test_help_lists_the_exit_statuses(capsys):
    assert main(["--help"]) == 0
    out = capsys.readouterr().out
    for status in ("0", "1", "2", "3", "130"):
        assert "\n    {} ".format(status) in out
    assert "130  interrupted" in out


def test_ctrl_c_ends_the_run_with_one_line_and_130(tmp_path):
    bundle = make_bundle(str(tmp_path / "bundle"), n_stocks=1, years=1)
    strategy = tmp_path / "slow.py"
    strategy.write_text("import time\n\n\ndef handle_bar(context, bar_dict):\n"
                        "    print('bar', flush=True)\n    time.sleep(60)\n")
    p = subprocess.Popen([sys.executable, "-m", "kestrix.runner", str(strategy), "--bundle",
                          bundle.path, "--start", "2015-01-05", "--end", "2015-02-05", "--cash",
                          "1000"], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline() == "bar\n"  # inside the strategy's callback
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert (p.returncode, out, err) == (130, "", "kestrix.runner: interrupted\n")

