import numpy as np
import pandas as pd
import pytest

from fixtures.bcolzwrite import write_carray
from kestrix.data.sessioncal import TradingDatesStore


def test_bundle_calendar(bundle):
    s = TradingDatesStore(bundle.file("trading_dates.bcolz"))
    cal = s.get_trading_calendar()
    assert isinstance(cal, pd.Index) and cal is s.get_trading_calendar()
    assert list(cal) == [pd.Timestamp(str(d)) for d in bundle.dates]
    assert all(isinstance(t, pd.Timestamp) for t in cal[:3])


@pytest.mark.parametrize("values", [[20160229, 20160301], [20160302, 20160301, 20160301],
                                    [], [19000101, 22611231]])
@pytest.mark.parametrize("dtype", [np.uint32, np.int64])
def test_stored_order_and_repetition(tmp_path, values, dtype):
    path = str(tmp_path / "d")
    write_carray(path, np.array(values, dtype=dtype), chunklen=2)
    cal = TradingDatesStore(path).get_trading_calendar()
    assert list(cal) == [pd.Timestamp(str(v)) for v in values]


@pytest.mark.parametrize("bad", [20160230, 0, 30000101])
def test_unparseable_value_fails_as_pandas_does(tmp_path, bad):
    path = str(tmp_path / "d")
    write_carray(path, np.array([20160101, bad], dtype=np.int64))
    with pytest.raises(Exception) as ours:
        TradingDatesStore(path)
    with pytest.raises(Exception) as theirs:
        pd.Timestamp(str(bad))
    assert type(ours.value) is type(theirs.value)


def test_missing_table(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        TradingDatesStore(str(tmp_path / "none.bcolz"))
    assert "none.bcolz" in str(e.value)
