"""The host stand-in that runs a daily back test of a strategy file over a
bundle: event source, broker, stock account, strategy dispatch and the
command line (``python3 -m kestrix.runner --help``). Importing the package
imports what every run needs (the plot's matplotlib only when asked); when
that fails (a checkout not built yet, another interpreter) or Ctrl-C stops
it, one line says why."""
try:
    from kestrix.runner.cli import main  # noqa: F401
    from kestrix.runner.run import Run, RunError, open_bundle  # noqa: F401
except (ImportError, KeyboardInterrupt) as e:
    from kestrix.runner.preflight import refuse

    refuse(e)
