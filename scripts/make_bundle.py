#!/usr/bin/python3
"""Writes a generated data bundle in the format the data source reads.

The bundle holds day bars of stocks (a random walk within the daily price
limits), indexes, futures and funds, the instrument list, the trading dates,
dividends, split and ex-cum factors, the yield curve and the date sets; it is
the same for the same arguments. The defaults, 3000 stocks over 10 years, give
the large bundle of the store benchmarks: about 90 MB, written in a few seconds.
The main job's sample bundle (50 stocks over 3 years, --full-span) is about 4 MB.

    /usr/bin/python3 scripts/make_bundle.py bench/data/large --stocks 3000 --years 10
"""
import argparse
import os
import shutil
import sys
import time

START = time.perf_counter()  # the report counts the imports too
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from fixtures.bundle import make_bundle  # noqa: E402

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
LAST_YEAR = 9999  # the last year a calendar date can have


PROG = "make_bundle.py"


def fail(status, message):
    sys.stderr.write("%s: %s\n" % (PROG, message))
    sys.exit(status)


class Parser(argparse.ArgumentParser):
    """Misuse is one line and exit status 2, without the usage block."""

    def error(self, message):
        fail(EXIT_USAGE, message + " (see --help)")


def counted(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


def at_least(lowest):
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a whole number" % text)
        if value < lowest:
            raise argparse.ArgumentTypeError("must be at least %d, not %d" % (lowest, value))
        return value
    return convert


def parse(args):
    p = Parser(prog=PROG, description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("path",
                   help="directory to create (it must not exist; missing parents are made)")
    p.add_argument("--stocks", type=at_least(1), default=3000, metavar="N",
                   help="number of stocks (default: %(default)s)")
    p.add_argument("--years", type=at_least(1), default=10, metavar="N",
                   help="calendar years of trading days (default: %(default)s)")
    p.add_argument("--start-year", type=at_least(1), default=2010, metavar="YEAR",
                   help="first year of the calendar (default: %(default)s)")
    p.add_argument("--seed", type=at_least(0), default=20240601,
                   help="seed of the random walk (default: %(default)s)")
    p.add_argument("--chunklen", type=at_least(1), default=None, metavar="ROWS",
                   help="rows per chunk (default: the rule bcolz applies)")
    p.add_argument("--no-public-funds", action="store_true",
                   help="leave out the public funds' tables")
    p.add_argument("--full-span", action="store_true",
                   help="list every stock over the whole span (no late listing or de-listing)")
    a = p.parse_args(args)
    if a.start_year + a.years > LAST_YEAR:
        p.error("--start-year %d with --years %d runs past the year %d"
                % (a.start_year, a.years, LAST_YEAR))
    if os.path.lexists(a.path):
        fail(EXIT_USAGE, "%s already exists: give a directory that does not" % a.path)
    return a


def main(args=None):
    a = parse(args)
    try:
        b = make_bundle(a.path, n_stocks=a.stocks, years=a.years, start_year=a.start_year,
                        seed=a.seed, chunklen=a.chunklen, public_funds=not a.no_public_funds,
                        full_span=a.full_span)
    except OSError as e:
        if not os.path.isdir(a.path):  # the directory itself could not be made
            fail(EXIT_USAGE, "cannot create %s: %s" % (a.path, e.strerror or e))
        shutil.rmtree(a.path, ignore_errors=True)
        fail(EXIT_FAILED, "writing %s failed, the partial bundle is removed: %s" % (a.path, e))
    except KeyboardInterrupt:
        shutil.rmtree(a.path, ignore_errors=True)
        fail(EXIT_INTERRUPTED, "interrupted, the partial bundle %s is removed" % a.path)
    except BaseException:
        shutil.rmtree(a.path, ignore_errors=True)
        raise
    rows = len(b["stocks.bcolz"].columns["date"])
    print("wrote %s: %s, %s, %s in %.2f s"
          % (a.path, counted(a.stocks, "stock"), counted(len(b.dates), "trading day"),
             counted(rows, "stock row"), time.perf_counter() - START))
    return 0


if __name__ == "__main__":
    sys.exit(main())
