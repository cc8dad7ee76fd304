"""Every extension module imports alone in a fresh interpreter (a second
binding of a C++ type, or a missing import of a module it needs, shows here)."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def built_modules():
    names = []
    for so in sorted((ROOT / "kestrix").rglob("*.so")):
        rel = so.relative_to(ROOT).with_suffix("")
        parts = list(rel.parts)
        parts[-1] = parts[-1].split(".")[0]
        names.append(".".join(parts))
    return names


def test_modules_are_built():
    assert {"kestrix.events", "kestrix.const", "kestrix.interface", "kestrix.utils.repr",
            "kestrix.utils.legacyshim", "kestrix.utils.maptools"} <= set(built_modules())


@pytest.mark.parametrize("name", built_modules())
def test_imports_alone(name):
    subprocess.run([sys.executable, "-c", "import " + name], cwd=ROOT, check=True)
