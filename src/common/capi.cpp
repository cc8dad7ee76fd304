// Plain CPython members for hot paths (see capi.h).
#include "common/capi.h"
#include "common/cpython.h"
#include "common/hostcache.h"
#include "common/pyclass.h"

#include <cmath>
#include <string>

namespace kx {

namespace {

// Method and getset tables must outlive every function made from them; they
// are made once per member at module load and kept for the process.
PyMethodDef *method_def(const char *name, PyCFunction fn, int flags, const char *doc) {
    // The function and descriptor objects CPython builds keep pointers to this table, and the
    // table keeps `name` and `doc` as pointers too, so pass string literals or other text that
    // lives as long as the process.
    return new PyMethodDef{name, fn, flags, doc};
}

// The flags passed beside the result tell CPython the real signature: a Fast function registered
// without METH_FASTCALL | METH_KEYWORDS would be called with the wrong arguments.
PyCFunction as_cfunction(Fast fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyTypeObject *as_type(py::handle type) {
    if (!PyType_Check(type.ptr()))
        throw py::type_error("a type is required");
    return reinterpret_cast<PyTypeObject *>(type.ptr());
}

void set_type_attr(py::handle type, const char *name, py::object value) {
    // Setting through the type's own attribute protocol, not by writing into its dict, lets
    // CPython invalidate the type's version tag and method cache. The type takes its own reference
    // to `value`.
    if (PyObject_SetAttrString(type.ptr(), name, value.ptr()) < 0)
        throw py::error_already_set();
}

} // namespace

py::object cfunction(const char *name, Unary fn, int flags, const char *doc) {
    return steal(PyCFunction_NewEx(method_def(name, fn, flags, doc), nullptr, nullptr));
}

py::object cfunction(const char *name, Fast fn, const char *doc) {
    return steal(PyCFunction_NewEx(
        method_def(name, as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS, doc), nullptr, nullptr));
}

// The instance arrives as an ordinary argument: with METH_O it is the only one, so this form suits
// methods without further parameters, while the Fast form finds it in args[0].
py::object cmethod(const char *name, Unary fn, int flags, const char *doc) {
    return method(cfunction(name, fn, flags, doc));
}

py::object cmethod(const char *name, Fast fn, const char *doc) {
    return method(cfunction(name, fn, doc));
}

// The function has no bound self, so `getter` receives nullptr as its first parameter and the
// instance as its second. A getter written for add_property expects them the other way round.
py::object cproperty(const char *name, Unary getter, const char *doc) {
    return property(cfunction(name, getter, METH_O), py::none(), py::none(),
                    doc ? py::str(doc) : py::object(py::none()));
}

void add_method(py::handle type, const char *name, Unary fn, int flags, const char *doc) {
    set_type_attr(type, name,
                  steal(PyDescr_NewMethod(as_type(type), method_def(name, fn, flags, doc))));
}

void add_method(py::handle type, const char *name, Fast fn, const char *doc) {
    set_type_attr(
        type, name,
        steal(PyDescr_NewMethod(as_type(type), method_def(name, as_cfunction(fn),
                                                          METH_FASTCALL | METH_KEYWORDS, doc))));
}

void add_classmethod(py::handle type, const char *name, Fast fn, const char *doc) {
    set_type_attr(type, name,
                  steal(PyDescr_NewClassMethod(
                      as_type(type),
                      method_def(name, as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS, doc))));
}

void add_property(py::handle type, const char *name, Unary getter, const char *doc) {
    // As a METH_NOARGS descriptor the getter receives the instance as `self` and nullptr as `arg`.
    py::object fget =
        steal(PyDescr_NewMethod(as_type(type), method_def(name, getter, METH_NOARGS, doc)));
    set_type_attr(
        type, name,
        property(fget, py::none(), py::none(), doc ? py::str(doc) : py::object(py::none())));
}

void add_getset(py::handle type, const char *name, Getter get, Setter set, void *closure,
                const char *doc) {
    // The descriptor refers to this definition for as long as it exists, so it is never freed.
    // `closure` is handed back unchanged to `get` and `set` and must live as long; a null `set`
    // makes the attribute read-only.
    auto *def = new PyGetSetDef{name, get, set, doc, closure};
    set_type_attr(type, name, steal(PyDescr_NewGetSet(as_type(type), def)));
}

// ---------------------------------------------------------------------------

PyObject *get_instance_of(PyObject *cls) {
    // Every reach of the run's environment makes this call: while `cls` keeps
    // its version tag, its classmethod's function is called without the bound
    // method (a test replacing get_instance changes the tag).
    static ClassMethodCall get_instance; // held for the process
    return get_instance.call(cls, KX_ID("get_instance"));
}

PyObject *current_environment() {
    // The host module is kept once imported (a sys.modules lookup costs more
    // than the call); the class is looked up in its dict at every call, so a
    // test or the host may replace it.
    static PyObject *mod = nullptr;
    // A failed import leaves `mod` null, so the next call tries again.
    if (!mod && !(mod = PyImport_ImportModule("kestrix.environment")))
        return nullptr;
    PyObject *cls = PyDict_GetItemWithError(PyModule_GetDict(mod), KX_ID("Environment"));
    // The dict lends its reference; holding the class keeps it alive if get_instance runs Python
    // code that rebinds the module's global.
    if (cls)
        return get_instance_of(Ref::hold(cls).get());
    // A null result means either an absent name or a failed lookup, and only the pending error
    // tells them apart. Just the absent name goes on to the attribute lookup.
    if (PyErr_Occurred())
        return nullptr;
    Ref env_cls(PyObject_GetAttr(mod, KX_ID("Environment"))); // the module's own __getattr__
    return env_cls ? get_instance_of(env_cls.get()) : nullptr;
}

py::object environment() { return steal(current_environment()); }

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
    // Every slot is set before keywords are read, because a non-null slot is what marks an
    // argument as already given. The references are borrowed from the caller's vector.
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
            // For names a and b, a call f(1, a=2) has filled out[0] from the positional argument,
            // so the keyword `a` is refused here.
            if (out[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                             names[slot]);
                return false;
            }
            // Vectorcall puts keyword values after the positional ones, in the order of `kwnames`:
            // with nargs 1 and kwnames ('b',), the value of b is args[1].
            out[slot] = args[nargs + k];
        }
    }
    std::string missing;
    int n_missing = 0;
    // All gaps are collected before raising: with three required names a, b, c and one positional
    // argument, the text reads "missing 2 required arguments: 'b', 'c'".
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

// Only the pointers in `names` are copied, so the texts must outlive the Signature. `n_` can read
// `names_` because it is declared after it; `interned_` keeps the same order, so one index serves
// both.
Signature::Signature(const char *fname, std::initializer_list<const char *> names, int required)
    : fname_(fname), names_(names), required_(required),
      n_(static_cast<Py_ssize_t>(names_.size())) {
    for (const char *name : names_)
        interned_.push_back(PyUnicode_InternFromString(name));
}

// Keywords written in Python source are normally interned, so the identity pass over all names
// usually answers. The text pass catches equal strings that are other objects, such as keys built
// at run time and passed with **.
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

// Reached from match() when there are keywords or when the positional count is below `required_`
// or above `n_`.
bool Signature::match_general(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                              PyObject **out) const {
    return bind_vector(fname_, args, nargs, kwnames, names_.data(), static_cast<int>(names_.size()),
                       required_, out, [this](PyObject *key) { return slot_of(key); });
}

void Signature::bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                     PyObject **out) const {
    if (!match(args, nargs, kwnames, out))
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
    // A subclass overriding only `items` gives false for "items" but true for "get". Both results
    // are borrowed and compared at once, before other code can run.
    return cpython::type_lookup(Py_TYPE(obj), name) == cpython::type_lookup(&PyDict_Type, name);
}

// Floats and their subclasses are judged by value, without calling an overridden __eq__. Others
// use PyObject_RichCompare, which, unlike PyObject_RichCompareBool, does not take identity for
// equality. An error in the comparison is thrown as a C++ exception, so raw C-API callers need
// guard().
bool self_equal(PyObject *a) {
    if (PyFloat_Check(a))
        return !std::isnan(PyFloat_AS_DOUBLE(a));
    return truth(steal(PyObject_RichCompare(a, a, Py_EQ)).ptr());
}

bool unpack_pair(PyObject *entry, Ref &first, Ref &second) {
    // A subclass may iterate otherwise than its storage reads, so only the
    // exact types are read in place.
    if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
        first = Ref::hold(PyTuple_GET_ITEM(entry, 0));
        second = Ref::hold(PyTuple_GET_ITEM(entry, 1));
        return true;
    }
    if (PyList_CheckExact(entry) && PyList_GET_SIZE(entry) == 2) {
        first = Ref::hold(PyList_GET_ITEM(entry, 0));
        second = Ref::hold(PyList_GET_ITEM(entry, 1));
        return true;
    }
    Ref it(PyObject_GetIter(entry));
    if (!it) {
        // Only a type with no way to iterate gets the unpacking message; a TypeError raised inside
        // an existing __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(entry)->tp_iter &&
            !PySequence_Check(entry))
            fail(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(entry)->tp_name);
        return false;
    }
    Ref a(PyIter_Next(it.get()));
    Ref b(a ? PyIter_Next(it.get()) : nullptr);
    if (!b) {
        // PyIter_Next returns null both at the end and on failure, so an error raised by the
        // iterator is kept instead of being replaced by the count message.
        if (!PyErr_Occurred())
            fail(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", a ? 1 : 0);
        return false;
    }
    if (Ref extra{PyIter_Next(it.get())}) {
        fail(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    if (PyErr_Occurred())
        return false;
    // On this path the outputs change only after every check has passed, so a failed unpacking
    // leaves them as they were.
    first = std::move(a);
    second = std::move(b);
    return true;
}

std::pair<py::object, py::object> unpack_pair(py::handle entry) {
    Ref first, second;
    if (!unpack_pair(entry.ptr(), first, second))
        throw py::error_already_set();
    return {steal(std::move(first)), steal(std::move(second))};
}

// ---------------------------------------------------------------------------

namespace {

// The two references encode the state: `arg` alone means not started, `inner` alone means walking,
// and neither means that the producer is running or failed, or that the references were cleared.
struct LazyIter {
    PyObject_HEAD
    Produce produce;
    PyObject *arg;   // until the first next()
    PyObject *inner; // after it
};

LazyIter &lazy(PyObject *self) { return *reinterpret_cast<LazyIter *>(self); }

// Py_VISIT uses the parameters named `visit` and `arg`, so they must keep these names; this `arg`
// is the collector's, not the field.
int lazy_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(lazy(self).arg);
    Py_VISIT(lazy(self).inner);
    return 0;
}

int lazy_clear(PyObject *self) {
    clear_ref(lazy(self).arg);
    clear_ref(lazy(self).inner);
    return 0;
}

void lazy_dealloc(PyObject *self) {
    // Untracking comes first because dropping the references may run code that starts a
    // collection, which must not traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    lazy_clear(self);
    PyObject_GC_Del(self);
}

PyObject *lazy_next(PyObject *self) {
    LazyIter &it = lazy(self);
    if (!it.inner) {
        if (!it.arg)
            return nullptr; // exhausted, or the producer failed before
        // `arg` leaves the object before the producer runs, so a nested next() ends at once
        // instead of producing twice. After a failure the error is raised once, and later calls
        // simply stop.
        Ref arg(std::exchange(it.arg, nullptr));
        Ref iterable(it.produce(arg.get()));
        if (!iterable)
            return nullptr;
        it.inner = PyObject_GetIter(iterable.get());
        if (!it.inner)
            return nullptr;
    }
    // PyObject_GetIter accepts only objects with a tp_iternext, so the slot can be called
    // directly. Null without an error ends the iteration, and an error passes through.
    return Py_TYPE(it.inner)->tp_iternext(it.inner);
}

PyTypeObject *lazy_type() {
    static PyTypeObject type; // one per extension module
    return static_type(type, [](PyTypeObject &t) {
        t.tp_name = "kestrix.lazy_iterator";
        t.tp_basicsize = sizeof(LazyIter);
        t.tp_dealloc = lazy_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = lazy_traverse;
        t.tp_clear = lazy_clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = lazy_next;
    });
}

} // namespace

py::object lazy_iter(Produce produce, py::handle arg) {
    py::object made = steal(reinterpret_cast<PyObject *>(PyObject_GC_New(LazyIter, lazy_type())));
    LazyIter &it = lazy(made.ptr());
    // PyObject_GC_New leaves these fields uninitialised, so all three are set before tracking;
    // otherwise a collection could visit garbage pointers.
    it.produce = produce;
    it.arg = arg.inc_ref().ptr();
    it.inner = nullptr;
    PyObject_GC_Track(made.ptr());
    return made;
}

} // namespace kx
