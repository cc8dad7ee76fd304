// What the data source and price adjustment share besides record arrays: the
// day key of a date through the host's convert_date_to_int, text equality as
// Python's ==, and the identity test behind every fast path (a member or host
// function is still the one this module installed or was loaded with).
#pragma once

#include "common/capi.h"
#include "common/dates.h"

#include <cstdint>
#include <limits>

namespace kx::feed {

// `value == text` as Python's == (quick for two exact texts).
inline int text_equals(PyObject *value, PyObject *text) {
    if (value == text)
        return 1;
    if (PyUnicode_CheckExact(value) && PyUnicode_CheckExact(text))
        return PyUnicode_Compare(value, text) == 0;
    return PyObject_RichCompareBool(value, text, Py_EQ);
}

// The host's date module and the convert_date_to_int it had when this
// module was loaded (both kept for the process).
struct DayKeyHost {
    PyObject *module = nullptr;
    PyObject *original = nullptr;

    void load() {
        py::module_ mod = py::module_::import("kestrix.utils.datetime_func");
        module = mod.inc_ref().ptr();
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
// in C++ from a date's fields while the host's function is the original one.
// False with the error set (the host's own error when it fails).
inline bool day_key(const DayKeyHost &host, PyObject *d, int64_t &key) {
    Ref fn(PyObject_GetAttr(host.module, KX_ID("convert_date_to_int")));
    if (!fn)
        return false;
    if (fn.get() == host.original && dates::is_date(d)) {
        key = dates::day_key(dates::to_date_int(d));
        return true;
    }
    Ref result(PyObject_CallOneArg(fn.get(), d));
    return result && key_value(result.get(), key);
}

// True when attribute `name` of `obj` is the C++ function `original` (a
// static method, or a method bound to obj): a subclass or an instance that
// replaces it is then called instead. -1 with the error set.
inline int is_own(PyObject *obj, PyObject *name, PyObject *original) {
    Ref attr(PyObject_GetAttr(obj, name));
    if (!attr)
        return -1;
    PyObject *f = attr.get();
    if (PyMethod_Check(f)) {
        if (PyMethod_GET_SELF(f) != obj)
            return 0;
        f = PyMethod_GET_FUNCTION(f);
    }
    return f == original;
}

} // namespace kx::feed
