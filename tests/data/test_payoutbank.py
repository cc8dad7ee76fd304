import numpy as np
import pytest

from fixtures.bcolzwrite import write_ctable
from kestrix.data.payoutbank import DividendStore

FIELDS = [("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
          ("payable_date", "<u4"), ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")]


@pytest.mark.parametrize("name", ["original_dividends.bcolz", "public_fund_dividends.bcolz"])
def test_records(bundle, name):
    s = DividendStore(bundle.file(name))
    table = bundle[name]
    assert table.line_map
    for code in table.line_map:
        rows = table.rows(code)
        got = s.get_dividend(code)
        assert got.dtype == np.dtype(FIELDS)
        for ours, stored in [("announcement_date", "announcement_date"),
                             ("book_closure_date", "closure_date"),
                             ("ex_dividend_date", "ex_date"), ("payable_date", "payable_date"),
                             ("round_lot", "round_lot")]:
            np.testing.assert_array_equal(got[ours], rows[stored])
        np.testing.assert_array_equal(got["dividend_cash_before_tax"],
                                      rows["cash_before_tax"] / 10000.0)


def test_view_of_the_store(bundle):
    s = DividendStore(bundle.file("original_dividends.bcolz"))
    code = next(iter(bundle["original_dividends.bcolz"].line_map))
    a, b = s.get_dividend(code), s.get_dividend(code)
    assert np.shares_memory(a, b) and np.shares_memory(a, s._table)
    del s
    assert len(a["round_lot"]) > 0  # the view keeps the store's memory alive


def small(tmp_path, cash, line_map, drop=None):
    n = len(cash)
    cols = [("announcement_date", np.full(n, 20200101, np.int64)),
            ("closure_date", np.full(n, 20200102, np.uint32)),
            ("ex_date", np.full(n, 20200103, np.uint32)),
            ("payable_date", np.full(n, 20200104, np.uint32)),
            ("cash_before_tax", np.array(cash, np.int64)),
            ("round_lot", np.full(n, 100, np.int32))]
    cols = [c for c in cols if c[0] != drop]
    path = str(tmp_path / "d")
    write_ctable(path, cols, attrs={"line_map": line_map})
    return path


def test_cash_unscaled(tmp_path):
    s = DividendStore(small(tmp_path, [10000, 5, 0], {"A": [0, 3], "E": [1, 1]}))
    assert list(s.get_dividend("A")["dividend_cash_before_tax"]) == [1.0, 0.0005, 0.0]
    empty = s.get_dividend("E")
    assert empty is not None and len(empty) == 0 and empty.dtype == np.dtype(FIELDS)
    assert s.get_dividend("nope") is None
    with pytest.raises(TypeError):
        s.get_dividend(["A"])


def test_range_past_the_end_is_refused_at_opening(tmp_path):
    path = small(tmp_path, [1, 2], {"A": [0, 2], "X": [1, 3]})
    with pytest.raises(OSError) as e:
        DividendStore(path)
    assert e.value.filename == str(tmp_path / "d" / "__attrs__")


def test_missing_column(tmp_path):
    with pytest.raises(KeyError):
        DividendStore(small(tmp_path, [1], {"A": [0, 1]}, drop="payable_date"))
