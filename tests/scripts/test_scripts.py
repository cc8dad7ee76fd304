"""The scripts as a user meets them: misuse is one line and a status, never a
traceback; the set-up steps print one line each, with the tools' output in a
log that a failing step shows the tail of."""
import importlib.util
import os
import shutil
import subprocess
import sys
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
BASH = shutil.which("bash")


def run(argv, env=None, cwd=ROOT, stdin=subprocess.DEVNULL):
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True,
                          stdin=stdin, timeout=120)


def make_bundle(*args):
    return [sys.executable, os.path.join(SCRIPTS, "make_bundle.py"), *args]


def script(name, *args):
    return [BASH, os.path.join(SCRIPTS, name), *args]


def misuse(argv, status, message):
    """A case of the misuse table, named by the script and its arguments."""
    name = " ".join([os.path.basename(argv[1])] + [a.replace("{tmp}/", "") for a in argv[2:]])
    return pytest.param(argv, status, message, id=name)


@pytest.mark.parametrize("argv, status, message", [
    misuse(make_bundle(), 2,
           "make_bundle.py: the following arguments are required: path (see --help)"),
    misuse(make_bundle("{tmp}/b", "--stocks", "0"), 2,
           "make_bundle.py: argument --stocks: must be at least 1, not 0 (see --help)"),
    misuse(make_bundle("{tmp}/b", "--stocks", "many"), 2,
           "argument --stocks: 'many' is not a whole number"),
    misuse(make_bundle("{tmp}/b", "--years", "0"), 2,
           "argument --years: must be at least 1, not 0"),
    misuse(make_bundle("{tmp}/b", "--chunklen", "0"), 2,
           "argument --chunklen: must be at least 1, not 0"),
    misuse(make_bundle("{tmp}/b", "--seed", "-1"), 2,
           "argument --seed: must be at least 0, not -1"),
    misuse(make_bundle("{tmp}/b", "--start-year", "9995"), 2,
           "--start-year 9995 with --years 10 runs past the year 9999"),
    misuse(make_bundle("{tmp}/b", "--size", "5"), 2, "unrecognized arguments: --size 5"),
    misuse(make_bundle("{tmp}"), 2,
           "make_bundle.py: {tmp} already exists: give a directory that does not"),
    misuse(make_bundle("{tmp}/file/b"), 2,
           "make_bundle.py: cannot create {tmp}/file/b: Not a directory"),
    misuse(script("bench.sh", "nosuch"), 2,
           "bench: no benchmark named 'nosuch' (there are: api "),
    misuse(script("format.sh", "--chek"), 2,
           "format: usage: scripts/format.sh [--check] (got: --chek)"),
    misuse(script("copy-tree.sh"), 2, "copy-tree: usage: scripts/copy-tree.sh WORK"),
])
def test_misuse_is_one_line_and_a_status(tmp_path, argv, status, message):
    tmp = str(tmp_path)
    (tmp_path / "file").write_text("")
    before = sorted(os.listdir(tmp))
    r = run([a.replace("{tmp}", tmp) for a in argv])
    assert (r.returncode, r.stdout) == (status, "")
    assert r.stderr.count("\n") == 1 and message.replace("{tmp}", tmp) in r.stderr, r.stderr
    assert sorted(os.listdir(tmp)) == before  # nothing made, nothing left behind


def test_help_says_what_the_defaults_make():
    r = run(make_bundle("--help"))
    assert r.returncode == 0
    text = " ".join(r.stdout.split())
    assert "The defaults, 3000 stocks over 10 years, give" in text and "about 90 MB" in text
    for default in ("--stocks N number of stocks (default: 3000)",
                    "--years N calendar years of trading days (default: 10)",
                    "--start-year YEAR first year of the calendar (default: 2010)"):
        assert default in text
    description = r.stdout.split("positional arguments:")[0]
    paragraphs = [p.strip() for p in description.split("\n\n")[1:] if p.strip()]
    assert paragraphs and all(p.endswith(".") or p.startswith("/usr/bin/python3")
                              for p in paragraphs), paragraphs


def test_make_bundle_runs_as_the_readme_shows_it(tmp_path):
    """scripts/make_bundle.py DIR, whatever python3 comes first on PATH (it took that one,
    often an interpreter without numpy)."""
    fake_tools(tmp_path / "bin", {"python3": "echo 'No module named numpy' >&2; exit 1"})
    r = run([os.path.join(SCRIPTS, "make_bundle.py"), str(tmp_path / "b"), "--stocks", "1",
             "--years", "1"], env={"PATH": str(tmp_path / "bin")})
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert r.stdout.startswith("wrote %s: 1 stock, " % (tmp_path / "b"))


@pytest.fixture
def generator(monkeypatch):
    """scripts/make_bundle.py as a module, its bundle writer replaceable."""
    found = importlib.util.spec_from_file_location("make_bundle_script",
                                                   os.path.join(SCRIPTS, "make_bundle.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_a_write_that_fails_removes_the_partial_bundle(generator, monkeypatch, tmp_path, capsys):
    def half_written(path, **kwargs):
        os.makedirs(path)
        open(os.path.join(path, "instruments.pk"), "wb").close()
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(generator, "make_bundle", half_written)
    with pytest.raises(SystemExit) as e:
        generator.main([str(tmp_path / "b")])
    assert e.value.code == 1 and os.listdir(tmp_path) == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert "writing %s failed, the partial bundle is removed" % (tmp_path / "b") in err


def test_the_report_counts_the_time_taken(generator, monkeypatch, tmp_path, capsys):
    """A bundle written in 40 ms is not reported as written in 0.0 s."""
    class Written:
        dates = [20150105, 20150106]

        def __getitem__(self, name):
            return type("T", (), {"columns": {"date": [0, 1, 2]}})

    monkeypatch.setattr(generator, "make_bundle", lambda path, **kwargs: Written())
    monkeypatch.setattr(generator, "time",
                        types.SimpleNamespace(perf_counter=lambda: generator.START + 0.04))
    assert generator.main([str(tmp_path / "b"), "--stocks", "5"]) == 0
    assert capsys.readouterr().out == (
        "wrote %s: 5 stocks, 2 trading days, 3 stock rows in 0.04 s\n" % (tmp_path / "b"))


# ---- set-up steps, with fake tools on PATH ------------------------------------------------

def fake_tools(bin_dir, tools):
    """Writes each fake tool as a small shell script; links the few real tools the
    scripts need, so that a tool left out (sudo) is simply not there."""
    bin_dir.mkdir()
    for name in ("dirname", "grep", "mkdir", "tail", "sed", "cat", "wc", "nproc", "seq"):
        os.symlink(shutil.which(name), str(bin_dir / name))
    for name, body in tools.items():
        (bin_dir / name).write_text("#!%s\n%s\n" % (BASH, body))
        (bin_dir / name).chmod(0o755)


def called(tmp_path):
    """The fake tools' calls, one line each."""
    calls = tmp_path / "calls"
    return calls.read_text().splitlines() if calls.exists() else []


CPUS = len(os.sched_getaffinity(0))  # what nproc says
APT_GET = """echo "apt-get $*" >>"$CALLS"
for i in $(seq 1 300); do echo "Get:$i http://deb.debian.org/debian bookworm/main pkg$i"; done
if [ "$1" = install ] && [ -n "${APT_FAILS:-}" ]; then
  echo "E: Unable to locate package libgtest-dev"; exit 100
fi"""
SUDO = """echo "sudo $*" >>"$CALLS"
case "$1" in
  -n) exit "${SUDO_NEEDS_PASSWORD:-0}" ;;
  -v) exit 0 ;;  # asks for the password, and gets it
  *) exec "$@" ;;
esac"""


@pytest.mark.parametrize("uid, sudo, env, status, out, err, calls", [
    # every package there: one line, nothing run
    (0, None, {"MISSING": ""}, 0, "all 26 Debian packages kestrix needs are installed", None, []),
    # root: apt-get's lines go to the log, one progress line
    (0, None, {}, 0, "installing 1 Debian packages with apt-get", None,
     ["apt-get update", "apt-get install -y --no-install-recommends libgtest-dev"]),
    # a plain user with sudo that asks nothing: the same, through sudo
    (1000, SUDO, {}, 0, "installing 1 Debian packages with apt-get", None,
     ["sudo -n true", "sudo apt-get update", "apt-get update",
      "sudo apt-get install -y --no-install-recommends libgtest-dev",
      "apt-get install -y --no-install-recommends libgtest-dev"]),
    # no sudo: the hint
    (1000, None, {}, 1, None, "as root, run: apt-get update && apt-get install -y "
     "--no-install-recommends libgtest-dev", []),
    # sudo needs a password and there is no terminal to ask on: the same hint, no prompt
    (1000, SUDO, {"SUDO_NEEDS_PASSWORD": "1"}, 1, None, "as root, run: apt-get update", [
        "sudo -n true"]),
    # the same on a terminal: sudo asks first, then the packages are installed
    (1000, SUDO, {"SUDO_NEEDS_PASSWORD": "1", "TERMINAL": "1"}, 0,
     "installing 1 Debian packages with apt-get", None,
     ["sudo -n true", "sudo -v", "sudo apt-get update", "apt-get update",
      "sudo apt-get install -y --no-install-recommends libgtest-dev",
      "apt-get install -y --no-install-recommends libgtest-dev"]),
    # apt-get fails: the step fails with the log's tail
    (0, None, {"APT_FAILS": "1"}, 100, "failed", "E: Unable to locate package libgtest-dev",
     ["apt-get update", "apt-get install -y --no-install-recommends libgtest-dev"]),
], ids=["all-installed", "root", "sudo", "no-sudo", "sudo-password-no-terminal",
        "sudo-password-on-a-terminal", "apt-fails"])
def test_install_deps(tmp_path, uid, sudo, env, status, out, err, calls):
    tools = {"id": "echo %d" % uid, "apt-get": APT_GET,
             "dpkg-query": 'case " $MISSING " in *" ${!#} "*) exit 1 ;; esac\n'
                           'echo "install ok installed"'}
    if sudo:
        tools["sudo"] = sudo
    fake_tools(tmp_path / "bin", tools)
    env = dict({"PATH": str(tmp_path / "bin"), "CALLS": str(tmp_path / "calls"),
                "MISSING": "libgtest-dev", "KX_BUILD_DIR": str(tmp_path / "build")}, **env)
    if env.pop("TERMINAL", None):
        leader, terminal = os.openpty()
        try:
            r = run(script("install-deps.sh"), env=env, stdin=terminal)
        finally:
            os.close(leader)
            os.close(terminal)
    else:
        r = run(script("install-deps.sh"), env=env)
    assert r.returncode == status, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == (1 if out else 0) and (out is None or out in lines[0]), r.stdout
    assert "Get:" not in r.stdout
    assert called(tmp_path) == calls
    log = str(tmp_path / "build" / "install-deps.log")
    if err is None:
        assert r.stderr == ""
    elif status == 1:  # the hint: one line
        assert r.stderr.count("\n") == 1 and err in r.stderr
    else:
        assert "'apt-get install -y --no-install-recommends libgtest-dev' failed with exit " \
               "status 100; the last lines of %s:" % log in r.stderr
        assert r.stderr.rstrip().endswith(err) and len(r.stderr.splitlines()) == 41
    if status == 0 and calls:
        assert lines[0].endswith(" s") and "log: %s) ... " % log in lines[0]
        with open(log) as f:
            assert f.read().count("Get:") == 600


CMAKE = """echo "cmake $*" >>"$CALLS"
if [ "$1" = --build ]; then
  if [ -n "${BUILD_FAILS:-}" ]; then
    for i in $(seq 1 119); do echo "[$i/120] Building CXX object m$i.cpp.o"; done
    echo "FAILED: m120.cpp.o"; echo "m120.cpp:1:1: error: boom"
    echo "ninja: build stopped: subcommand failed."; exit 1
  fi
  echo "ninja: no work to do."
else
  echo "-- Configuring done"; echo "-- Generating done"
fi"""


@pytest.mark.parametrize("fails", [False, True])
def test_build_prints_one_line_and_the_log_tail_of_a_failure(tmp_path, fails):
    fake_tools(tmp_path / "bin", {"cmake": CMAKE})
    build = tmp_path / "build"
    env = {"PATH": str(tmp_path / "bin"), "CALLS": str(tmp_path / "calls"),
           "KX_BUILD_DIR": str(build), "BUILD_FAILS": "1" if fails else ""}
    r = run(script("build.sh"), env=env)
    log = str(build / "build.log")
    assert r.stdout.count("\n") == 1 and "log: %s) ... " % log in r.stdout
    assert "ninja" not in r.stdout and "Building" not in r.stdout and "--" not in r.stdout
    calls = called(tmp_path)
    assert calls[0].startswith("cmake -S . -B %s " % build) and "-DCMAKE_BUILD_TYPE=Release" in \
        calls[0]
    assert calls[1] == "cmake --build %s -j %d" % (build, CPUS)
    if not fails:
        assert r.returncode == 0 and r.stderr == "" and r.stdout.rstrip().endswith(" s")
        return
    assert r.returncode == 1 and r.stdout.rstrip().endswith(" ... failed")
    err = r.stderr.splitlines()
    assert err[0] == "build: 'cmake --build %s -j %d' failed with exit status 1; the last " \
                     "lines of %s:" % (build, CPUS, log)
    assert err[-3:] == ["  FAILED: m120.cpp.o", "  m120.cpp:1:1: error: boom",
                        "  ninja: build stopped: subcommand failed."]


HALTS = """import ctypes


def test_halts():
    ctypes.CDLL(%r).overflow(2 ** 31 - 1)
"""


def test_sanitize_shows_the_report_of_a_finding_that_ends_the_suites(tmp_path):
    """UBSan beside ASan writes its report to stderr whatever log_path says: a finding
    that ends the interpreter mid-suite fails the run with the report and the test's
    stack (it ended with nothing shown and an empty report folder)."""
    checkout = tmp_path / "checkout"
    for name in ("sanitize.sh", "copy-tree.sh", "lib/steps.sh"):
        (checkout / "scripts" / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.join(SCRIPTS, name), str(checkout / "scripts" / name))
    # built as the modules are (CMakeLists.txt's KX_SANITIZE flags)
    (tmp_path / "halt.cpp").write_text('extern "C" int overflow(int x) { return x + 1; }\n')
    library = str(tmp_path / "libhalt.so")
    clean = {k: v for k, v in os.environ.items()
             if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    subprocess.run(["g++", "-shared", "-fPIC", "-fsanitize=address,undefined",
                    "-fno-sanitize-recover=undefined", str(tmp_path / "halt.cpp"), "-o", library],
                   check=True, env=clean)
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_halts.py").write_text(HALTS % library)
    subprocess.run(["git", "init", "-q", str(checkout)], check=True)
    # nothing to build, no C++ tests
    fake_tools(tmp_path / "bin", {"cmake": "", "ctest": ""})
    env = dict(clean, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]),
               KX_SANITIZE_DIR=str(tmp_path / "work"))
    r = run([BASH, str(checkout / "scripts" / "sanitize.sh")], env=env, cwd=str(checkout))
    assert r.returncode == 134, r.stderr
    assert "halt.cpp:1:45: runtime error: signed integer overflow" in r.stderr
    assert 'test_halts.py", line 5 in test_halts' in r.stderr
    assert r.stderr.splitlines()[-1] == (
        "sanitize: the suites stopped mid-run (signal 6): a sanitizer's report and the stack "
        "of the test are above")
