"""The bundle generator itself: deterministic, every file the data source opens,
both chunk layouts, and chunk files that plain blosc decodes back."""
import filecmp
import json
import os

import blosc
import numpy as np

from fixtures.bundle import make_bundle

FILES = ["stocks.bcolz", "indexes.bcolz", "futures.bcolz", "funds.bcolz", "instruments.pk",
         "original_dividends.bcolz", "trading_dates.bcolz", "yield_curve.bcolz",
         "split_factor.bcolz", "ex_cum_factor.bcolz", "st_stock_days.bcolz",
         "suspended_days.bcolz", "public_funds.bcolz", "public_fund_dividends.bcolz",
         "non_subscribable_days.bcolz", "non_redeemable_days.bcolz"]


def meta(col, name):
    with open(os.path.join(col, "meta", name)) as f:
        return json.load(f)


def decode(col):
    storage, n = meta(col, "storage"), meta(col, "sizes")["shape"][0]
    parts, i = [], 0
    while sum(len(p) for p in parts) < n * np.dtype(storage["dtype"]).itemsize:
        with open(os.path.join(col, "data", "__%d.blp" % i), "rb") as f:
            raw = f.read()
        assert raw[:4] == b"blpk"
        parts.append(blosc.decompress(raw[16:]))
        i += 1
    return np.frombuffer(b"".join(parts), dtype=storage["dtype"])


def test_every_file_and_determinism(tmp_path):
    a = make_bundle(str(tmp_path / "a"), n_stocks=3, years=1, chunklen=50)
    b = make_bundle(str(tmp_path / "b"), n_stocks=3, years=1, chunklen=50)
    assert sorted(os.listdir(a.path)) == sorted(FILES)
    cmp = filecmp.dircmp(a.path, b.path)

    def same(c):
        assert not c.diff_files and not c.left_only and not c.right_only
        for sub in c.subdirs.values():
            same(sub)
    same(cmp)
    # shallow=False: compare contents, not only sizes and times
    for root, _, files in os.walk(a.path):
        for name in files:
            left = os.path.join(root, name)
            assert filecmp.cmp(left, left.replace(a.path, b.path, 1), shallow=False)


def test_layouts_and_plain_blosc_round_trip(bundle):
    idx = os.path.join(bundle.file("indexes.bcolz"), "close")
    assert meta(idx, "sizes")["shape"][0] % meta(idx, "storage")["chunklen"] == 0
    stk = os.path.join(bundle.file("stocks.bcolz"), "close")
    assert meta(stk, "sizes")["shape"][0] % meta(stk, "storage")["chunklen"] != 0
    np.testing.assert_array_equal(decode(stk), bundle["stocks.bcolz"].columns["close"])
    assert meta(os.path.join(bundle.file("funds.bcolz"), "close"), "storage")["dtype"] == "<u4"
    assert meta(stk, "storage")["dtype"] == "uint32"


def test_special_cases_present(bundle):
    lm = bundle["stocks.bcolz"].line_map
    s, e = lm[bundle.facts["empty_code"]]
    assert s == e
    assert "000001.XSHG" in bundle["indexes.bcolz"].line_map
    q = bundle["yield_curve.bcolz"].columns
    assert np.isnan(q["Y50"][0]) and np.isnan(q["M3"]).any() and not np.isnan(q["M3"][0])
