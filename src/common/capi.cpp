// Plain CPython members for hot paths (see capi.h).
#include "common/capi.h"
#include "common/pyclass.h"

#include <cmath>
#include <string>

namespace kx {

namespace {

// Method and getset tables must outlive every function made from them; they
// are made once per member at module load and kept for the process.
PyMethodDef *method_def(const char *name, PyCFunction fn, int flags, const char *doc) {
    return new PyMethodDef{name, fn, flags, doc};
}

PyCFunction as_cfunction(Fast fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

py::object steal_or_throw(PyObject *obj) {
    if (!obj)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

PyTypeObject *as_type(py::handle type) {
    if (!PyType_Check(type.ptr()))
        throw py::type_error("a type is required");
    return reinterpret_cast<PyTypeObject *>(type.ptr());
}

void set_type_attr(py::handle type, const char *name, py::object value) {
    if (PyObject_SetAttrString(type.ptr(), name, value.ptr()) < 0)
        throw py::error_already_set();
}

} // namespace

py::object cfunction(const char *name, Unary fn, int flags, const char *doc) {
    return steal_or_throw(PyCFunction_NewEx(method_def(name, fn, flags, doc), nullptr, nullptr));
}

py::object cfunction(const char *name, Fast fn, const char *doc) {
    return steal_or_throw(PyCFunction_NewEx(
        method_def(name, as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS, doc), nullptr, nullptr));
}

py::object cmethod(const char *name, Unary fn, int flags, const char *doc) {
    return steal_or_throw(PyInstanceMethod_New(cfunction(name, fn, flags, doc).ptr()));
}

py::object cmethod(const char *name, Fast fn, const char *doc) {
    return steal_or_throw(PyInstanceMethod_New(cfunction(name, fn, doc).ptr()));
}

py::object cproperty(const char *name, Unary getter, const char *doc) {
    return property(cfunction(name, getter, METH_O), py::none(), py::none(),
                    doc ? py::str(doc) : py::object(py::none()));
}

void add_method(py::handle type, const char *name, Unary fn, int flags, const char *doc) {
    set_type_attr(
        type, name,
        steal_or_throw(PyDescr_NewMethod(as_type(type), method_def(name, fn, flags, doc))));
}

void add_method(py::handle type, const char *name, Fast fn, const char *doc) {
    set_type_attr(type, name,
                  steal_or_throw(PyDescr_NewMethod(
                      as_type(type),
                      method_def(name, as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS, doc))));
}

void add_classmethod(py::handle type, const char *name, Fast fn, const char *doc) {
    set_type_attr(type, name,
                  steal_or_throw(PyDescr_NewClassMethod(
                      as_type(type),
                      method_def(name, as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS, doc))));
}

void add_property(py::handle type, const char *name, Unary getter, const char *doc) {
    py::object fget = steal_or_throw(
        PyDescr_NewMethod(as_type(type), method_def(name, getter, METH_NOARGS, doc)));
    set_type_attr(
        type, name,
        property(fget, py::none(), py::none(), doc ? py::str(doc) : py::object(py::none())));
}

void add_getset(py::handle type, const char *name, Getter get, Setter set, void *closure,
                const char *doc) {
    auto *def = new PyGetSetDef{name, get, set, doc, closure};
    set_type_attr(type, name, steal_or_throw(PyDescr_NewGetSet(as_type(type), def)));
}

// ---------------------------------------------------------------------------

py::object environment() {
    // The host module is kept once imported (a sys.modules lookup costs more
    // than the call); the class is looked up in it at every call, so a test
    // or the host may replace it.
    static PyObject *mod = nullptr;
    if (!mod) {
        mod = PyImport_ImportModule("kestrix.environment");
        if (!mod)
            throw py::error_already_set();
    }
    py::object env_cls = steal_or_throw(PyObject_GetAttr(mod, KX_ID("Environment")));
    return steal_or_throw(PyObject_CallMethodNoArgs(env_cls.ptr(), KX_ID("get_instance")));
}

namespace {

// Positional arguments, then keywords through `slot_of` (the index of a
// keyword's name, -1 for none); false with Python's TypeError set.
template <typename SlotOf>
bool bind_vector(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 const char *const *names, int n, int required, PyObject **out, SlotOf slot_of) {
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd were given",
                     fname, n, nargs);
        return false;
    }
    for (int i = 0; i < n; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (!kwnames && nargs >= required)
        return true;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int slot = slot_of(key);
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                             key);
                return false;
            }
            if (out[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                             names[slot]);
                return false;
            }
            out[slot] = args[nargs + k];
        }
    }
    std::string missing;
    int n_missing = 0;
    for (int i = 0; i < required; ++i) {
        if (!out[i]) {
            missing += n_missing++ ? ", '" : "'";
            missing += names[i];
            missing += "'";
        }
    }
    if (n_missing) {
        PyErr_Format(PyExc_TypeError, "%s() missing %d required argument%s: %s", fname, n_missing,
                     n_missing > 1 ? "s" : "", missing.c_str());
        return false;
    }
    return true;
}

} // namespace

Signature::Signature(const char *fname, std::initializer_list<const char *> names, int required)
    : fname_(fname), names_(names), required_(required) {
    for (const char *name : names_)
        interned_.push_back(PyUnicode_InternFromString(name));
}

int Signature::slot_of(PyObject *keyword) const {
    int n = static_cast<int>(names_.size());
    for (int i = 0; i < n; ++i)
        if (keyword == interned_[i])
            return i;
    for (int i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(keyword, names_[i]) == 0)
            return i;
    return -1;
}

void Signature::bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                     PyObject **out) const {
    if (!bind_vector(fname_, args, nargs, kwnames, names_.data(), static_cast<int>(names_.size()),
                     required_, out, [this](PyObject *key) { return slot_of(key); }))
        throw py::error_already_set();
}

bool bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int n_names, int n_required, PyObject **out) {
    return bind_vector(fname, args, nargs, kwnames, names, n_names, n_required, out,
                       [&](PyObject *key) {
                           for (int i = 0; i < n_names; ++i)
                               if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0)
                                   return i;
                           return -1;
                       });
}

bool dict_native(PyObject *obj, PyObject *name) {
    if (!PyDict_Check(obj))
        return false;
    if (Py_TYPE(obj) == &PyDict_Type)
        return true;
    return _PyType_Lookup(Py_TYPE(obj), name) == _PyType_Lookup(&PyDict_Type, name);
}

bool self_equal(PyObject *a) {
    if (PyFloat_Check(a))
        return !std::isnan(PyFloat_AS_DOUBLE(a));
    py::object eq = steal_or_throw(PyObject_RichCompare(a, a, Py_EQ));
    int truth = PyObject_IsTrue(eq.ptr());
    if (truth < 0)
        throw py::error_already_set();
    return truth == 1;
}

// ---------------------------------------------------------------------------

namespace {

struct LazyIter {
    PyObject_HEAD
    Produce produce;
    PyObject *arg;   // until the first next()
    PyObject *inner; // after it
};

void lazy_dealloc(PyObject *self) {
    auto *it = reinterpret_cast<LazyIter *>(self);
    Py_CLEAR(it->arg);
    Py_CLEAR(it->inner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *lazy_next(PyObject *self) {
    auto *it = reinterpret_cast<LazyIter *>(self);
    if (!it->inner) {
        if (!it->arg)
            return nullptr; // exhausted, or the producer failed before
        PyObject *arg = it->arg;
        it->arg = nullptr;
        PyObject *iterable = it->produce(arg);
        Py_DECREF(arg);
        if (!iterable)
            return nullptr;
        it->inner = PyObject_GetIter(iterable);
        Py_DECREF(iterable);
        if (!it->inner)
            return nullptr;
    }
    return Py_TYPE(it->inner)->tp_iternext(it->inner);
}

PyTypeObject *lazy_type() {
    static PyTypeObject type; // one per extension module
    return static_type(type, [](PyTypeObject &t) {
        t.tp_name = "kestrix.lazy_iterator";
        t.tp_basicsize = sizeof(LazyIter);
        t.tp_dealloc = lazy_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = lazy_next;
    });
}

} // namespace

py::object lazy_iter(Produce produce, py::handle arg) {
    auto *it = PyObject_New(LazyIter, lazy_type());
    if (!it)
        throw py::error_already_set();
    it->produce = produce;
    it->arg = arg.inc_ref().ptr();
    it->inner = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(it));
}

// ---------------------------------------------------------------------------

void *pybind_value(PyObject *self, const std::type_info &type) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    void *value = nullptr;
    if (inst->simple_layout) {
        value = inst->simple_value_holder[0];
    } else {
        auto vh = inst->get_value_and_holder(py::detail::get_type_info(type), false);
        if (vh)
            value = vh.value_ptr();
    }
    if (!value)
        throw py::type_error(std::string(Py_TYPE(self)->tp_name) +
                             " instance was not initialised: its __init__ did not run");
    return value;
}

} // namespace kx
