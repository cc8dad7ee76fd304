import datetime

import pytest

from kestrix.const import ORDER_STATUS
from kestrix.utils.repr import (dict_repr, iter_properties_of_class, properties, property_repr,
                                slots, slots_repr)


class Empty:
    __repr__ = property_repr


class Base:
    __repr__ = property_repr
    __abandon_properties__ = ["old"]

    def __init__(self):
        self.reads = []

    @property
    def b(self):
        self.reads.append("b")
        return 1

    @property
    def shared(self):
        return "base"

    @property
    def old(self):
        raise AssertionError("deprecated property read")

    @property
    def _hidden(self):
        raise AssertionError("private property read")


class Child(Base):
    @property
    def a(self):
        return ORDER_STATUS.FILLED

    @property
    def shared(self):
        return "child"

    @property
    def positions(self):
        return {"000002.XSHE": object(), "000001.XSHE": object()}


class Simple:
    def __simple_object__(self):
        return {"plain": True}


class Holder:
    __repr__ = property_repr

    @property
    def item(self):
        return Simple()

    @property
    def when(self):
        return datetime.datetime(2020, 1, 2, 3, 4, 5)


def test_empty_object():
    assert repr(Empty()) == "Empty({})"


def test_order_private_abandoned_and_overrides():
    child = Child()
    assert list(properties(child)) == ["a", "shared", "positions", "b"]
    assert properties(child)["shared"] == "child"
    assert properties(child)["positions"] == ["000002.XSHE", "000001.XSHE"]
    assert repr(child) == ("Child({'a': ORDER_STATUS.FILLED, 'shared': 'child', "
                           "'positions': ['000002.XSHE', '000001.XSHE'], 'b': 1})")


def test_simple_object_and_values_text():
    assert repr(Holder()) == ("Holder({'item': {'plain': True}, "
                              "'when': datetime.datetime(2020, 1, 2, 3, 4, 5)})")


def test_getter_error_passes_out():
    class Broken:
        @property
        def x(self):
            raise KeyError("x")

    with pytest.raises(KeyError):
        property_repr(Broken())


def test_abandon_lookup_errors_other_than_missing_pass_out():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__abandon_properties__":
                raise RuntimeError("broken")
            return super().__getattribute__(name)

    with pytest.raises(RuntimeError):
        properties(Meta("X", (), {})())


def test_positions_without_keys_fails():
    class P:
        @property
        def positions(self):
            return 5

    with pytest.raises(AttributeError):
        properties(P())


def test_iter_properties_is_lazy_and_own_only():
    gen = iter_properties_of_class(Child)
    Child.late = property(lambda self: 0)
    try:
        assert list(gen) == ["a", "shared", "positions", "late"]
        assert list(iter(iter_properties_of_class(Base))) == ["b", "shared", "old", "_hidden"]
    finally:
        del Child.late


class Slotted:
    __slots__ = ("x", "y")

    def __init__(self):
        self.x, self.y = 1, "two"


def test_slots_and_dict_forms():
    assert slots(Slotted()) == {"x": 1, "y": "two"}
    assert slots_repr(Slotted()) == "Slotted({'x': 1, 'y': 'two'})"

    class D:
        def __init__(self):
            self._a, self.b, self.c = 1, 2, Simple()

    d = D()
    assert dict_repr(d).startswith("D({'b': 2, 'c': <")
    d2 = D()
    del d2.b, d2.c
    assert dict_repr(d2) == "D({})"
    with pytest.raises(AttributeError):
        slots(D())
    with pytest.raises(AttributeError):
        dict_repr(Slotted())
