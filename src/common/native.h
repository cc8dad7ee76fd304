// Native (C-API) types for the objects read at every step of a run: bars, the
// bar map, ticks and snapshots. They are built by the host's Python code at
// every step, so besides cheap getset properties (capi.h) they need a
// constructor that costs no pybind11 dispatch: these are heap types of their
// own with C struct members and a vectorcall constructor. This file holds
// what they share: construction, GC slots, record reads and the NaN test.
#pragma once

#include "common/capi.h"

#include <cstddef>

namespace kx {

// guard() for a body that builds a py::object.
template <typename F> PyObject *guard_py(F &&body) noexcept {
    return guard([&]() -> PyObject * { return give(body()); });
}

// The C struct of a native instance.
template <typename T> T &self_as(PyObject *self) { return *reinterpret_cast<T *>(self); }

// Signature::match, for a C slot: false with the TypeError set.
inline bool bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 PyObject **out) {
    return sig.match(args, nargs, kwnames, out);
}

// The constructor parameters of a native type (at most 8; a function-static
// Signature) and the function that sets every member from them (borrowed,
// nullptr for an absent one; all absent for a bare tp_new); fill returns -1
// with an error set on failure.
struct Constructor {
    const Signature &(*signature)();
    int (*fill)(PyObject *self, PyObject *const *args);
};
// A new instance of `type` filled from `args` (already bound).
PyObject *native_make(const Constructor &ctor, PyTypeObject *type, PyObject *const *args);
// tp_new: a new instance with every member filled from absent arguments.
PyObject *native_new(const Constructor &ctor, PyTypeObject *type);
// tp_init: binds the arguments and fills the members.
int native_init(const Constructor &ctor, PyObject *self, PyObject *args, PyObject *kwargs);
// Calls `type` the generic way (tp_new, then tp_init) with vectorcall arguments.
PyObject *call_type(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);
// The type's vectorcall: `exact` is built straight from the bound arguments;
// a subclass, whose __init__ may differ, goes through tp_new and tp_init.
PyObject *construct(const Constructor &ctor, PyTypeObject *exact, PyObject *type,
                    PyObject *const *args, size_t nargsf, PyObject *kwnames);

// GC slots over a type's PyObject * members, named as pointers to members:
// `Py_tp_traverse, kx::traverse<&Bar::dt, &Bar::data>` and so on.
template <typename C> struct owner_of;
template <typename C> struct owner_of<PyObject * C::*> { using type = C; };
template <auto Member> PyObject *&member_of(PyObject *self) {
    return reinterpret_cast<typename owner_of<decltype(Member)>::type *>(self)->*Member;
}

template <auto... Members> int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    int rc = 0;
    ((rc = rc ? rc : (member_of<Members>(self) ? visit(member_of<Members>(self), arg) : 0)), ...);
    return rc;
}
template <auto... Members> int clear(PyObject *self) {
    (clear_ref(member_of<Members>(self)), ...);
    return 0;
}
template <auto... Members> void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear<Members...>(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// A heap type of module m made from type_def (its name carries the module path).
PyTypeObject *make_type(py::module_ &m, PyType_Spec *type_def);

// obj[key] over an object's own stored attributes: the named members first,
// then its instance dict (may be nullptr); KeyError with the key otherwise.
struct NamedMember {
    PyObject *name;
    PyObject *value;
};
PyObject *own_attribute(PyObject *key, const NamedMember *members, int n, PyObject *dict);

// An interned text kept for the process (for names known only at run time;
// KX_ID for a literal at its use site).
PyObject *intern(const char *text);

// Raises what the host's patch_user_exc returns for `exc` (stolen), which
// marks it as the user's fault; always returns nullptr.
PyObject *raise_user_error(PyObject *exc);

namespace record {

// data[key] as a new reference (a plain dict without the key raises KeyError
// with it); nullptr with the record's own error set.
PyObject *get(PyObject *data, PyObject *key);
// True when the pending error is what a record raises for a field it lacks
// (KeyError for a mapping, ValueError or KeyError for a numpy record).
bool missing_field_error();
// numpy's isnan of v as a truth value: floats (numpy's included) and ints in
// C, anything else through numpy.isnan. -1 with the error set.
int is_nan(PyObject *v);
// is_nan of data[key]: the NaN test of a bar's close or a snapshot's last.
int field_is_nan(PyObject *data, PyObject *key);
// The same as a Python truth value (a new reference), nullptr on error.
PyObject *field_isnan_bool(PyObject *data, PyObject *key);
// A new float NaN.
PyObject *nan();

// A getset closure for a property that reads one record field: the offset of
// the record member (a PyObject *) in the object and the interned field name.
struct Field {
    Py_ssize_t data_offset;
    PyObject *key;
};
// getset getter over a Field closure.
PyObject *field_getter(PyObject *self, void *closure);

} // namespace record

} // namespace kx
