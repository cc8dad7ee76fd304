import pytest
from IPython.core.error import InputRejected

from kestrix.core import scriptfetch
from kestrix.core.scriptfetch import (FileStrategyLoader, SourceCodeStrategyLoader,
                                      UserFuncStrategyLoader)
from kestrix.interface import AbstractStrategyLoader
from kestrix.utils.exception import CustomException

STRATEGY = "counter = 0\ndef init(context):\n    return 'init'\n"


@pytest.fixture
def spy(monkeypatch):
    """Records the checker's arguments and hands the text on unchecked."""
    calls = []

    def ast_parse(code, safe_mode=True):
        calls.append((code, safe_mode))
        return code
    monkeypatch.setattr(scriptfetch, "ast_parse", ast_parse)
    return calls


def write(tmp_path, data, name="strategy_file.py"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def test_classes_and_constructors(tmp_path):
    for cls in (FileStrategyLoader, SourceCodeStrategyLoader, UserFuncStrategyLoader):
        assert cls.__bases__ == (AbstractStrategyLoader,) and cls.__doc__ is None
    assert FileStrategyLoader(strategy_file_path="no/such.py")._strategy_file_path == "no/such.py"
    assert SourceCodeStrategyLoader(code="x")._code == "x"
    funcs = {"init": len}
    assert UserFuncStrategyLoader(user_funcs=funcs)._user_funcs is funcs


def test_file_loader_compiles_under_the_given_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, b"def init(context):\n    return 1 / 0\n\ninit(None)\n", "rel.py")
    with pytest.raises(CustomException) as info:
        FileStrategyLoader("rel.py").load({})
    assert [entry[:3] for entry in info.value.error.stacks] == [
        ("rel.py", 4, "<module>"), ("rel.py", 2, "init")]
    assert info.value.error.stacks[1][3] == "return 1 / 0"


def test_file_loader_reads_anew_each_time(tmp_path):
    path = write(tmp_path, STRATEGY.encode())
    loader = FileStrategyLoader(path)
    scope = {}
    assert loader.load(scope) is scope and scope["init"](None) == "init"
    write(tmp_path, b"counter = 5\n")
    assert loader.load(scope={}, safe_mode=False)["counter"] == 5


def test_file_loader_drops_a_leading_byte_order_mark(tmp_path, spy):
    path = write(tmp_path, b"\xef\xbb\xbfx = 1\r\ny = '\xef\xbb\xbf'\r\n")
    assert FileStrategyLoader(path).load({}, "order")["y"] == "\ufeff"
    # the mark goes, CR LF line ends stay as they are in the file
    assert spy == [("x = 1\r\ny = '\ufeff'\r\n", "order")]
    assert FileStrategyLoader(path).load({})["x"] == 1


@pytest.mark.parametrize("data, kind", [
    (None, FileNotFoundError),
    (b"x = '\xff'\n", UnicodeDecodeError),
])
def test_file_loader_read_errors(tmp_path, spy, data, kind):
    path = str(tmp_path / "missing.py") if data is None else write(tmp_path, data)
    with pytest.raises(kind):
        FileStrategyLoader(path).load({}, True)
    assert spy == []


@pytest.mark.parametrize("safe_mode, checked", [
    (False, False), (None, False), ("", False), (0, False),
    (True, True), ("order,cancel_order", True),
])
def test_safe_mode_truth_decides_the_check(spy, safe_mode, checked):
    scope = SourceCodeStrategyLoader(STRATEGY).load({}, safe_mode)
    assert scope["counter"] == 0
    assert spy == ([(STRATEGY, safe_mode)] if checked else [])


def test_checked_tree_is_compiled():
    scope = SourceCodeStrategyLoader(STRATEGY).load({}, True)
    assert scope["init"](None) == "init"
    with pytest.raises(InputRejected, match="Cannot import os"):
        SourceCodeStrategyLoader("import os\n").load({}, True)
    assert SourceCodeStrategyLoader("import os\n").load({}, "os")["os"].__name__ == "os"


def test_syntax_error_with_and_without_safe_mode():
    loader = SourceCodeStrategyLoader("x = 1\ny = (\n")
    with pytest.raises(CustomException) as info:
        loader.load({})
    assert info.value.error.stacks == [("strategy.py", 2, "", "y = (\n")]
    with pytest.raises(SyntaxError) as info:
        loader.load({}, True)
    assert info.value.filename == "<unknown>"


def test_text_loader_runs_into_each_scope():
    loader = SourceCodeStrategyLoader("runs.append(1)\nx = len(runs)\n")
    runs = []
    first, second = {"runs": runs}, {"runs": runs}
    assert loader.load(first) is first and loader.load(second) is second
    assert (first["x"], second["x"], runs) == (1, 2, [1, 1])


def test_function_loader_hands_back_its_functions():
    funcs = {"init": lambda context: None}
    scope = {}
    assert UserFuncStrategyLoader(funcs).load(scope, True) is funcs
    assert scope == {}
    with pytest.raises(TypeError):
        UserFuncStrategyLoader(funcs).load()
