"""Every row of every column of a large stock table through the bcolz reader,
against raw blosc decompression of the same chunk files (both in C++, one run).

The bundle (3,000 stocks over 10 years, written by the test generator) is made
once under bench/data/ and kept; it is the one bench_stores.py uses.
KX_BUILD_DIR names the build directory.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

BUNDLE = os.path.join(ROOT, "bench", "data", "large-3000x10")


def large_bundle():
    if not os.path.exists(os.path.join(BUNDLE, "instruments.pk")):
        from fixtures.bundle import make_bundle
        import shutil
        print("writing the benchmark bundle %s (once; about a minute)" % BUNDLE)
        sys.stdout.flush()
        shutil.rmtree(BUNDLE, ignore_errors=True)
        make_bundle(BUNDLE, n_stocks=3000, years=10, start_year=2010)
    return BUNDLE


def main():
    program = os.path.join(ROOT, os.environ.get("KX_BUILD_DIR", "build"), "bench",
                           "bench_bcolz_raw")
    print("bcolz reader against raw blosc decompression of the same chunk files (one thread)")
    sys.stdout.flush()
    subprocess.run([program, os.path.join(large_bundle(), "stocks.bcolz"), "9"], check=True)


if __name__ == "__main__":
    main()
