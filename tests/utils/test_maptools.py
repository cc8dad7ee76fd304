import collections

import pytest

from fixtures.entries import ENTRIES, assert_unpacks_as_python, items_as
from kestrix.utils.maptools import deep_update


def test_merges_nested_and_keeps_target_keys():
    target = {"a": {"x": 1, "y": 2}, "b": 1}
    assert deep_update({"a": {"y": 3, "z": 4}, "c": 5}, target) is None
    assert target == {"a": {"x": 1, "y": 3, "z": 4}, "b": 1, "c": 5}


def test_plain_value_replaces_mapping_and_mapping_is_shared():
    target = {"a": {"x": 1}, "b": 1}
    inner = {"y": 2}
    deep_update({"a": 7, "b": inner}, target)
    assert target == {"a": 7, "b": {"y": 2}}
    assert target["b"] is inner
    deep_update({"b": {"z": 3}}, target)
    assert inner == {"y": 2, "z": 3}


def test_any_mapping_type_and_empty_source():
    target = collections.OrderedDict(a=collections.OrderedDict(x=1))
    deep_update({}, target)
    assert target == {"a": {"x": 1}}
    deep_update({"a": collections.ChainMap({"y": 2})}, target)
    assert target["a"] == {"x": 1, "y": 2}


@pytest.mark.parametrize("source, error", [
    (None, AttributeError),
    (type("Bad", (), {"items": lambda self: [(1, 2, 3)]})(), ValueError),
])
def test_errors_pass_out(source, error):
    with pytest.raises(error):
        deep_update(source, {})


@pytest.mark.parametrize("kind", ENTRIES)
def test_items_unpack_as_in_python(kind):
    target = {}
    assert_unpacks_as_python(
        kind, lambda: deep_update(items_as(kind, {"a": 1}), target) or target, {"a": 1})


def test_partial_merge_kept_on_error():
    class Target(dict):
        def __setitem__(self, key, value):
            if key == "bad":
                raise KeyError(key)
            super().__setitem__(key, value)

    target = Target()
    with pytest.raises(KeyError):
        deep_update({"ok": 1, "bad": 2}, target)
    assert target == {"ok": 1}
