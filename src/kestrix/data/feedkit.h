// What the data source and price adjustment share besides record arrays: the
// day key of a date through the host's convert_date_to_int, text equality as
// Python's ==, and the identity test behind every fast path (a member or host
// function is still the one this module installed or was loaded with).
// Module attributes read at every call are kx::ModuleAttr (common/hostcache.h).
#pragma once

#include "common/capi.h"
#include "common/cpython.h"
#include "common/dates.h"
#include "common/hostcache.h"
#include "common/pyclass.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace kx::feed {

// `value == text` as Python's == (quick for two exact texts: two interned
// texts are equal only as one object, texts of other lengths or kinds never).
inline int text_equals(PyObject *value, PyObject *text) {
    if (value == text)
        return 1;
    if (!PyUnicode_CheckExact(value) || !PyUnicode_CheckExact(text))
        return PyObject_RichCompareBool(value, text, Py_EQ);
    if (!PyUnicode_IS_READY(value) || !PyUnicode_IS_READY(text))
        return PyUnicode_Compare(value, text) == 0;
    if (PyUnicode_CHECK_INTERNED(value) && PyUnicode_CHECK_INTERNED(text))
        return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    const int kind = PyUnicode_KIND(value);
    if (n != PyUnicode_GET_LENGTH(text) || kind != static_cast<int>(PyUnicode_KIND(text)))
        return 0;
    return std::memcmp(PyUnicode_DATA(value), PyUnicode_DATA(text),
                       static_cast<size_t>(n) * static_cast<size_t>(kind)) == 0;
}

// The host's date function convert_date_to_int, and the one it was when
// this module was loaded.
struct DayKeyHost {
    ModuleAttr convert;
    PyObject *original = nullptr;

    void load() {
        py::module_ mod = py::module_::import("kestrix.utils.datetime_func");
        convert.bind(mod.ptr(), "convert_date_to_int");
        original = py::object(mod.attr("convert_date_to_int")).release().ptr();
    }
};

// The integer of a key the host's function returned (numpy's unsigned 64-bit
// range); false with the error set.
inline bool key_value(PyObject *result, int64_t &key) {
    Ref index(PyNumber_Index(result));
    if (!index)
        return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return false;
    key = v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())
              ? std::numeric_limits<int64_t>::max()
              : static_cast<int64_t>(v);
    return true;
}

// convert_date_to_int(d) of the host, looked up now, as an integer: computed
// in C++ from a date (as dates.h reads one) while the host's function is the
// original one. A date not equal to itself (NaT) is refused with ValueError
// naming the argument `what`, whichever function is in place. False with the
// error set (the host's own error when it fails).
inline bool day_key(DayKeyHost &host, PyObject *d, const char *what, int64_t &key) {
    PyObject *fn = host.convert.get();
    if (!fn)
        return false;
    if (fn == host.original) {
        int64_t day = 0;
        const int read = dates::date_int(d, what, day);
        if (read < 0)
            return false;
        if (read) {
            key = dates::day_key(day);
            return true;
        }
    } else if (!dates::not_nat(d, what)) {
        return false;
    }
    Ref hold = Ref::borrow(fn);
    Ref result(PyObject_CallOneArg(fn, d));
    return result && key_value(result.get(), key);
}

// True when `obj.name` would find `member`, the object the class itself put
// under that name (neither a subclass nor the instance replaces it, nor an
// attribute lookup of the class's own making): the caller may then do the
// member's work itself instead of calling it. -1 with the error set. Runs no
// Python code and makes no bound method.
inline int is_own(PyObject *obj, PyObject *name, PyObject *member) {
    if (Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr ||
        cpython::type_lookup(Py_TYPE(obj), name) != member)
        return 0;
    PyObject *dict = cpython::instance_dict(obj);
    if (!dict)
        return 1;
    PyObject *shadow = PyDict_GetItemWithError(dict, name);
    return shadow ? 0 : (PyErr_Occurred() ? -1 : 1);
}

// A method descriptor's call of `F`, whose parameters start with self.
template <PyObject *(*F)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)>
PyObject *bound(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    constexpr Py_ssize_t most = 16;
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (total + 1 > most)
        return kx::fail(PyExc_TypeError, "too many arguments");
    PyObject *all[most];
    all[0] = self;
    for (Py_ssize_t i = 0; i < total; ++i)
        all[i + 1] = args[i];
    return F(nullptr, all, nargs + 1, kwnames);
}

// Replaces the class's member `name` (keeping its place in the class dict)
// with a method descriptor over the same body and documentation (a method's
// documentation is its builtin's).
inline void as_descriptor(py::handle cls, const char *name, kx::Fast fn) {
    PyObject *old = kx::class_own(cls, name);
    if (kx::is_function(old) && kx::function_target(old))
        old = kx::function_target(old);
    const char *doc =
        PyCFunction_Check(old) ? reinterpret_cast<PyCFunctionObject *>(old)->m_ml->ml_doc : nullptr;
    kx::add_method(cls, name, fn, doc);
}

} // namespace kx::feed
