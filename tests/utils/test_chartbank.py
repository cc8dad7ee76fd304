"""The plot store."""
import datetime

import pytest

from kestrix.utils.chartbank import PlotStore

T1, T2 = datetime.datetime(2016, 7, 5, 15), datetime.datetime(2016, 7, 6, 15)


def test_points_and_order():
    store = PlotStore()
    live = store.get_plots()
    assert dict(live) == {}
    store.add_plot(T1, "A", 1)
    store.add_plot(T1, "A", 2)
    store.add_plot(T2, "B", 2)
    assert store.add_plot(T1, "B", 3) is None
    assert list(live) == ["A", "B"] and live["A"] == {T1: 2}
    assert list(live["B"].items()) == [(T2, 2), (T1, 3)]
    assert store.get_plots() is live


def test_lookup_creates_an_empty_series():
    plots = PlotStore().get_plots()
    assert plots["C"] == {} and list(plots) == ["C"]


def test_unhashable_name_stores_nothing():
    store = PlotStore()
    with pytest.raises(TypeError):
        store.add_plot(T1, ["A"], 1)
    assert dict(store.get_plots()) == {}


def test_host_may_subclass():
    class Store(PlotStore):
        def add_plot(self, dt, series_name, value):
            super().add_plot(dt, series_name, value * 2)

    store = Store()
    store.add_plot(dt=T1, series_name="A", value=2)
    assert store.get_plots()["A"] == {T1: 4}


def test_methods_show_their_parameters():
    import inspect

    assert str(inspect.signature(PlotStore.add_plot)) == "(self, dt, series_name, value)"
    assert str(inspect.signature(PlotStore().get_plots)) == "()"
