// Shared pieces of the native model types (see native.h).
#include "common/native.h"

#include "common/nprecord.h"
#include "common/pyclass.h"

#include <cmath>
#include <vector>

namespace kx {

// Goes to type's own tp_call directly, which runs tp_new and tp_init without looking at a
// vectorcall slot, so construct can send a subclass here without being entered again.
PyObject *call_type(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // nargsf may carry a flag bit beside the count; the macro strips it.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple(PyTuple_New(nargs));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs.reset(PyDict_New());
        if (!kwargs)
            return nullptr;
        // Keyword values follow the positional ones in args: with two positionals, the value of
        // keyword 0 is args[2].
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

// A failed allocation leaves self empty and returns nullptr with the error already set; when fill
// fails, self drops the half-built instance.
PyObject *native_make(const Constructor &ctor, PyTypeObject *type, PyObject *const *a) {
    Ref self(type->tp_alloc(type, 0));
    if (self && ctor.fill(self.get(), a) < 0)
        return nullptr;
    return self.release();
}

PyObject *native_new(const Constructor &ctor, PyTypeObject *type) {
    PyObject *none[8] = {};
    return native_make(ctor, type, none);
}

// Through the generic call native_new has already filled the object, and Python code may call
// __init__ again, so fill must cope with members that hold values.
int native_init(const Constructor &ctor, PyObject *self, PyObject *args, PyObject *kwargs) {
    return guarded<int>(-1, [&]() -> int {
        // the tuple and dict laid out as vectorcall arguments, values borrowed
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        std::vector<PyObject *> flat(&PyTuple_GET_ITEM(args, 0),
                                     &PyTuple_GET_ITEM(args, 0) + nargs);
        Ref kwnames;
        if (kwargs && PyDict_GET_SIZE(kwargs)) {
            kwnames.reset(PyTuple_New(PyDict_GET_SIZE(kwargs)));
            if (!kwnames)
                return -1;
            PyObject *key, *value;
            Py_ssize_t pos = 0, i = 0;
            // Name and value are taken in the same step, which keeps them aligned: (x) with {a: 1,
            // b: 2} gives flat = x, 1, 2 and kwnames = (a, b).
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
                flat.push_back(value);
            }
        }
        PyObject *a[8];
        // The bound pointers are borrowed; args and kwargs keep the objects alive until fill has
        // taken what it needs.
        if (!bind(ctor.signature(), flat.data(), nargs, kwnames.get(), a))
            return -1;
        return ctor.fill(self, a);
    });
}

PyObject *construct(const Constructor &ctor, PyTypeObject *exact, PyObject *type,
                    PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (type != reinterpret_cast<PyObject *>(exact))
        return call_type(type, args, nargsf, kwnames);
    PyObject *a[8];
    if (!bind(ctor.signature(), args, PyVectorcall_NARGS(nargsf), kwnames, a))
        return nullptr;
    return native_make(ctor, exact, a);
}

PyTypeObject *make_type(py::module_ &m, PyType_Spec *type_def) {
    return reinterpret_cast<PyTypeObject *>(
        steal(PyType_FromModuleAndSpec(m.ptr(), type_def, nullptr)).release().ptr());
}

PyObject *own_attribute(PyObject *key, const NamedMember *members, int n, PyObject *dict) {
    if (PyUnicode_Check(key)) {
        for (int i = 0; i < n; ++i) {
            // PyUnicode_Compare returns -1 both for "less than" and for an error, hence the
            // PyErr_Occurred test below. A matched member's value must not be null, since
            // Py_NewRef takes a reference to it.
            int eq = PyUnicode_Compare(key, members[i].name);
            if (eq == 0)
                return Py_NewRef(members[i].value);
            if (eq == -1 && PyErr_Occurred())
                return nullptr;
        }
    }
    if (dict) {
        PyObject *v = PyDict_GetItemWithError(dict, key);
        if (v)
            return Py_NewRef(v);
        if (PyErr_Occurred())
            return nullptr;
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

PyObject *intern(const char *text) {
    return steal(PyUnicode_InternFromString(text)).release().ptr();
}

PyObject *raise_user_error(PyObject *exc) {
    // A null exc means that building the exception failed; that error is left pending.
    if (!exc)
        return nullptr;
    py::object error = steal(exc);
    return guard([&]() -> PyObject * {
        py::object patched = host("kestrix.utils.exception", "patch_user_exc")(error);
        // `raise patched`
        if (PyExceptionInstance_Check(patched.ptr()))
            PyErr_SetObject(PyExceptionInstance_Class(patched.ptr()), patched.ptr());
        else if (PyExceptionClass_Check(patched.ptr()))
            PyErr_SetNone(patched.ptr());
        else
            PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    });
}

namespace record {

PyObject *get(PyObject *data, PyObject *key) {
    // Only an exact dict is read directly; a subclass may define __getitem__ or __missing__, which
    // PyObject_GetItem honours.
    if (PyDict_CheckExact(data)) {
        PyObject *v = PyDict_GetItemWithError(data, key);
        if (v)
            return Py_NewRef(v);
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    PyObject *v;
    if (nprecord::try_field(data, key, &v))
        return v;
    return PyObject_GetItem(data, key);
}

// An error must be pending when this is called, as PyErr_ExceptionMatches requires one.
bool missing_field_error() {
    return PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

int is_nan(PyObject *v) {
    // numpy.float64 derives from float and is tested here; a numpy.float32 does not, and reaches
    // numpy.isnan below.
    if (PyFloat_Check(v))
        return std::isnan(PyFloat_AS_DOUBLE(v)) ? 1 : 0;
    if (PyLong_Check(v))
        return 0;
    return guarded<int>(-1, [&]() -> int {
        return truth(steal(PyObject_CallOneArg(host("numpy", "isnan").ptr(), v)).ptr());
    });
}

int field_is_nan(PyObject *data, PyObject *key) {
    Ref v(get(data, key));
    // A failed read gives -1, not 0, so callers must test for a negative result before using it as
    // a truth value.
    return v ? is_nan(v.get()) : -1;
}

PyObject *field_isnan_bool(PyObject *data, PyObject *key) {
    int r = field_is_nan(data, key);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject *nan() { return PyFloat_FromDouble(std::nan("")); }

PyObject *field_getter(PyObject *self, void *closure) {
    auto *f = static_cast<Field *>(closure);
    // data_offset counts bytes from the start of the object, hence the char cast. The member there
    // must not be null, because get inspects its type at once.
    return get(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + f->data_offset),
               f->key);
}

} // namespace record

} // namespace kx
