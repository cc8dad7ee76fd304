"""A whole daily back test through the command line, over a generated bundle of
300 stocks x 10 years that list on every day (written once under bench/data/):

- read: every day, `bar_dict[code].close` of every stock, summed;
- sma: every day, for every stock, the 5- and 20-day means of
  `history_bars(code, 20, "1d", "close")`; 100 shares bought on a cross above,
  sold on a cross below.

For each strategy it prints:
- bars per second (stocks x days over seconds; higher is better), min and median
  over the rounds, of the whole `python3 -m kestrix.runner` process less the
  interpreter's start-up with the run's modules imported (measured alone, best
  of three), and of `Run.execute()` alone, timed inside a fresh interpreter;
- peak memory: the growth of the peak RSS over the interpreter with the modules
  imported, against the bytes of the memoised bar arrays the run touched (the
  aim is at most 1.2x);
- with --profile, the shares of the run's time by where it is spent (cProfile,
  own time of each function): the runner, the rest of the host stand-in, the
  strategy file, the system's native modules, numpy and the interpreter's
  built-ins. cProfile slows Python functions more than native ones, so the
  Python shares are upper bounds.

The sides of the peer comparison (kestrix against backtrader on the same bars)
are ../shared/peers/compare_run.py's, which runs these two strategies through
the same command line:
    /usr/bin/python3 ../shared/peers/compare_run.py bench/data/run-300x10 --stocks 300 --days 2500

Usage: bench_run.py [--stocks N] [--years Y] [--rounds R] [--profile]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))
PY = sys.executable
CASH = 100000000
START_YEAR = 2010

READ = '''\
CODES = {codes}


def init(context):
    subscribe(CODES)
    context.total = 0.0


def handle_bar(context, bar_dict):
    s = 0.0
    for code in CODES:
        s += bar_dict[code].close
    context.total += s
'''

SMA = '''\
CODES = {codes}


def init(context):
    subscribe(CODES)
    context.last = {{}}
    context.held = set()


def handle_bar(context, bar_dict):
    last, held = context.last, context.held
    for code in CODES:
        closes = history_bars(code, 20, "1d", "close")
        if len(closes) < 20:
            continue
        diff = closes[-5:].mean() - closes.mean()
        before = last.get(code, 0.0)
        if diff > 0 and before < 0:
            order(code, 100)
            held.add(code)
        elif diff < 0 and before > 0 and code in held:
            order(code, -100)
            held.discard(code)
        if diff:
            last[code] = diff
'''

# What every run imports, so that the start-up floor and the child's memory
# baseline hold the same modules as a run.
MODULES = ("numpy", "pandas", "kestrix.runner", "kestrix.runner.run", "kestrix.runner.cli",
           "kestrix.api.callgate", "kestrix.api.calladdons", "kestrix.data.feedcore")
IMPORTS = "import " + ", ".join(MODULES)


def bundle_path(stocks, years):
    path = os.path.join(ROOT, "bench", "data", "run-%dx%d" % (stocks, years))
    if not os.path.exists(os.path.join(path, "instruments.pk")):
        import shutil

        from fixtures.bundle import make_bundle
        shutil.rmtree(path, ignore_errors=True)
        make_bundle(path, n_stocks=stocks, years=years, start_year=START_YEAR,
                    public_funds=False, full_span=True)
    return path


def stock_codes(bundle):
    import pickle
    with open(os.path.join(bundle, "instruments.pk"), "rb") as f:
        return [r["order_book_id"] for r in pickle.load(f) if r["type"] == "CS"]


def span(bundle):
    from kestrix.data.sessioncal import TradingDatesStore
    cal = TradingDatesStore(os.path.join(bundle, "trading_dates.bcolz")).get_trading_calendar()
    return cal[0].date(), cal[-1].date(), len(cal)


# ------------------------------------------------------------------ child: one run in-process

def child(mode, strategy, bundle, profile):
    import importlib
    import resource

    for name in MODULES:
        importlib.import_module(name)
    from kestrix.runner import run as kr
    start, end, _ = span(bundle)
    base_kb = rss_kb()
    t0 = time.perf_counter()
    source, proxy = kr.open_bundle(bundle)
    run = kr.Run(strategy, source, proxy, start, end, CASH, benchmark=kr.default_benchmark(proxy))
    t1 = time.perf_counter()
    profiler = None
    if profile:
        import cProfile
        profiler = cProfile.Profile()
        profiler.enable()
    run.execute()
    t2 = time.perf_counter()
    if profiler is not None:
        profiler.disable()
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # each array once: a stock traded every day has its whole history as its
    # traded history, the same object in both memo tables
    arrays = {}
    for code in set(run.env.get_universe()) | {run.benchmark}:
        instrument = proxy.instruments(code)
        held = [source._all_day_bars_of(instrument)]
        if mode == "sma" and instrument.type == "CS":
            held.append(source._filtered_day_bars(instrument))
        arrays.update((id(a), a) for a in held)
    memo = sum(a.nbytes for a in arrays.values())
    out = {"open": t1 - t0, "execute": t2 - t1, "growth": (peak_kb - base_kb) * 1024,
           "memo": memo}
    if profiler is not None:
        out["profile"] = shares(profiler, strategy)
    print(json.dumps(out))


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def category(key, strategy):
    filename, _, name = key
    if filename == strategy:
        return "strategy file"
    if filename.startswith(os.path.join(ROOT, "kestrix", "runner")):
        return "runner (stand-in)"
    if filename.startswith(os.path.join(ROOT, "kestrix")):
        return "other host stand-in"
    if filename == "~":
        if "numpy" in name:
            return "numpy"
        if "kestrix" in name or name in NATIVE_NAMES:
            return "system modules"
        owner = re.match(r"<method '[^']*' of '([^']*)' objects>", name)
        if owner and owner.group(1) in native_classes():
            return "system modules"  # a method of a class the extension modules define
        if "builtins." in name or "of '" in name:
            return "interpreter built-ins"
        return "system modules"
    if "numpy" in filename:
        return "numpy"
    return "other Python"


# native entry points that cProfile names without their module
NATIVE_NAMES = {"<built-in method run>", "<built-in method publish_event>"}


def native_classes():
    """Names of the classes defined by the loaded kestrix extension modules."""
    names = set()
    for module_name, module in list(sys.modules.items()):
        if module_name.startswith("kestrix.") and getattr(module, "__file__", "").endswith(".so"):
            names.update(k for k, v in vars(module).items()
                         if isinstance(v, type) and v.__module__ == module_name)
    return names


def shares(profiler, strategy):
    import pstats
    stats = pstats.Stats(profiler).stats
    total = sum(v[2] for v in stats.values()) or 1.0
    groups = {}
    for key, (_cc, _nc, tottime, _ct, _callers) in stats.items():
        group = groups.setdefault(category(key, strategy), [0.0, []])
        group[0] += tottime
        group[1].append((tottime, "%s:%d(%s)" % (os.path.basename(key[0]), key[1], key[2])))
    return {name: (t / total, [label for _t, label in sorted(top, reverse=True)[:4]])
            for name, (t, top) in sorted(groups.items(), key=lambda kv: -kv[1][0])}


# ------------------------------------------------------------------ parent

def startup_floor():
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        subprocess.run([PY, "-c", IMPORTS], cwd=ROOT, check=True)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def whole_run(strategy, bundle, start, end):
    cmd = [PY, "-m", "kestrix.runner", strategy, "--bundle", bundle, "--start", str(start),
           "--end", str(end), "--cash", str(CASH)]
    t0 = time.perf_counter()
    p = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("bench_run: %s exited %d:\n%s" % (" ".join(cmd), p.returncode, p.stderr[-2000:]))
    return seconds


def in_process(mode, strategy, bundle, profile=False):
    cmd = [PY, os.path.abspath(__file__), "--child", mode, strategy, bundle]
    if profile:
        cmd.append("--profile")
    p = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("bench_run: child %s failed:\n%s" % (mode, p.stderr[-2000:]))
    return json.loads(p.stdout.strip().splitlines()[-1])


def figures(label, bars, seconds):
    rates = [bars / s for s in seconds]
    return "  %-34s min %10.0f  median %10.0f bars/s (higher is better; %d rounds)" % (
        label, min(rates), statistics.median(rates), len(rates))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stocks", type=int, default=300)
    ap.add_argument("--years", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--child", nargs=3, metavar=("MODE", "STRATEGY", "BUNDLE"),
                    help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        mode, strategy, bundle = a.child
        return child(mode, strategy, bundle, a.profile)

    bundle = bundle_path(a.stocks, a.years)
    start, end, n_days = span(bundle)
    codes = stock_codes(bundle)
    bars = len(codes) * n_days
    floor = startup_floor()
    print("bench_run: %d stocks x %d days = %d bars (%s .. %s); start-up floor %.2f s"
          % (len(codes), n_days, bars, start, end, floor))
    with tempfile.TemporaryDirectory(prefix="kx-bench-run-") as tmp:
        strategies = {}
        for mode, text in (("read", READ), ("sma", SMA)):
            strategies[mode] = os.path.join(tmp, mode + ".py")
            with open(strategies[mode], "w") as f:
                f.write(text.format(codes=json.dumps(codes)))
        whole = {"read": [], "sma": []}
        runs = {"read": [], "sma": []}
        for _ in range(a.rounds):
            # the two strategies take turns within each round
            for mode in ("read", "sma"):
                whole[mode].append(max(whole_run(strategies[mode], bundle, start, end) - floor,
                                       1e-3))
                runs[mode].append(in_process(mode, strategies[mode], bundle))
        for mode in ("read", "sma"):
            print(mode)
            print(figures("whole process less start-up", bars, whole[mode]))
            print(figures("Run.execute() alone", bars, [r["execute"] for r in runs[mode]]))
            r = min(runs[mode], key=lambda r: r["growth"])
            print("  opening the bundle and loading the strategy: %.3f s" % min(
                x["open"] for x in runs[mode]))
            print("  peak memory growth %.1f MB over the imported interpreter, memoised arrays "
                  "%.1f MB: %.2fx (lower is better; aim <= 1.2x)"
                  % (r["growth"] / 1e6, r["memo"] / 1e6, r["growth"] / max(r["memo"], 1)))
            if a.profile:
                p = in_process(mode, strategies[mode], bundle, profile=True)["profile"]
                print("  profile shares (cProfile own time):")
                for name, (share, top) in p.items():
                    print("    %-24s %5.1f%%  %s" % (name, 100 * share, "; ".join(top)))


if __name__ == "__main__":
    main()
