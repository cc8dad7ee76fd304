import ast
import os
import subprocess
import sys

import pytest
from IPython.core.error import InputRejected

from kestrix.utils import transformer as tmod
from kestrix.utils.transformer import Transformer, ast_parse


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    """Local module files are looked up in the current directory."""
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    tmod.transformer.reset_dis()


def rejected(code, safe_mode=True):
    with pytest.raises(InputRejected) as info:
        ast_parse(code, safe_mode)
    return info.value


def test_lists_and_class():
    assert len(tmod.DIS_ALLOWED_IMPORT) == 52 and isinstance(tmod.DIS_ALLOWED_IMPORT, tuple)
    assert tmod.DIS_ALLOWED_IMPORT[:3] == ("os", "sys", "six")
    assert tmod.DIS_ALLOWED_IMPORT[-3:] == ("__import__", "__builtins__", "__subclasses__")
    assert tmod.DIS_ALLOWED_GLOBAL == ("get_ipython", "__import__", "__builtins__", "exec",
                                       "eval", "open")
    assert tmod.DIS_ALLOWED_IMPORT_SET == set(tmod.DIS_ALLOWED_IMPORT)
    assert tmod.DIS_ALLOWED_GLOBAL_SET == set(tmod.DIS_ALLOWED_GLOBAL)
    assert issubclass(Transformer, ast.NodeTransformer)
    assert Transformer.__doc__ == "ast for Transformer"
    ops = [n for n in vars(Transformer) if not n.startswith("__")]
    assert ops == ["_reset_dis", "reset_dis", "reduce_dis", "_Transformer__get_import_path",
                   "_Transformer__dis_allowed", "_Transformer__dis_allowed_path",
                   "_Transformer__dis_allowed_global", "visit", "visit_Import",
                   "visit_ImportFrom", "visit_Name", "visit_Attribute"]
    fresh = Transformer()
    assert fresh.DIS_ALLOWED_IMPORT is tmod.DIS_ALLOWED_IMPORT
    assert fresh.DIS_ALLOWED_GLOBAL is tmod.DIS_ALLOWED_GLOBAL
    assert tmod.ip is None and not hasattr(tmod, "allowed_apis")


@pytest.mark.parametrize("code, text", [
    ("import os", "Cannot import os"),
    ("import os.path", "Cannot import os.path"),
    ("import numpy.os", "Cannot import numpy.os"),
    ("import json, sys as s", "Cannot import sys"),
    ("from os import path", "Cannot import os"),
    ("from numpy import sys", "Cannot import sys"),
    ("from .os import x", "Cannot import os"),
    ("x = eval", "Cannot eval"),
    ("eval(s)", "Cannot eval"),
    ("six = 1", "Cannot six"),
    ("del open", "Cannot open"),
    ("f = open(p)", "Cannot open"),
    ("def f():\n    return __builtins__", "Cannot __builtins__"),
    ("a.os", "Cannot get attr os"),
    ("'os'.upper()", "Cannot get attr os"),
    ("x.__subclasses__()", "Cannot get attr __subclasses__"),
    ("context.kestrix.y", "Cannot get attr kestrix"),
    ("open(p).read()", "Cannot open"),
])
def test_refusals(code, text):
    exc = rejected(code)
    assert str(exc) == text
    assert exc.__cause__ is None and exc.__context__ is None and exc.__suppress_context__


@pytest.mark.parametrize("code", [
    "import osx", "import os2, myos.x", "import numpy as os", "context.portfolio.cash",
    "from numpy import array as sys_array", "x = [a.b for a in c]",
])
def test_accepted(code):
    tree = ast_parse(code)
    assert isinstance(tree, ast.Module)


def test_relative_import_without_module_carries_the_failure():
    exc = rejected("from . import x")
    innermost = exc
    while isinstance(innermost, InputRejected):
        innermost = innermost.args[0]
    assert isinstance(innermost, TypeError)


def test_each_level_wraps_once():
    exc = rejected("def f():\n    import os\n")
    # Module > FunctionDef > Import: three visits, each wrapping what came from below
    depth, inner = 0, exc
    while isinstance(inner, InputRejected):
        depth, inner = depth + 1, inner.args[0]
    assert depth == 4 and inner == "Cannot import os"
    assert str(exc) == "Cannot import os"


def test_tree_is_returned_unchanged():
    code = "import json\ndef handle_bar(context, bar_dict):\n    return context.x + 1\n"
    parsed = []
    real_parse = ast.parse

    def spy(*args, **kwargs):
        parsed.append(real_parse(*args, **kwargs))
        return parsed[-1]
    tmod.ast.parse = spy
    try:
        tree = ast_parse(code)
    finally:
        tmod.ast.parse = real_parse
    assert tree is parsed[0]
    assert ast.dump(tree) == ast.dump(real_parse(code))
    assert compile(tree, "s.py", "exec") == compile(code, "s.py", "exec")


def test_syntax_error_is_the_parser_error():
    with pytest.raises(SyntaxError) as info:
        ast_parse("x = (")
    assert not isinstance(info.value, InputRejected)


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.mark.parametrize("mark", ["", "\ufeff"])
def test_local_module_is_examined(in_tmp, mark):
    # a byte-order mark at the start of the file is no reason to refuse it
    (in_tmp / "mylib.py").write_bytes((mark + "x = 1\nimport os\n").encode())
    assert str(rejected("import mylib")) == "Cannot import os"
    (in_tmp / "mylib.py").write_bytes((mark + "x = 1\n").encode())
    ast_parse("import mylib")


@pytest.mark.parametrize("bad, code", [
    ("pkg/__init__.py", "from pkg import mod"),
    ("pkg/mod.py", "from pkg import mod"),
    ("pkg/mod.py", "import pkg.mod"),
])
def test_package_files_are_examined(in_tmp, bad, code):
    write(in_tmp, {"pkg/__init__.py": "", "pkg/mod.py": ""})
    write(in_tmp, {bad: "import sys\n"})
    assert str(rejected(code)) == "Cannot import sys"


def test_import_of_package_examines_only_the_named_file(in_tmp):
    write(in_tmp, {"pkg/__init__.py": "import sys\n", "pkg/mod.py": ""})
    ast_parse("import pkg.mod")


def test_local_file_that_does_not_parse(in_tmp):
    write(in_tmp, {"broken.py": "def (:\n"})
    exc = rejected("import broken")
    inner = exc
    while isinstance(inner, InputRejected):
        inner = inner.args[0]
    assert isinstance(inner, SyntaxError)


@pytest.mark.parametrize("files", [
    {"selfish.py": "import selfish\nx = 1\n"},
    {"selfish.py": "import a\n", "a.py": "import b\n", "b.py": "import a\nimport selfish\n"},
])
def test_import_cycles_end(in_tmp, files):
    write(in_tmp, files)
    ast_parse("import selfish\nimport selfish\n")


def test_cycle_still_finds_a_denied_import(in_tmp):
    write(in_tmp, {"a.py": "import b\n", "b.py": "import a\nfrom c import d\n",
                   "c.py": "import a\nimport subprocess\n"})
    assert str(rejected("import a")) == "Cannot import subprocess"


def test_files_are_examined_again_by_the_next_check(in_tmp):
    write(in_tmp, {"a.py": "import b\n", "b.py": "import a\n"})
    ast_parse("import a")
    write(in_tmp, {"b.py": "import a\nimport socket\n"})
    assert str(rejected("import a")) == "Cannot import socket"


@pytest.mark.parametrize("safe_mode, code, ok", [
    ("os", "import os\nos.getcwd()", True),
    ("os, sys", "import os", True),
    ("os, sys", "import sys", False),
    ("", "import os", False),
    ("eval", "eval(s)", True),
    ("eval", "x.eval", True),
    (True, "eval(s)", False),
    (["os"], "import os", False),
])
def test_safe_mode_lifts_names(safe_mode, code, ok):
    if ok:
        ast_parse(code, safe_mode)
    else:
        rejected(code, safe_mode)


def test_lifts_do_not_outlive_the_next_check():
    ast_parse("import os", "os")
    lifted = tmod.transformer.DIS_ALLOWED_IMPORT
    assert "os" not in lifted and lifted is not tmod.DIS_ALLOWED_IMPORT
    assert str(rejected("import os")) == "Cannot import os"
    assert tmod.transformer.DIS_ALLOWED_IMPORT is tmod.DIS_ALLOWED_IMPORT


def test_reductions_start_from_the_full_lists():
    t = Transformer()
    t.reduce_dis(["os"])
    t.reduce_dis(["sys"])
    assert "os" in t.DIS_ALLOWED_IMPORT and "sys" not in t.DIS_ALLOWED_IMPORT
    before = t.DIS_ALLOWED_IMPORT
    t.reduce_dis([])
    t.reduce_dis(None)
    assert t.DIS_ALLOWED_IMPORT is before
    t.reduce_dis(["nothing-listed"])
    assert t.DIS_ALLOWED_IMPORT is not tmod.DIS_ALLOWED_IMPORT
    assert set(t.DIS_ALLOWED_IMPORT) == tmod.DIS_ALLOWED_IMPORT_SET


def test_reduction_to_one_entry_and_to_none():
    t = Transformer()
    t.reduce_dis(list(tmod.DIS_ALLOWED_IMPORT_SET - {"os"}))
    assert t.DIS_ALLOWED_IMPORT == ("os",)
    assert t.DIS_ALLOWED_IMPORT_PATTERN.pattern == r"(^|.*\.)(os)(\.|$)"
    assert t.DIS_ALLOWED_EXPR_PATTERN.pattern == r"\'(os)\'"
    with pytest.raises(InputRejected, match="Cannot import os"):
        t.visit(ast.parse("import os"))
    t.visit(ast.parse("import sys"))
    t.reduce_dis(list(tmod.DIS_ALLOWED_IMPORT_SET))
    assert t.DIS_ALLOWED_IMPORT == () and set(t.DIS_ALLOWED_GLOBAL) == {"exec", "open"}
    t.visit(ast.parse("import os\n''.join(x)\na.os\n"))
    with pytest.raises(InputRejected, match="Cannot exec"):
        t.visit(ast.parse("exec(s)"))


def test_rules_called_directly_raise_unwrapped():
    t = Transformer()
    with pytest.raises(InputRejected) as info:
        t.visit_Import(ast.parse("import os").body[0])
    assert info.value.args == ("Cannot import os",)
    name = ast.parse("x").body[0].value
    assert t.visit_Name(name) is name


INSTALL = """
import os, sys
from IPython.core.interactiveshell import InteractiveShell
shell = InteractiveShell.instance()
import kestrix.utils.transformer as t
installed = t.transformer in shell.ast_transformers
lifted = sorted(set(t.DIS_ALLOWED_IMPORT) - set(t.transformer.DIS_ALLOWED_IMPORT))
result = shell.run_cell("import os")
print(installed, lifted, type(result.error_before_exec).__name__)
"""


@pytest.mark.parametrize("inner_user, allowed, expected", [
    (None, None, "True [] InputRejected"),
    ("0", "", "True [] InputRejected"),
    ("0", "os,eval", "True ['eval', 'os'] NoneType"),
    ("1", "os", "False [] NoneType"),
    ("00", None, "False [] NoneType"),
    ("", None, "False [] NoneType"),
])
def test_installs_into_an_interactive_shell(inner_user, allowed, expected):
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env["PYTHONPATH"] = root
    for key, value in (("INNER_USER", inner_user), ("ALLOWED_APIS", allowed)):
        env.pop(key, None)
        if value is not None:
            env[key] = value
    out = subprocess.run([sys.executable, "-c", INSTALL], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.strip().splitlines()[-1] == expected
