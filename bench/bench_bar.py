"""One bar step of a strategy: bar_dict[code].close and .volume for 300 codes,
through BarMap and BarObject, against the same step in plain Python (a lazily
caching mapping and a bar class over the same dict records, fetched through
the same data proxy)."""
import datetime

from _harness import compare, report, rounds_ns

from kestrix.data.data_proxy import RecordDataProxy
from kestrix.environment import Environment
from kestrix.model.bar import BarMap, BarObject
from kestrix.model.instrument import Instrument

N_CODES = 300
STEPS = 20


class PyBar(object):
    """The plain-Python bar: the same record reads."""

    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]

    @property
    def volume(self):
        return self._data["volume"]


class PyBarMap(object):
    """The plain-Python bar map: the same steps as BarMap.__getitem__."""

    def __init__(self, data_proxy, frequency):
        self._dt = None
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._cache = {}

    def update_dt(self, dt):
        self._dt = dt
        self._cache.clear()

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise ValueError("invalid key {} (use order_book_id please)".format(key))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise ValueError("invalid order book id or symbol: {}".format(key))
        order_book_id = instrument.order_book_id
        bar = self._cache.get(order_book_id)
        if bar is not None:
            return bar
        try:
            bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
        except Exception:
            raise KeyError("id_or_symbols {} does not exist".format(key))
        if bar is None:
            return PyBar(instrument, None, self._dt)
        self._cache[order_book_id] = bar
        return bar


def world(bar_type):
    codes = ["%06d.XSHE" % i for i in range(N_CODES)]
    instruments = [Instrument({"order_book_id": c, "symbol": "S" + c, "type": "CS"})
                   for c in codes]
    days = [datetime.datetime(2020, 1, 1) + datetime.timedelta(days=d) for d in range(STEPS)]
    records = {c: {d: {"datetime": 20200101000000, "open": 10.0, "close": 10.0 + i,
                       "high": 11.0, "low": 9.0, "volume": 1000.0 + i,
                       "total_turnover": 1e4, "limit_up": 11.0, "limit_down": 9.0}
                   for d in days}
               for i, c in enumerate(codes)}
    proxy = RecordDataProxy(instruments, bars={"1d": records}, bar_type=bar_type)
    return codes, days, proxy


def two_lookups(bar_dict, codes):
    total = 0.0
    for code in codes:
        total += bar_dict[code].close * bar_dict[code].volume
    return total


def one_lookup(bar_dict, codes):
    total = 0.0
    for code in codes:
        bar = bar_dict[code]
        total += bar.close * bar.volume
    return total


def proxy_only(proxy, codes, dt):
    # what either map must ask the proxy for in one step: two instrument
    # lookups and one bar per code
    for code in codes:
        proxy.instruments(code)
        proxy.instruments(code)
        proxy.get_bar(code, dt, "1d")


def step_loop(map_type, bar_type, step, move=True):
    codes, days, proxy = world(bar_type)
    bar_dict = map_type(proxy, "1d")
    bar_dict.update_dt(days[0])

    def loop(n):
        for i in range(n):
            if move:
                bar_dict.update_dt(days[i % STEPS])
            step(bar_dict, codes)

    return loop


def measure(label, step, move=True):
    return compare(label, step_loop(BarMap, BarObject, step, move),
                   step_loop(PyBarMap, PyBar, step, move), number=200, rounds=15, loop=True)


def measure_proxy():
    codes, days, proxy = world(BarObject)

    def loop(n):
        for i in range(n):
            proxy_only(proxy, codes, days[i % STEPS])

    return min(rounds_ns([loop], 200, rounds=15, loop=True)[0])


def main():
    env = Environment()
    rows = [
        measure("bar_dict[code].close/.volume", two_lookups),
        measure("bar = bar_dict[code]; both", one_lookup),
        measure("same, bars already fetched", two_lookups, move=False),
    ]
    report("One bar step over %d codes (close and volume of each), ns per step" % N_CODES,
           rows)
    print("  of which the data proxy's own calls (2 instrument lookups and 1 bar per code,"
          " paid by both): %.1f ns" % measure_proxy())
    del env


if __name__ == "__main__":
    main()
