// Plain CPython entry points for members read on every event (order fields,
// account and portfolio figures). A pybind11-dispatched getter costs several
// times a Python property read; a property over a builtin function, a method
// descriptor of the type or a getset descriptor costs less than one.
#pragma once

#include <pybind11/pybind11.h>

#include "common/ref.h"

#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

// An interned text made on first use at its use site and kept for the
// process: the one form of the names code looks up. A zero-initialised static
// pointer rather than a guarded function-local static (the GIL orders the
// first use), so a use costs one load and a test.
#define KX_ID(text)                                                                                \
    ([]() -> PyObject * {                                                                          \
        static PyObject *interned;                                                                 \
        if (__builtin_expect(interned == nullptr, 0))                                              \
            interned = PyUnicode_InternFromString(text);                                           \
        return interned;                                                                           \
    }())

namespace kx {

// Runs `body` (returning PyObject* or int) and turns a C++ exception into a
// set Python error: nullptr (or -1) for the caller.
template <typename R, typename F> R guarded(R failed, F &&body) noexcept {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failed;
}
template <typename F> PyObject *guard(F &&body) noexcept {
    return guarded<PyObject *>(nullptr, std::forward<F>(body));
}

// Owned results of the C API in pybind11 code: a null result raises the
// pending error (`kx::steal<py::list>(PySequence_List(x))` for a typed handle).
template <typename T = py::object> T steal(PyObject *obj) {
    if (!obj)
        throw py::error_already_set();
    return py::reinterpret_steal<T>(obj);
}
inline py::object steal(Ref &&ref) { return steal(ref.release()); }
inline py::object borrow(PyObject *obj) { return py::reinterpret_borrow<py::object>(obj); }
inline py::object getattr(PyObject *obj, PyObject *name) {
    return steal(PyObject_GetAttr(obj, name));
}
inline void setattr(PyObject *obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj, name, value.ptr()) < 0)
        throw py::error_already_set();
}
// The host's truth test.
inline bool truth(PyObject *value) {
    int rc = PyObject_IsTrue(value);
    if (rc < 0)
        throw py::error_already_set();
    return rc == 1;
}

// A reference to `value` kept for the process: what a module takes at import
// into its state struct (the module, and so its state, is never unloaded).
inline PyObject *keep(py::handle value) { return value.inc_ref().ptr(); }

// A new reference to `value` handed back to CPython.
inline PyObject *give(py::handle value) { return value.inc_ref().ptr(); }
inline PyObject *give(py::object &&value) { return value.release().ptr(); }

// Signatures of the C functions taken here (a captureless lambda converts).
using Unary = PyObject *(*)(PyObject *self, PyObject *arg); // METH_O / METH_NOARGS
using Fast = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames); // METH_FASTCALL|KEYWORDS
using Getter = PyObject *(*)(PyObject *self, void *closure);
using Setter = int (*)(PyObject *self, PyObject *value, void *closure);

// A builtin function (for the namespace of a class made by a metaclass, or a
// module). The method table lives for the process, like a static one.
py::object cfunction(const char *name, Unary fn, int flags, const char *doc = nullptr);
py::object cfunction(const char *name, Fast fn, const char *doc = nullptr);
// A method (kx::method) over a builtin function taking self first.
py::object cmethod(const char *name, Unary fn, int flags, const char *doc = nullptr);
py::object cmethod(const char *name, Fast fn, const char *doc = nullptr);
// builtins.property over a getter that receives the instance as its argument.
py::object cproperty(const char *name, Unary getter, const char *doc = nullptr);

// Members added to an existing type (a pybind11 class): CPython checks that
// self is an instance of `type` before the C function runs.
void add_method(py::handle type, const char *name, Unary fn, int flags, const char *doc = nullptr);
void add_method(py::handle type, const char *name, Fast fn, const char *doc = nullptr);
void add_classmethod(py::handle type, const char *name, Fast fn, const char *doc = nullptr);
// A read-only builtins.property whose getter is a METH_NOARGS method of `type`.
void add_property(py::handle type, const char *name, Unary getter, const char *doc = nullptr);
void add_getset(py::handle type, const char *name, Getter get, Setter set, void *closure,
                const char *doc = nullptr);

// The run's environment, `Environment.get_instance()` of the host module
// kestrix.environment, asked afresh at every call.
py::object environment();
// The same for raw C-API code: a new reference, nullptr with the error set.
PyObject *current_environment();
// cls.get_instance() (a new reference), the call every reach of the run's
// environment makes; nullptr with the error set.
PyObject *get_instance_of(PyObject *cls);

// The parameters of a C function taking vectorcall arguments, made once per
// function (a function-static), with the names interned so that keywords
// match by identity first.
class Signature {
  public:
    // `required` leading names have no default.
    Signature(const char *fname, std::initializer_list<const char *> names, int required);
    // out[i] := the argument of names[i] (borrowed), nullptr for an omitted
    // optional one; a call that does not fit raises Python's TypeError.
    void bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const;
    // The same for raw C-API code: false with the TypeError set.
    bool match(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const {
        // The common call, positional arguments only, without the general binding.
        if (!kwnames && nargs >= required_ && nargs <= n_) {
            for (Py_ssize_t i = 0; i < n_; ++i)
                out[i] = i < nargs ? args[i] : nullptr;
            return true;
        }
        return match_general(args, nargs, kwnames, out);
    }

  private:
    bool match_general(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyObject **out) const;
    int slot_of(PyObject *keyword) const;
    const char *fname_;
    std::vector<const char *> names_;
    std::vector<PyObject *> interned_; // kept for the process
    int required_;
    Py_ssize_t n_;
};

// Vectorcall argument binding against `names` (n_required of them without
// default): out[i] is a borrowed reference, nullptr for an omitted optional.
// Returns false with the Python-style TypeError set. Signature does the same
// with names interned once.
bool bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int n_names, int n_required, PyObject **out);

// True when `obj` is a dict (or subclass) whose type takes `name` from dict
// itself, so the dict's entries may be walked directly instead of calling it.
bool dict_native(PyObject *obj, PyObject *name);

// `a == a` without the identity shortcut: false for NaN of any float kind.
bool self_equal(PyObject *a);

// `first, second = entry`, as Python unpacks it: an exact tuple or list of two
// in place, anything else through its iterator (at most three items read),
// with Python's TypeError or ValueError for what does not hold two. New
// references in `first` and `second`; false with the error set.
bool unpack_pair(PyObject *entry, Ref &first, Ref &second);
// The same for pybind11 code: the two items, or Python's error thrown.
std::pair<py::object, py::object> unpack_pair(py::handle entry);

// An iterator that calls produce(arg) on the first next() and then walks the
// iterable it returned: a generator's laziness without a Python frame.
using Produce = PyObject *(*)(PyObject *arg);
py::object lazy_iter(Produce produce, py::handle arg);

} // namespace kx
