"""The native function type of the API bodies and the tagging wrapper: it must
look, bind and fail like a Python function to functools, inspect and callers."""
import functools
import gc
import inspect
import weakref

import pytest

import kestrix.api.callgate as cg
from kestrix.utils import unwrapper


def py_history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
                    include_now=False, adjust_type="pre"):
    pass


def py_cal_style(price, style):
    pass


def py_get_dividend(order_book_id, start_date, *args, **kwargs):
    pass


CALLS = [
    ((), {}),
    (("a",), {}),
    (("a", 1), {}),
    (("a", 1, "1d", 4, 5, 6, 7, 8), {}),
    (("a", 1, "1d"), {"fields": 1, "bar_count": 2}),
    (("a",), {"bar_count": 1, "frequency": "1d", "id_or_ins": 3}),
    ((), {"order_book_id": "a", "bar_count": 1, "frequency": "1d"}),
    ((1, 2, 3), {}),
    ((1,), {"style": 2, "prise": 3}),
    ((1,), {"price": 2}),
]


def outcome(func, args, kwargs):
    try:
        func(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception:
        pass  # bound: the body ran and failed without an environment
    return "bound"


@pytest.mark.parametrize("native, plain", [
    (unwrapper(cg.history_bars), py_history_bars),
    (cg.cal_style, py_cal_style),
    (unwrapper(cg.get_dividend), py_get_dividend),
])
@pytest.mark.parametrize("args, kwargs", CALLS)
def test_binding_fails_like_a_python_function(native, plain, args, kwargs, monkeypatch):
    from kestrix.environment import Environment

    monkeypatch.setattr(Environment, "_env", None)
    plain.__qualname__ = native.__qualname__
    assert outcome(native, args, kwargs) == outcome(plain, args, kwargs)


def test_metadata_of_a_body():
    body = unwrapper(cg.history_bars)
    assert type(body).__name__ == "function"
    assert (body.__name__, body.__qualname__, body.__module__) == (
        "history_bars", "history_bars", "kestrix.api.callgate")
    assert "history_bars" in repr(body)
    assert body.__doc__ == cg.history_bars.__doc__ and "复权" in body.__doc__
    assert str(inspect.signature(body)) == (
        "(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, "
        "include_now=False, adjust_type='pre')")
    assert body.__annotations__ == {}
    assert inspect.getcallargs(body, "a", 1, "1d", adjust_type="none")["adjust_type"] == "none"


def test_attributes_are_writable_as_on_a_python_function():
    body = unwrapper(cg.cal_style)
    saved = body.__name__, body.__qualname__, body.__doc__, body.__module__
    try:
        body.__name__ = "renamed"
        body.__qualname__ = "X.renamed"
        body.__doc__ = "text"
        body.__module__ = "elsewhere"
        body.custom = 1
        assert vars(body)["custom"] == 1
        assert (body.__name__, body.__qualname__, body.__doc__, body.__module__) == (
            "renamed", "X.renamed", "text", "elsewhere")
        with pytest.raises(TypeError, match="takes 2 positional arguments"):
            body(1, 2, 3)  # the messages follow the qualified name like Python's
        for name in ("__name__", "__qualname__"):
            with pytest.raises(TypeError):
                setattr(body, name, 3)
    finally:
        body.__name__, body.__qualname__, body.__doc__, body.__module__ = saved
        del body.custom


def test_wraps_copies_onto_and_from_the_type():
    def plain(a, b=2):
        """doc of plain"""

    plain.marker = "kept"
    wrapper = cg.api_exc_patch(plain)
    assert type(wrapper) is type(unwrapper(cg.history_bars))
    assert (wrapper.__name__, wrapper.__doc__, wrapper.__wrapped__) == (
        "plain", "doc of plain", plain)
    assert wrapper.marker == "kept" and wrapper.__module__ == __name__
    assert str(inspect.signature(wrapper)) == "(a, b=2)"
    assert wrapper(1) is None

    @functools.wraps(cg.cal_style)
    def outer(*args, **kwargs):
        return cg.cal_style(*args, **kwargs)

    assert outer.__name__ == "cal_style" and outer.__wrapped__ is cg.cal_style
    assert str(inspect.signature(outer)) == "(price, style)"


def test_binds_to_an_instance_like_a_function():
    class Holder(object):
        to_date = cg.to_date

    assert Holder.to_date is cg.to_date
    with pytest.raises(cg.KXInvalidArgument, match="unknown date value"):
        Holder().to_date()  # the instance itself is the date


def test_collected_with_a_cycle_through_its_dict():
    def plain():
        pass

    wrapper = cg.api_exc_patch(plain)
    wrapper.me = wrapper
    ref = weakref.ref(wrapper)
    del wrapper
    gc.collect()
    assert ref() is None
