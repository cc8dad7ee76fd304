"""The host stand-in that runs a daily back test of a strategy file over a
bundle: event source, broker, stock account, strategy dispatch and the
command line (``python3 -m kestrix.runner --help``)."""
