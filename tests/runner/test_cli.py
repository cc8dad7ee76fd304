"""The command line's user errors: one line on stderr and a non-zero status,
never a traceback."""
import pytest

from kestrix.runner.cli import EXIT_USAGE, main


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
