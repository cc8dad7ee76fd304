import numpy as np
import pytest

from fixtures.bcolzwrite import write_ctable
from kestrix.data.scalebank import SimpleFactorStore


@pytest.mark.parametrize("name", ["ex_cum_factor.bcolz", "split_factor.bcolz"])
def test_rows(bundle, name):
    s = SimpleFactorStore(bundle.file(name))
    table = bundle[name]
    for code in table.line_map:
        got = s.get_factors(code)
        rows = table.rows(code)
        assert got.dtype.names == tuple(table.names)
        for col in table.names:
            assert got.dtype[col] == rows[col].dtype
            np.testing.assert_array_equal(got[col], rows[col])


def test_ex_cum_layout(bundle):
    s = SimpleFactorStore(bundle.file("ex_cum_factor.bcolz"))
    got = s.get_factors("000001.XSHE")
    assert got.dtype["start_date"] == np.uint64 and got.dtype["ex_cum_factor"] == np.float64
    assert np.all(np.diff(got["start_date"].astype(np.int64)) > 0)


def test_views_share_memory(bundle):
    s = SimpleFactorStore(bundle.file("ex_cum_factor.bcolz"))
    a = s.get_factors("000001.XSHE")
    a["ex_cum_factor"][0] = 42.0
    assert s.get_factors("000001.XSHE")["ex_cum_factor"][0] == 42.0


def test_entries(tmp_path):
    columns = [("start_date", np.arange(5, dtype=np.uint64)),
               ("ex_cum_factor", np.arange(5, dtype=np.float64) / 10),
               ("tag", np.array([b"a", b"b", b"c", b"d", b"e"]))]
    path = str(tmp_path / "f")
    write_ctable(path, columns,
                 attrs={"line_map": {"A": [0, 2], "B": [2, 4], "E": [4, 4], "P": [3, 5]}})
    s = SimpleFactorStore(path)
    assert s.get_factors("nope") is None
    assert len(s.get_factors("E")) == 0
    assert list(s.get_factors("A")["start_date"]) == [0, 1]  # never B's first row
    assert list(s.get_factors("P")["tag"]) == [b"d", b"e"]
    with pytest.raises(TypeError):
        s.get_factors(["A"])
    # a range past the table's end is a damaged table, refused when it opens
    path = str(tmp_path / "g")
    write_ctable(path, columns, attrs={"line_map": {"A": [0, 2], "P": [3, 9]}})
    with pytest.raises(OSError) as e:
        SimpleFactorStore(path)
    assert e.value.filename == str(tmp_path / "g" / "__attrs__")
