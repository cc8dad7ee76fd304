"""The package tree holds exactly the extension modules the build declares, and
each imports alone in a fresh interpreter (a second binding of a C++ type, or a
missing import of a module it needs, shows here)."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Written by CMake: "dotted.name<TAB>path of the .so" for every declared module.
MODULE_LIST = ROOT / "kestrix" / "native-modules.txt"


def declared_modules():
    if not MODULE_LIST.is_file():
        return {}
    rows = (line.split("\t") for line in MODULE_LIST.read_text().splitlines() if line)
    return {name: pathlib.Path(path) for name, path in rows}


DECLARED = declared_modules()


def test_package_tree_matches_the_build():
    assert DECLARED, "%s is missing: configure and build first (scripts/build.sh)" % MODULE_LIST
    assert {"kestrix.events", "kestrix.const", "kestrix.interface", "kestrix.utils.repr",
            "kestrix.utils.legacyshim", "kestrix.utils.maptools"} <= set(DECLARED)
    missing = sorted(name for name, so in DECLARED.items() if not so.is_file())
    assert not missing, "declared but not built: %s" % ", ".join(missing)
    # A .so no build declares (a module since removed, one built by another
    # build directory or another configuration) would still import: refuse it.
    stray = sorted(str(so.relative_to(ROOT)) for so in (ROOT / "kestrix").rglob("*.so")
                   if so not in set(DECLARED.values()))
    assert not stray, "extension modules this build does not declare: %s" % ", ".join(stray)


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_imports_alone(name):
    out = subprocess.run([sys.executable, "-c", "import %s as m; print(m.__file__)" % name],
                         cwd=ROOT, check=True, capture_output=True, text=True).stdout
    assert pathlib.Path(out.strip()) == DECLARED[name]
