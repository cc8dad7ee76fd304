import os
import subprocess
import sys
import textwrap

import pytest

from kestrix.interface import AbstractPersistProvider
from kestrix.utils.filevault import DiskPersistProvider

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def vault(tmp_path):
    return DiskPersistProvider(str(tmp_path / "persist"))


def listing(provider):
    return sorted(os.listdir(provider._path))


def test_default_directory_under_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = DiskPersistProvider()
    assert isinstance(p, AbstractPersistProvider)
    assert p._path == "./persist"
    assert (tmp_path / "persist").is_dir()
    DiskPersistProvider()  # over an existing directory
    DiskPersistProvider(str(tmp_path / "a" / "b" / "c"))  # with missing parents
    assert (tmp_path / "a" / "b" / "c").is_dir()


@pytest.mark.parametrize("value", [b"", b"state", bytes(range(256)) * 4099],
                         ids=["empty", "short", "binary"])
def test_store_then_load_gives_back_the_bytes(vault, value):
    assert vault.store("portfolio", value) is None
    assert vault.load("portfolio") == value
    assert vault.load("portfolio", True) == value
    with open(os.path.join(vault._path, "portfolio"), "rb") as f:
        assert f.read() == value
    assert listing(vault) == ["portfolio"]


def test_shorter_state_replaces_longer_one(vault):
    vault.store("k", b"x" * 1000)
    vault.store("k", b"abc")
    assert os.path.getsize(os.path.join(vault._path, "k")) == 3
    assert vault.load("k") == b"abc"
    assert listing(vault) == ["k"]


def test_state_file_gets_the_usual_mode(vault):
    umask = os.umask(0o022)
    try:
        vault.store("k", b"v")
    finally:
        os.umask(umask)
    assert os.stat(os.path.join(vault._path, "k")).st_mode & 0o777 == 0o644


def test_bytes_subclass_is_accepted(vault):
    class Raw(bytes):
        pass

    vault.store("k", Raw(b"raw"))
    assert vault.load("k") == b"raw"


@pytest.mark.parametrize("value", ["text", bytearray(b"ba"), memoryview(b"mv"), None])
def test_store_refuses_non_bytes_and_keeps_old_file(vault, value):
    vault.store("k", b"old")
    with pytest.raises(AssertionError, match="^value must be bytes$"):
        vault.store("k", value)
    assert vault.load("k") == b"old"
    with pytest.raises(AssertionError):
        vault.store(5, value)  # the value is checked first


def test_missing_state_reads_as_none(tmp_path, vault):
    assert vault.load("never") is None
    os.rmdir(vault._path)  # the directory went away after construction
    assert vault.load("never") is None
    with pytest.raises(FileNotFoundError):
        vault.store("k", b"v")


def test_path_naming_a_regular_file(tmp_path):
    (tmp_path / "plain").write_bytes(b"not a directory")
    p = DiskPersistProvider(str(tmp_path / "plain"))
    assert p.load("k") is None
    with pytest.raises(NotADirectoryError):
        p.store("k", b"v")
    assert (tmp_path / "plain").read_bytes() == b"not a directory"
    assert sorted(os.listdir(tmp_path)) == ["plain"]


def test_unreadable_state_is_not_taken_for_missing(vault):
    # A state that exists but cannot be read must not look like a fresh run.
    os.mkdir(os.path.join(vault._path, "dir"))
    with pytest.raises(IsADirectoryError):
        vault.load("dir")
    os.symlink("loop", os.path.join(vault._path, "loop"))
    with pytest.raises(OSError) as err:
        vault.load("loop")
    assert err.value.filename == os.path.join(vault._path, "loop")
    with pytest.raises(OSError):
        vault.load("n" * 300)  # name too long


class OddKey(str):
    """A key shown by a text no codec can encode."""

    def __repr__(self):
        return "odd\ud800"


@pytest.mark.parametrize("key", ["../escape", "sub/key", "/tmp/abs", "", ".", "..", "nul\0key",
                                 OddKey("sub/key")])
def test_keys_must_stay_inside_the_directory(tmp_path, vault, key):
    for call in (lambda: vault.store(key, b"v"), lambda: vault.load(key)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "persist key must be a plain file name: " + repr(key)
    assert sorted(os.listdir(tmp_path)) == ["persist"] and listing(vault) == []


@pytest.mark.parametrize("key", [5, None, b"\xff"])
def test_key_that_is_not_a_text(vault, key):
    for call in (lambda: vault.store(key, b"v"), lambda: vault.load(key)):
        with pytest.raises(TypeError):
            call()


def test_failed_rename_leaves_no_temporary_file(vault):
    os.mkdir(os.path.join(vault._path, "k"))
    open(os.path.join(vault._path, "k", "inside"), "wb").close()
    with pytest.raises(IsADirectoryError):
        vault.store("k", b"v")
    assert listing(vault) == ["k"]


def test_interrupted_store_keeps_the_previous_state(vault):
    """A write that fails half way (the file-size limit cuts it off) leaves the
    previous state whole and no temporary file behind."""
    vault.store("portfolio", b"previous state")
    script = textwrap.dedent("""
        import errno, resource, signal, sys
        from kestrix.utils.filevault import DiskPersistProvider
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        try:
            DiskPersistProvider(sys.argv[1]).store("portfolio", b"n" * 100000)
        except OSError as e:
            print(errno.errorcode[e.errno], e.filename)
    """)
    out = subprocess.run([sys.executable, "-c", script, vault._path], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout.split()
    assert out == ["EFBIG", os.path.join(vault._path, "portfolio")]
    assert vault.load("portfolio") == b"previous state"
    assert listing(vault) == ["portfolio"]
