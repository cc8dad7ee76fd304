"""The host's unwrapper (kestrix.utils): the innermost layer under __wrapped__."""
import functools

from fixtures.bounded import assert_unwraps_as_inspect, wrapper_loop_outcomes
from kestrix.utils import unwrapper


def test_layers_down_to_the_first_without_one():
    def inner():
        pass

    outer = functools.wraps(inner)(lambda: None)
    top = functools.wraps(outer)(lambda: None)
    assert unwrapper(top) is inner and unwrapper(inner) is inner
    inner.__wrapped__ = None  # a None layer ends the walk
    assert unwrapper(top) is inner


def test_refuses_a_wrapper_loop_as_inspect_unwrap_does():
    assert_unwraps_as_inspect(wrapper_loop_outcomes(
        "from kestrix.utils import unwrapper as WALK"))
