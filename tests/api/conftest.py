"""A run's environment for the strategy API tests."""
import datetime
import types

import pandas as pd
import pytest

from fixtures.apienv import RECORDS, Broker, RecordingProxy, in_phase
from kestrix.const import EXECUTION_PHASE
from kestrix.model.instrument import Instrument


@pytest.fixture
def instruments():
    return [Instrument(dict(r)) for r in RECORDS]


@pytest.fixture
def api_env(env, instruments):
    """The environment of a daily run on Wednesday 2016-07-06, 15:00."""
    env.config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"))
    env.data_proxy = RecordingProxy(instruments)
    env.broker = Broker()
    env.calendar_dt = datetime.datetime(2016, 7, 6, 15, 0)
    env.trading_dt = datetime.datetime(2016, 7, 6, 15, 0)
    env.data_proxy.answers["get_previous_trading_date"] = lambda date, n=1: pd.Timestamp(
        "2016-07-05")
    return env


@pytest.fixture
def on_bar():
    with in_phase(EXECUTION_PHASE.ON_BAR):
        yield


@pytest.fixture
def callgate_state():
    """Restores callgate's __all__ and namespace after a test that exports."""
    import kestrix.api.callgate as cg

    saved_all = list(cg.__all__)
    saved = dict(vars(cg))
    yield cg
    cg.__all__[:] = saved_all
    for name in set(vars(cg)) - set(saved):
        delattr(cg, name)
    for name, value in saved.items():
        setattr(cg, name, value)
