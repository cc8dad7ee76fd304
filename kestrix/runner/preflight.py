"""Why the runner cannot be imported, in one line: the extension modules are
not built, or this interpreter is not the one they are built for, or a
package they need is missing, or Ctrl-C stopped the imports. Plain Python
that imports no system module: it runs when those cannot be imported."""
import os
import sys

# The interpreter the build compiles the modules for.
INTERPRETER = "/usr/bin/python3"
EXIT_SETUP = 2  # the command line's status for what cannot run
EXIT_INTERRUPTED = 130  # as a shell reports a command that SIGINT ended
INTERRUPTED = "kestrix.runner: interrupted"

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ROOT = os.path.dirname(_PACKAGE)


def _built():
    """Whether the package tree holds any extension module file."""
    for _dir, _subdirs, files in os.walk(_PACKAGE):
        if any(name.endswith(".so") for name in files):
            return True
    return False


def _script(name):
    """The checkout's script `name`, as a path to type from the current directory."""
    path = os.path.join(_ROOT, "scripts", name)
    if not os.path.isfile(path):
        return "scripts/" + name
    relative = os.path.relpath(path)
    return path if relative.startswith(os.pardir) else relative


def _own_interpreter():
    """Whether this is that interpreter with its own packages (a virtual
    environment over it has packages of its own)."""
    if sys.prefix != sys.base_prefix:
        return False
    try:
        return os.path.samefile(sys.executable, INTERPRETER)
    except OSError:
        return False


def explain(error):
    """The one line that says why importing the runner failed with `error` (an
    ImportError) and what to do about it."""
    if not _built():
        line = "the extension modules are not built: run {} to build them".format(
            _script("build.sh"))
        if not _own_interpreter():
            line += ", then run the runner with {}".format(INTERPRETER)
        return line
    if not _own_interpreter():
        return ("this interpreter ({}, Python {}) is not the one the extension modules are "
                "built for, with the packages they use ({}): run the runner with {}".format(
                    sys.executable, sys.version.split()[0], error, INTERPRETER))
    name = getattr(error, "name", None) or ""
    if isinstance(error, ModuleNotFoundError) and name.split(".")[0] == "kestrix":
        return "the extension module {} is not built: run {}".format(name, _script("build.sh"))
    if isinstance(error, ModuleNotFoundError):
        return "a package the runner needs is missing ({}): run {}".format(
            error, _script("install-deps.sh"))
    return "an extension module cannot be loaded ({}): rebuild them with {}".format(
        error, _script("build.sh"))


def as_command():
    """Whether the runner is being started as `python3 -m kestrix.runner`
    (the interpreter names the first argument "-m" while it finds the module)."""
    return sys.argv[:1] == ["-m"]


def _interrupted(error):
    """Whether error is a keyboard interrupt or was raised by one (one inside
    an extension module's initialisation comes out as an ImportError)."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False


def refuse(error):
    """For a failed or interrupted import of the runner: as the command, its
    one line and the exit; else an ImportError that says the same (an
    interrupt passes on as it is)."""
    if _interrupted(error):
        if as_command():
            sys.stderr.write(INTERRUPTED + "\n")
            sys.exit(EXIT_INTERRUPTED)
        raise error
    line = explain(error)
    if as_command():
        sys.stderr.write("kestrix.runner: {}\n".format(line))
        sys.exit(EXIT_SETUP)
    raise ImportError(line) from error
