// The private CPython entry points that hot paths use, in one place, each with
// the reason its use is safe. Modules call these wrappers, never the
// underscored names themselves, so an interpreter that changes or drops one
// (the dict version tag is deprecated from 3.12) is dealt with here alone.
// The package is built for CPython 3.11 only (CMakeLists.txt pins it).
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "src/common/cpython.h is written for CPython 3.11: review each entry point"
#endif

namespace kx::cpython {

// `name` as the type's method resolution order gives it, borrowed, nullptr
// when no class defines it; never raises, never runs Python code (it reads
// the type dicts through the type's method cache). Safe as used: callers only
// compare the result by identity with an object they hold a reference to
// ("is this still our own method?"), before any Python code runs, so a
// borrowed result never outlives the check.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}

// The instance dict of `obj` (borrowed; nullptr when it has none). Builds
// the dict of a plain Python instance whose attributes still sit in its
// inline values, as reading `obj.__dict__` would; a failure to build it is
// cleared and reads as "no dict", which sends callers down the standard
// attribute lookup. Safe as used: the dict is read at once, with no Python
// code run in between (a lookup of an exact text key runs none).
inline PyObject *instance_dict(PyObject *obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The dict's version tag: every mutation of any dict gives it a new value
// from one process-wide counter, so an unchanged tag means an unchanged dict.
// Safe as used: a cache keyed by it holds references to the dict and to what
// it caches, so a stale entry can never point at freed memory, and it reads
// the tag again after every call that may run Python code (a key's __hash__
// or __eq__) before it trusts an entry (the listener lists of the event bus,
// the module attributes of hostcache.h).
inline uint64_t dict_version(PyObject *dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// The memo dict of a C functools.lru_cache wrapper (borrowed), or nullptr for
// any other callable. With maxsize None and typed false, the 3.11 wrapper keeps
// every memoised result in one dict for its whole life (cache_clear empties it
// in place), keyed by the tuple of a call's positional arguments; its
// tp_traverse visits that dict before any other. Safe as used: the caller
// keeps the wrapper (and so the dict) alive, asks it only for maxsize None
// and typed false, and reads hits from it only after a call through the
// wrapper has been seen to store its result there under the call's tuple.
inline PyObject *lru_cache_dict(PyObject *wrapper) {
    PyTypeObject *type = Py_TYPE(wrapper);
    if (std::strcmp(type->tp_name, "functools._lru_cache_wrapper") != 0 || !type->tp_traverse)
        return nullptr;
    PyObject *found = nullptr;
    type->tp_traverse(
        wrapper,
        [](PyObject *member, void *out) -> int {
            if (!PyDict_CheckExact(member))
                return 0;
            *static_cast<PyObject **>(out) = member;
            return 1; // the first dict: stop there
        },
        &found);
    return found;
}

// The type's version tag when it has a valid one, else 0. Any change of the
// type or of a base gives it a new tag (or none), so a cache keyed by it sees
// every change of what the type's attribute lookup answers. type_lookup()
// assigns a tag where the type can have one.
inline unsigned int type_version(PyTypeObject *type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

} // namespace kx::cpython
