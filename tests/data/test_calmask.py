import datetime as dt

import numpy as np
import pytest

from fixtures.bcolzwrite import write_carray
from kestrix.data.calmask import DateSet
from kestrix.utils.legacyshim import clear_all_cached_functions


@pytest.fixture
def st(bundle):
    return DateSet(bundle.file("st_stock_days.bcolz"))


def test_loaded_whole(bundle, st):
    table = bundle["st_stock_days.bcolz"]
    assert st._index == table.line_map
    np.testing.assert_array_equal(st._dates, table.columns["values"])
    assert st._dates.dtype == np.uint32


def test_days_of_every_instrument(bundle, st):
    for code, days in bundle.facts["st"].items():
        assert st.get_days(code) == set(days)


def test_contains_mixed_forms(bundle, st):
    code, days = next(iter(bundle.facts["st"].items()))
    a, c = sorted(days)[0], sorted(days)[-1]
    b = int(bundle.dates[np.searchsorted(bundle.dates, c) + 1])  # after the stretch
    cdate = dt.date(c // 10000, c // 100 % 100, c % 100)
    assert st.contains(code, [a, b * 1000000 + 93000, cdate, np.uint64(a * 1000000)]) == \
        [True, False, True, True]


@pytest.mark.parametrize("value,expected", [(100000000, 100000000), (100000001, 100),
                                            (np.int64(20150316), 20150316)])
def test_day_conversion_threshold(tmp_path, value, expected):
    path = str(tmp_path / "s")
    write_carray(path, np.array([100000000, 100, 20150316], np.int64),
                 attrs={"line_map": {"A": [0, 3]}})
    assert DateSet(path).contains("A", [value]) == [True]


class NoClass(object):
    """A value whose class cannot be read: the type test's own error passes."""

    @property
    def __class__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize("bad,error", [(np.int32(20150316), AttributeError),
                                       (20150316.0, AttributeError), ("20150316", AttributeError),
                                       (NoClass(), ZeroDivisionError)],
                         ids=["int32", "float", "text", "no-class"])
def test_other_day_types_fail(st, bundle, bad, error):
    code = next(iter(bundle.facts["st"]))
    with pytest.raises(error):
        st.contains(code, [bad])


def test_unknown_code(st):
    assert st.get_days("nope") == []
    assert st.contains("nope", [1, "not a day", None]) == [False, False, False]
    assert st.contains("nope", []) == []
    with pytest.raises(TypeError):
        st.contains("nope", (d for d in [1]))
    with pytest.raises(TypeError):
        st.contains(["unhashable"], [1])


def test_known_code_takes_any_iterable(st, bundle):
    code, days = next(iter(bundle.facts["st"].items()))
    assert st.contains(code, (d for d in days[:2])) == [True, True]


def test_memoised_set(st, bundle):
    code = next(iter(bundle.facts["st"]))
    first = st.get_days(code)
    assert st.get_days(code) is first
    clear_all_cached_functions()
    again = st.get_days(code)
    assert again is not first and again == first


def test_stores_keep_separate_entries(bundle):
    a = DateSet(bundle.file("st_stock_days.bcolz"))
    b = DateSet(bundle.file("st_stock_days.bcolz"))
    code = next(iter(bundle.facts["st"]))
    assert a.get_days(code) is not b.get_days(code)


def test_entries(tmp_path):
    path = str(tmp_path / "s")
    write_carray(path, np.array([1, 2, 3], np.int64),
                 attrs={"line_map": {"empty": [1, 1], "last": [2, 3]}})
    s = DateSet(path)
    assert s.get_days("empty") == set() and s.contains("empty", [1, 2]) == [False, False]
    assert s.get_days("last") == {3}
    with pytest.raises(ValueError, match="rows 2 to 10"):
        s._get_set(2, 10)  # no slice rules for the rows either
    # a range past the array's end is a damaged table, refused when it opens
    path = str(tmp_path / "t")
    write_carray(path, np.array([1, 2, 3], np.int64), attrs={"line_map": {"past": [2, 10]}})
    with pytest.raises(OSError) as e:
        DateSet(path)
    assert e.value.filename == str(tmp_path / "t" / "__attrs__")


def test_suspended_days_match_bars(bundle):
    s = DateSet(bundle.file("suspended_days.bcolz"))
    for code, days in bundle.facts["suspended"].items():
        assert s.contains(code, days) == [True] * len(days)


def test_contains_beyond_64_bits(tmp_path):
    path = str(tmp_path / "s")
    write_carray(path, np.array([1, 20150316], np.int64), attrs={"line_map": {"A": [0, 2]}})
    days = [2 ** 70, -2 ** 70, np.uint64(2 ** 64 - 1), 20150316 * 1000000 + 2 ** 64]
    assert DateSet(path).contains("A", days) == [False, False, False, False]


def test_contains_asks_the_memoised_set(st, bundle):
    code, days = next(iter(bundle.facts["st"].items()))
    outside = int(bundle.dates[0]) - 1
    st.get_days(code).add(outside)  # the memoised set itself
    assert st.contains(code, [outside]) == [True]
    clear_all_cached_functions()
    assert st.contains(code, [outside, sorted(days)[0]]) == [False, True]

    class Replaced(DateSet):
        def _get_set(self, s, e):
            return {outside}
    assert Replaced(bundle.file("st_stock_days.bcolz")).contains(code, [outside]) == [True]
