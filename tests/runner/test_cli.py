"""The command line's user errors: one line on stderr and a non-zero status,
never a traceback; also before the build, with another interpreter, and on Ctrl-C."""
import os
import re
import shutil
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


INTERRUPTING = """\
import os
import sys


class Interrupt(object):
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["KX_INTERRUPT_AT"]:
            raise KeyboardInterrupt
        return None


sys.meta_path.insert(0, Interrupt())
"""


@pytest.mark.parametrize("module", [
    "click",  # a plain module: the interrupt itself (was a traceback, killed by SIGINT)
    "six",  # imported by an extension module's initialisation, which fails with an
            # ImportError (was "an extension module cannot be loaded ...: rebuild them")
])
def test_ctrl_c_during_the_start_up_imports(tmp_path, module):
    (tmp_path / "sitecustomize.py").write_text(INTERRUPTING)
    env = dict(os.environ, PYTHONPATH=str(tmp_path), KX_INTERRUPT_AT=module)
    p = subprocess.run([sys.executable, "-m", "kestrix.runner", "--help"], cwd=ROOT, env=env,
                       capture_output=True, text=True)
    assert (p.returncode, p.stdout, p.stderr) == (130, "", "kestrix.runner: interrupted\n")


def package_without_modules(root):
    """A copy of the package's plain Python files under root: a checkout not built yet."""
    shutil.copytree(os.path.join(ROOT, "kestrix"), os.path.join(root, "kestrix"),
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    return root


def virtual_environment(root):
    """An interpreter with packages of its own (none): not the one the modules are built for."""
    venv = os.path.join(root, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    return os.path.join(venv, "bin", "python3")


@pytest.mark.parametrize("make, message", [
    (lambda root: (sys.executable, package_without_modules(root)),
     "kestrix.runner: the extension modules are not built: run scripts/build.sh to build them\n"),
    (lambda root: (virtual_environment(root), ROOT),
     "kestrix.runner: this interpreter ({python}, Python {version}) is not the one the "
     "extension modules are built for, with the packages they use (No module named "
     "'{missing}'): run the runner with /usr/bin/python3\n"),
])
def test_before_the_build_or_with_another_interpreter_one_line(tmp_path, make, message):
    python, checkout = make(str(tmp_path))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    p = subprocess.run([python, "-m", "kestrix.runner", "--help"], cwd=checkout, env=env,
                       capture_output=True, text=True)
    missing = re.search(r"No module named '([\w.]+)'", p.stderr)
    line = message.format(python=python, version=sys.version.split()[0],
                          missing=missing and missing.group(1))
    assert (p.returncode, p.stdout, p.stderr) == (2, "", line)
    # imported by other code, the package says the same in its ImportError
    p = subprocess.run([python, "-c", "import kestrix.runner"], cwd=checkout, env=env,
                       capture_output=True, text=True)
    assert p.stderr.splitlines()[-1] == "ImportError: " + line[len("kestrix.runner: "):-1]
