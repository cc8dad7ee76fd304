import ast

import pytest

from kestrix.const import EXC_TYPE
from kestrix.utils import exception
from kestrix.utils.exception import CustomException
from kestrix.utils.scriptprep import compile_strategy


def fail(source, scope=None, name="strategy.py"):
    with pytest.raises(CustomException) as info:
        compile_strategy(source, name, {} if scope is None else scope)
    return info.value


def api_call(fn):
    """Stands for an API function of another file between the strategy's frames."""
    return fn()


def api_raise():
    raise KeyError("from the api")


def test_runs_into_the_scope_it_returns():
    source = "import math\nx = 2\ndef handle_bar(context, bar_dict):\n    return x\n"
    first, second = {"api": api_call}, {}
    assert compile_strategy(source, "strategy.py", first) is first
    assert compile_strategy(source_code=ast.parse(source), strategy="s.py", scope=second) is second
    for scope in (first, second):
        assert scope["x"] == 2 and scope["handle_bar"](None, None) == 2
        assert scope["math"].__name__ == "math" and "__builtins__" in scope
    assert first["api"] is api_call


@pytest.mark.parametrize("source, kind, line", [
    ("x = 1\ny = (\n", SyntaxError, 2),
    ("def f():\nreturn 1\n", IndentationError, 2),
])
def test_syntax_errors_give_one_entry_from_the_error(source, kind, line):
    exc = fail(source)
    error = exc.error
    assert type(error.exc_val) is kind and error.exc_type is kind
    assert error.msg == str(error.exc_val)
    assert error.stacks == [("strategy.py", line, "", source.splitlines(True)[line - 1])]
    assert error.exc_val.error_type is EXC_TYPE.USER_EXC
    assert exc.__context__ is error.exc_val and exc.__cause__ is None


def test_entries_of_the_strategy_file_only():
    source = ("def inner():\n"
              "    return api_call(lambda: 1 / 0)\n"
              "def outer():\n"
              "    return inner()\n"
              "outer()\n")
    error = fail(source, {"api_call": api_call}).error
    assert [(f, n, name) for f, n, name, _ in error.stacks] == [
        ("strategy.py", 5, "<module>"), ("strategy.py", 4, "outer"),
        ("strategy.py", 2, "inner"), ("strategy.py", 2, "<lambda>")]
    assert error.exc_type is ZeroDivisionError and error.msg == "division by zero"
    assert error.exc_tb is error.exc_val.__traceback__


def test_innermost_frame_of_another_file_is_not_added(tmp_path):
    path = str(tmp_path / "my_strategy.py")
    source = "def f():\n    api_raise()\n\nf()\n"
    (tmp_path / "my_strategy.py").write_text(source)
    error = fail(source, {"api_raise": api_raise}, name=path).error
    assert error.stacks == [(path, 4, "<module>", "f()"), (path, 2, "f", "api_raise()")]
    assert error.msg == "'from the api'"


def test_file_names_compared_as_exact_texts():
    source = ("exec(compile('def h():\\n    return 1 / 0\\n', 'STRATEGY.py', 'exec'))\n"
              "h()\n")
    error = fail(source).error
    assert [(f, n, name) for f, n, name, _ in error.stacks] == [("strategy.py", 2, "<module>")]


def test_error_before_the_script_runs_names_compile_strategy():
    error = fail("x = 1\n", scope=[]).error
    assert error.exc_type is TypeError
    [(filename, lineno, name, text)] = error.stacks
    assert filename.endswith("scriptprep.cpp") and name == "compile_strategy"
    assert isinstance(lineno, int) and lineno > 0


def test_syntax_error_raised_by_the_script_itself():
    error = fail("compile('y = (', 'other.py', 'exec')\n").error
    assert error.stacks == [("other.py", 1, "", "y = (\n")]


def test_unprintable_error_gives_empty_message(capsys):
    source = ("class Odd(Exception):\n"
              "    def __str__(self):\n"
              "        raise ValueError('no text')\n"
              "raise Odd()\n")
    error = fail(source).error
    assert error.msg == "" and error.exc_type.__name__ == "Odd"
    assert capsys.readouterr().out == "no text\n"
    assert [e[2] for e in error.stacks] == ["<module>"]


def test_marked_error_replaces_the_caught_one(monkeypatch):
    replacement = RuntimeError("replacement")
    calls = []

    def patch(exc, force=False):
        calls.append((type(exc), force))
        return replacement
    monkeypatch.setattr(exception, "patch_user_exc", patch)
    error = fail("1 / 0\n").error
    assert calls == [(ZeroDivisionError, True)]
    assert error.msg == "replacement" and error.exc_val is replacement
    assert error.exc_type is ZeroDivisionError


@pytest.mark.parametrize("kind", [SystemExit, KeyboardInterrupt])
def test_errors_outside_exception_pass_unchanged(kind):
    with pytest.raises(kind):
        compile_strategy("raise %s(4)\n" % kind.__name__, "strategy.py", {})


def test_failure_while_reporting_passes_out(monkeypatch):
    def broken():
        raise LookupError("no report")
    monkeypatch.setattr(exception, "CustomError", broken)
    with pytest.raises(LookupError, match="no report") as info:
        compile_strategy("1 / 0\n", "strategy.py", {})
    assert isinstance(info.value.__context__, ZeroDivisionError)


def test_handled_error_is_restored_after_the_report():
    import sys
    try:
        raise OSError("outer")
    except OSError as outer:
        with pytest.raises(CustomException) as info:
            compile_strategy("1 / 0\n", "strategy.py", {})
        assert sys.exc_info()[1] is outer
    assert isinstance(info.value.__context__, ZeroDivisionError)
