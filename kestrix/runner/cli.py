"""The command line: python3 -m kestrix.runner STRATEGY --bundle DIR --start DATE
--end DATE --cash N [--benchmark CODE] [--plot FILE] [--persist DIR] [--safe-mode]

Its exit statuses are listed in EXIT_STATUSES."""
import logging
import math
import os
import sys
import traceback

import click

from kestrix.const import EXC_TYPE
from kestrix.runner import run as kr
from kestrix.runner.preflight import EXIT_INTERRUPTED, INTERRUPTED
from kestrix.utils.cmdopts import Date
from kestrix.utils.exception import CustomException, EXC_EXT_NAME

EXIT_USER_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERNAL_ERROR = 3

# The help's closing text; "\b" keeps click from rewrapping the list.
EXIT_STATUSES = """Exit status:

\b
  0    done
  1    the strategy failed (its error report is printed)
  2    the command line asked for something that cannot run (one line says why)
  3    an internal error (its traceback is printed)
  130  interrupted (Ctrl-C)"""


class Interrupted(Exception):
    """A keyboard interrupt of the command, raised past click (which would
    print an empty line and end as a usage error)."""


class DateOption(Date):
    """The built date type, with a text it cannot read refused as a usage error."""

    name = "DATE"

    def convert(self, value, param, ctx):
        try:
            return Date.convert(self, value, param, ctx).date()
        except (ValueError, TypeError, OverflowError):
            self.fail("{!r} is not a date".format(value), param, ctx)


def finite(ctx, param, value):
    if not math.isfinite(value):
        raise click.BadParameter("{} is not a finite amount".format(value), ctx, param)
    return value


@click.command(context_settings={"help_option_names": ["-h", "--help"]}, epilog=EXIT_STATUSES)
@click.argument("strategy", type=click.Path(exists=True, dir_okay=False))
@click.option("--bundle", required=True, type=click.Path(exists=True, file_okay=False),
              help="bundle directory")
@click.option("--start", required=True, type=DateOption(), help="first day of the run")
@click.option("--end", required=True, type=DateOption(), help="last day of the run")
@click.option("--cash", required=True, type=click.FloatRange(min=0, min_open=True),
              callback=finite, help="starting cash of the stock account")
@click.option("--benchmark", default=None,
              help="benchmark index (default 000300.XSHG when the bundle has it)")
@click.option("--plot", "plot_file", default=None, type=click.Path(dir_okay=False),
              help="draw the equity curve and the plot series into this PNG")
@click.option("--persist", "persist_dir", default=None, type=click.Path(file_okay=False),
              help="save the run's state into this directory")
@click.option("--safe-mode", is_flag=True, help="check the strategy code before it runs")
def command(**options):
    """Runs the daily back test of STRATEGY over the bundle and prints its figures."""
    try:
        run_command(**options)
    except KeyboardInterrupt:
        raise Interrupted() from None


def run_command(strategy, bundle, start, end, cash, benchmark, plot_file, persist_dir, safe_mode):
    if start > end:
        raise click.UsageError("the start {} is after the end {}".format(start, end))
    if plot_file is not None and not os.path.isdir(os.path.dirname(plot_file) or "."):
        raise click.UsageError("cannot draw the plot into {}: no such directory".format(
            plot_file))
    try:
        data_source, data_proxy = kr.open_bundle(bundle)
    except Exception as e:
        raise click.UsageError("{} is not a readable bundle: {}".format(bundle, e))
    if benchmark is None:
        benchmark = kr.default_benchmark(data_proxy)
    try:
        run = kr.Run(strategy, data_source, data_proxy, start, end, cash, benchmark=benchmark,
                     persist_dir=persist_dir, safe_mode=safe_mode)
    except kr.RunError as e:
        raise click.UsageError(str(e))
    except Exception as e:
        if not safe_mode or not refused(e):
            raise
        click.echo("kestrix.runner: safe mode refused {}: {}".format(strategy, e), err=True)
        sys.exit(EXIT_USER_ERROR)
    try:
        figures = run.execute()
    except kr.RunError as e:
        raise click.UsageError(str(e))
    days = run.trading_days
    click.echo("{}: {} .. {}, {} trading day{}, benchmark {}".format(
        strategy, days[0], days[-1], len(days), "" if len(days) == 1 else "s",
        benchmark or "none"))
    click.echo("  {:<24} {:>14.2f}".format("total_value", run.portfolio.total_value))
    click.echo(kr.figure_table(figures))
    if plot_file is not None:
        from kestrix.runner.plot import draw
        try:
            draw(plot_file, days, run.values, run.plots(), os.path.basename(strategy))
        except OSError as e:
            raise click.UsageError("cannot draw the plot into {}: {}".format(plot_file, e))
        click.echo("plot: {}".format(os.path.abspath(plot_file)))
    if persist_dir is not None:
        click.echo("state: {}".format(os.path.abspath(persist_dir)))


def refused(exc):
    """Whether exc is the user-code checker's refusal (or its syntax error)."""
    from kestrix.utils.transformer import InputRejected
    return isinstance(exc, (InputRejected, SyntaxError))


def setup_logging():
    """The strategy's own log lines and every warning go to stderr."""
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s",
                        stream=sys.stderr)
    logging.getLogger("kestrix.user_log").setLevel(logging.INFO)


def interrupted():
    click.echo(INTERRUPTED, err=True)
    return EXIT_INTERRUPTED


def main(args=None):
    try:
        command.main(args, prog_name="python3 -m kestrix.runner", standalone_mode=False)
    except click.exceptions.Exit as e:
        return e.exit_code
    except SystemExit as e:
        return e.code
    except click.ClickException as e:
        click.echo("kestrix.runner: " + e.format_message(), err=True)
        return EXIT_USAGE
    except Interrupted:
        return interrupted()
    except click.Abort as e:
        # Ctrl-C before the command ran (click has printed an empty line)
        if isinstance(e.__context__, KeyboardInterrupt):
            return interrupted()
        return EXIT_USAGE
    except CustomException as e:
        # the strategy failed: its own stack entries, not the system's
        click.echo(repr(e.error), err=True)
        if getattr(e.error.exc_val, EXC_EXT_NAME, None) == EXC_TYPE.SYSTEM_EXC:
            click.echo("the error above was raised inside the system:", err=True)
            traceback.print_exception(e.error.exc_type, e.error.exc_val, e.error.exc_tb)
            return EXIT_INTERNAL_ERROR
        return EXIT_USER_ERROR
    except Exception:
        traceback.print_exc()
        return EXIT_INTERNAL_ERROR
    return 0
