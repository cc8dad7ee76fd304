import sys

import pytest

from kestrix.utils import logger
from kestrix.utils.bundlefind import import_mod

RULE = "*" * 30


class Recorder(object):
    def __init__(self):
        self.calls = []

    def error(self, *args):
        self.calls.append(args)


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(logger, "system_log", recorder)
    return recorder


@pytest.fixture
def mods(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))
    made = []

    def make(name, body):
        (tmp_path / (name + ".py")).write_text(body)
        made.append(name)
    yield make
    for name in made:
        sys.modules.pop(name, None)


def test_imports_by_name(log, mods):
    mods("kx_mod_ok", "VALUE = 7\n")
    mod = import_mod("kx_mod_ok")
    assert mod.VALUE == 7 and sys.modules["kx_mod_ok"] is mod
    assert import_mod("kx_mod_ok") is mod
    assert import_mod(mod_name="json") is sys.modules["json"]
    assert log.calls == []


@pytest.mark.parametrize("name, kind", [
    ("kx_mod_missing_anywhere", ModuleNotFoundError),
    ("kx_mod_broken", ZeroDivisionError),
    (".relative", TypeError),
])
def test_failure_is_framed_and_passed_on(log, mods, name, kind):
    mods("kx_mod_broken", "1 / 0\n")
    with pytest.raises(kind) as info:
        import_mod(name)
    assert log.calls == [(RULE,), ("Mod Import Error: {}, error: {}", name, info.value), (RULE,)]


def test_errors_outside_exception_pass_unframed(log, mods):
    mods("kx_mod_exits", "raise SystemExit(3)\n")
    with pytest.raises(SystemExit):
        import_mod("kx_mod_exits")
    assert log.calls == []


def test_framed_block_reaches_the_internal_log(caplog, mods):
    with caplog.at_level("ERROR", logger="kestrix.system_log"):
        with pytest.raises(ModuleNotFoundError):
            import_mod("kx_mod_missing_anywhere")
    assert [r.getMessage() for r in caplog.records] == [
        RULE, "Mod Import Error: kx_mod_missing_anywhere, error: No module named "
              "'kx_mod_missing_anywhere'", RULE]
