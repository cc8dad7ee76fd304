#!/usr/bin/env python3
"""Writes a generated data bundle (the format the data source reads), e.g. the
large one the store benchmark uses:

    /usr/bin/python3 scripts/make_bundle.py bench/data/large --stocks 3000 --years 10
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from fixtures.bundle import make_bundle  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("path", help="directory to create (must not exist)")
    p.add_argument("--stocks", type=int, default=3000)
    p.add_argument("--years", type=int, default=10)
    p.add_argument("--start-year", type=int, default=2010)
    p.add_argument("--seed", type=int, default=20240601)
    p.add_argument("--chunklen", type=int, default=None,
                   help="rows per chunk (default: the rule bcolz applies)")
    p.add_argument("--no-public-funds", action="store_true")
    p.add_argument("--full-span", action="store_true",
                   help="list every stock over the whole span (no late listing or de-listing)")
    a = p.parse_args()
    t = time.time()
    b = make_bundle(a.path, n_stocks=a.stocks, years=a.years, start_year=a.start_year,
                    seed=a.seed, chunklen=a.chunklen, public_funds=not a.no_public_funds,
                    full_span=a.full_span)
    rows = len(b["stocks.bcolz"].columns["date"])
    print("wrote %s: %d stocks, %d trading days, %d stock rows in %.1f s"
          % (a.path, a.stocks, len(b.dates), rows, time.time() - t))


if __name__ == "__main__":
    main()
