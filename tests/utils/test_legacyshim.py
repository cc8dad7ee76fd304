import collections

import pytest

from kestrix.utils import legacyshim
from kestrix.utils.legacyshim import (cached_functions, clear_all_cached_functions, from_utf8,
                                      lru_cache, to_utf8)


@pytest.fixture
def registry():
    saved = list(cached_functions)
    del cached_functions[:]
    yield cached_functions
    cached_functions[:] = saved


def test_clear_with_empty_registry(registry):
    assert clear_all_cached_functions() is None


def test_memoise_register_and_clear(registry):
    calls = []
    decorator = lru_cache(None)

    @decorator
    def f(x):
        calls.append(x)
        return x * 2

    @decorator
    def g(x):
        return x

    assert registry == [f, g]
    assert f(2) == 4 and f(2) == 4 and calls == [2]
    clear_all_cached_functions()
    assert f(2) == 4 and calls == [2, 2]


def test_stacked_layers_register_both(registry):
    inner = lru_cache(None)(lambda x: x)
    outer = lru_cache(None)(inner)
    assert registry == [inner, outer]


def test_applied_directly_memoises_nothing(registry):
    def f(x):
        return x

    decorator = lru_cache(f)
    assert callable(decorator) and registry == []


def test_bad_factory_arguments_fail_on_application(registry):
    decorator = lru_cache("big")
    with pytest.raises(TypeError):
        decorator(lambda x: x)
    assert registry == []


def test_methods_key_on_instance(registry):
    class Store:
        @lru_cache(None)
        def get(self, x):
            return (id(self), x)

    a, b = Store(), Store()
    a.get(1), b.get(1)
    assert Store.get.cache_info().currsize == 2
    clear_all_cached_functions()
    assert Store.get.cache_info().currsize == 0


def test_errors_are_not_stored_and_unhashable_refused(registry):
    calls = []

    @lru_cache(None)
    def f(x):
        calls.append(x)
        raise ValueError(x)

    for _ in range(2):
        with pytest.raises(ValueError):
            f(1)
    assert calls == [1, 1]
    with pytest.raises(TypeError):
        f([1])


def test_clear_stops_at_first_failure(registry):
    class Bad:
        def cache_clear(self):
            raise RuntimeError("no")

    good = lru_cache(None)(lambda x: x)
    good(1)
    registry.insert(0, Bad())
    with pytest.raises(RuntimeError):
        clear_all_cached_functions()
    assert good.cache_info().currsize == 1


@pytest.mark.parametrize("kind", [tuple, collections.deque, iter])
def test_clear_walks_a_registry_that_is_no_list(registry, monkeypatch, kind):
    # the host may hold the registry in any iterable
    memoised = [lru_cache(None)(lambda x: x) for _ in range(2)]
    for f in memoised:
        f(1)
    monkeypatch.setattr(legacyshim, "cached_functions", kind(memoised))
    clear_all_cached_functions()
    assert [f.cache_info().currsize for f in memoised] == [0, 0]


@pytest.mark.parametrize("value, expected", [
    ("价格".encode("utf-8"), "价格"), ("text", "text"), (None, None), (5, 5),
])
def test_from_utf8(value, expected):
    assert from_utf8(value) == expected


def test_from_utf8_invalid_bytes():
    with pytest.raises(UnicodeDecodeError):
        from_utf8(b"\xff\xfe")


@pytest.mark.parametrize("value", ["text", b"bytes", None])
def test_to_utf8_returns_argument(value):
    assert to_utf8(value) is value


def test_module_names():
    import functools
    import inspect
    assert legacyshim.origin_lru_cache is functools.lru_cache
    assert legacyshim.signature is inspect.signature
