// Helpers for classes built by calling their metaclass from C++.
#include "common/pyclass.h"

#include "common/capi.h"

#include <structmember.h>

#include <stdexcept>
#include <vector>

namespace kx {

// The Python error is set before the throw because the constructor of py::error_already_set
// fetches the pending error. raise and raise_value depend on the same order.
void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Hands the object itself to Python instead of formatted text. PyErr_SetObject takes an instance
// of `type` as the exception, while a tuple is unpacked into the constructor's arguments, so a
// tuple meant as one argument has to be wrapped in another tuple.
void raise_value(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

py::module_ module(const char *name) {
    // Looks in sys.modules first, so a module that is already loaded costs no import call. The
    // lookup returns a new reference, hence the steal.
    if (PyObject *mod = PyImport_GetModule(py::str(name).ptr()))
        return py::reinterpret_steal<py::module_>(mod);
    // A null result means either "not loaded" or "the lookup failed". Only the first may go on to
    // the import, which must not start with an error pending.
    if (PyErr_Occurred())
        throw py::error_already_set();
    return py::module_::import(name);
}

py::object host(const char *module_name, const char *name) {
    return module(module_name).attr(name);
}

// pybind11 marks a function named __init__ or __setstate__ as a constructor, and its dispatcher
// then insists that the first argument is an instance of a pybind11 class. Clearing the mark lets
// such a function serve a class made by calling a metaclass. The record is changed in place, so
// the function returned is the one passed in.
py::cpp_function plain(py::cpp_function f) {
    PyObject *self = PyCFunction_GET_SELF(f.ptr());
    if (self && PyCapsule_CheckExact(self)) {
        // The capsule is opened under its own name, because PyCapsule_GetPointer fails on a name
        // that differs from the stored one.
        auto *rec = static_cast<py::detail::function_record *>(
            PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
        if (!rec)
            throw py::error_already_set();
        // Overloads form a linked chain of records, and the mark is taken off every one of them.
        for (; rec; rec = rec->next)
            rec->is_constructor = false;
    }
    return f;
}

py::object classmethod(const py::cpp_function &f) { return steal(PyClassMethod_New(f.ptr())); }

py::object staticmethod(const py::cpp_function &f) { return steal(PyStaticMethod_New(f.ptr())); }

py::object property(py::object fget, py::object fset, py::object fdel, py::object doc) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(
        fget, fset, fdel, doc);
}

// ---------------------------------------------------------------------------
// The function type (see pyclass.h).

namespace {

// Bodies declare few parameters; the bound arguments live on the C stack.
constexpr size_t kMaxParams = 16;

// `names` and `defaults` run in parallel: index i in both is parameter i, and also its place in
// the array a body receives. Parameters with a default come last, so for (a, b, c=1) the defaults
// are {nullptr, nullptr, 1} and n_defaults is 1.
struct Params {
    std::vector<PyObject *> names;    // interned, owned
    std::vector<PyObject *> defaults; // owned; nullptr for a required parameter
    bool ignore_rest = false;
    Py_ssize_t n_defaults = 0;
};

// One layout serves three kinds of function, told apart by `vectorcall`: body_call uses `params`
// and `body`, forward_call uses `target`, and a call given to wrapper_function finds its data
// through `target` and `globals`. The fields a kind does not use stay null, so code that reads
// them has to allow for that.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *target;  // the forwarded or wrapped callable, or nullptr
    PyObject *globals; // the owning module's namespace, or nullptr
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
    PyObject *annotations;
    PyObject *weakrefs;
    Params *params; // a body's parameters, else nullptr
    Body body;
    int abstract;
    int unplaced; // a method not yet named after the class it is put on
};

FunctionObject *as_fn(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

// Reports the references that can close a cycle, for example a module namespace that holds a
// function whose `globals` is that same namespace. Parameter names are left out because plain
// texts refer to nothing. A new object field has to be added both here and in fn_clear.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *fn = as_fn(self);
    Py_VISIT(fn->target);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->annotations);
    if (fn->params)
        for (PyObject *d : fn->params->defaults)
            Py_VISIT(d);
    return 0;
}

// Breaks cycles for the collector and also does the releasing for fn_dealloc. The Params block
// itself and its names stay until fn_dealloc.
int fn_clear(PyObject *self) {
    FunctionObject *fn = as_fn(self);
    for (PyObject **slot : {&fn->target, &fn->globals, &fn->name, &fn->qualname, &fn->module,
                            &fn->doc, &fn->dict, &fn->annotations})
        clear_ref(*slot);
    if (fn->params)
        for (PyObject *&d : fn->params->defaults)
            clear_ref(d);
    return 0;
}

void fn_dealloc(PyObject *self) {
    FunctionObject *fn = as_fn(self);
    // Untracking comes first, so that a collection started by one of the releases below does not
    // traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still filled, since their callbacks can run
    // Python code.
    if (fn->weakrefs)
        PyObject_ClearWeakRefs(self);
    fn_clear(self);
    if (Params *params = std::exchange(fn->params, nullptr)) {
        for (PyObject *&n : params->names)
            clear_ref(n);
        delete params;
    }
    PyObject_GC_Del(self);
}

// Read through the class, where obj is null, this gives the function itself; read through an
// instance, it gives a bound method. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip the
// bound method and pass the instance as first argument, so both routes must keep meaning the same
// call.
PyObject *fn_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    FunctionObject *fn = as_fn(self);
    return PyUnicode_FromFormat(fn->abstract ? "<abstract method %S at %p>" : "<function %S at %p>",
                                fn->qualname ? fn->qualname : Py_None, self);
}

// --- binding, with the messages of a Python function -----------------------

std::nullptr_t too_many_positional(FunctionObject *fn, Py_ssize_t given) {
    const Params &p = *fn->params;
    // With three parameters, one of them with a default, and four arguments, the text reads "takes
    // from 2 to 3 positional arguments but 4 were given". With a single required parameter and two
    // arguments it reads "takes 1 positional argument but 2 were given".
    Py_ssize_t n = static_cast<Py_ssize_t>(p.names.size());
    Ref sig(p.n_defaults ? PyUnicode_FromFormat("from %zd to %zd", n - p.n_defaults, n)
                         : PyUnicode_FromFormat("%zd", n));
    if (!sig)
        return nullptr;
    bool plural = p.n_defaults ? true : n != 1;
    return fail(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                fn->qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

std::nullptr_t missing_arguments(FunctionObject *fn, const std::vector<PyObject *> &missing) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    Ref text(PyUnicode_FromString(""));
    size_t n = missing.size();
    // Each round formats a new text from the previous one. A failed format leaves `text` empty,
    // which ends the loop and keeps Python's own error pending.
    for (size_t i = 0; text && i < n; ++i) {
        const char *sep = i == 0 ? "" : (n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
        text = Ref(PyUnicode_FromFormat("%U%s%R", text.get(), sep, missing[i]));
    }
    if (!text)
        return nullptr;
    return fail(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                fn->qualname, n, n == 1 ? "" : "s", text.get());
}

// Parameter names are interned and keywords written at a call site normally are too, so the first
// pass only compares pointers. The second pass compares characters, for keywords whose text was
// built at run time. Returns -1 when nothing matches.
int slot_of(const Params &p, PyObject *key) {
    int n = static_cast<int>(p.names.size());
    for (int i = 0; i < n; ++i)
        if (key == p.names[i])
            return i;
    for (int i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(key, p.names[i]);
        if (eq == 0)
            return i;
        // PyUnicode_Compare returns -1 both for "sorts before" and for an error, so only
        // PyErr_Occurred tells them apart.
        if (eq == -1 && PyErr_Occurred())
            PyErr_Clear(); // a keyword that is not a text matches nothing
    }
    return -1;
}

// out[i] := the argument of parameter i (borrowed), its default when omitted;
// false with Python's TypeError set. The checks run in CPython's order:
// keywords, then the positional count, then what is missing.
bool bind_params(FunctionObject *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 PyObject **out) {
    const Params &p = *fn->params;
    Py_ssize_t n = static_cast<Py_ssize_t>(p.names.size());
    // Fills exactly n entries, with null for a parameter that has no positional argument.
    // Positional arguments past n are not copied; the count check further down rejects them, or
    // they are dropped under ignore_rest.
    for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int slot = slot_of(p, key);
            if (slot < 0) {
                if (p.ignore_rest)
                    continue;
                fail(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname,
                     key);
                return false;
            }
            // The entry is already filled when a positional argument or an earlier keyword took
            // it, as in f(1, a=2) where `a` is the first parameter.
            if (out[slot]) {
                fail(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname,
                     key);
                return false;
            }
            // Vectorcall puts keyword values right after the positional ones. For f(1, b=5) on
            // parameters (a, b), nargs is 1 and k is 0, so out[1] becomes args[1], which is 5.
            out[slot] = args[nargs + k];
        }
    }
    if (nargs > n && !p.ignore_rest) {
        too_many_positional(fn, nargs);
        return false;
    }
    // All omitted required parameters are collected before failing, so that one message can name
    // them together.
    std::vector<PyObject *> missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i])
            continue;
        if (p.defaults[static_cast<size_t>(i)])
            out[i] = p.defaults[static_cast<size_t>(i)];
        else
            missing.push_back(p.names[static_cast<size_t>(i)]);
    }
    if (!missing.empty()) {
        missing_arguments(fn, missing);
        return false;
    }
    return true;
}

// The bound pointers are borrowed, from the caller's arguments or from the function's defaults, so
// a body that keeps one must take its own reference. Entries past the declared parameters are
// never set and must not be read.
PyObject *body_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *fn = as_fn(self);
    PyObject *bound[kMaxParams];
    // PyVectorcall_NARGS strips the flag bit that a caller may set in nargsf; the raw value is not
    // a count.
    if (!bind_params(fn, args, PyVectorcall_NARGS(nargsf), kwnames, bound))
        return nullptr;
    return fn->body(self, bound);
}

// nargsf is passed on with its flag bit, as the argument array is the very one the caller
// supplied.
PyObject *forward_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(as_fn(self)->target, args, nargsf, kwnames);
}

// --- attributes -------------------------------------------------------------

PyObject *fn_isabstract(PyObject *self, void *) { return PyBool_FromLong(as_fn(self)->abstract); }

// __name__ and __qualname__: texts, as on a Python function.
PyObject *fn_get_text(PyObject *self, void *closure) {
    // The closure is only a switch: null selects __name__, anything else __qualname__. The text it
    // points to is not read.
    PyObject *v = closure ? as_fn(self)->qualname : as_fn(self)->name;
    return Py_NewRef(v ? v : Py_None);
}

int fn_set_text(PyObject *self, PyObject *value, void *closure) {
    const char *which = closure ? "__qualname__" : "__name__";
    if (!value || !PyUnicode_Check(value))
        return fail_int(PyExc_TypeError, "%s must be set to a string object", which);
    PyObject *&slot = closure ? as_fn(self)->qualname : as_fn(self)->name;
    set_ref(slot, value);
    return 0;
}

PyObject *fn_get_annotations(PyObject *self, void *) {
    FunctionObject *fn = as_fn(self);
    // The dict is made at the first read and then kept, so that changes made through the returned
    // object last. If making it fails, null goes out with the error set.
    if (!fn->annotations)
        fn->annotations = PyDict_New();
    return Py_XNewRef(fn->annotations);
}

int fn_set_annotations(PyObject *self, PyObject *value, void *) {
    // None and deletion (a null value) both drop the dict, and the next read starts again from an
    // empty one.
    if (value == Py_None)
        value = nullptr;
    if (value && !PyDict_Check(value))
        return fail_int(PyExc_TypeError, "__annotations__ must be set to a dict object");
    set_ref(as_fn(self)->annotations, value);
    return 0;
}

// A forwarding function takes the arguments of what it forwards to: inspect
// reads them here where it does not follow __wrapped__ (getfullargspec,
// getcallargs). None for every other function, as on a builtin without one.
PyObject *fn_text_signature(PyObject *self, void *) {
    FunctionObject *fn = as_fn(self);
    // Only functions from make_forwarding pass this test; one built by wrapper_function has a
    // target too, but a call of its own.
    if (fn->vectorcall != forward_call || !fn->target)
        Py_RETURN_NONE;
    PyObject *text = PyObject_GetAttr(fn->target, KX_ID("__text_signature__"));
    // Only a missing attribute turns into None. Any other error raised by the read is passed on.
    if (text || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return text;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// Saved by reference, as a Python function is: pickle finds it again by its
// module and qualified name, and copy and deepcopy keep it (a method read
// through its class sits in copied state as a builtin once did).
PyObject *fn_reduce(PyObject *self, PyObject *) {
    PyObject *qualname = as_fn(self)->qualname;
    if (qualname && PyUnicode_Check(qualname))
        return Py_NewRef(qualname);
    return fail(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyGetSetDef fn_getset[] = {
    {"__isabstractmethod__", fn_isabstract, nullptr, nullptr, nullptr},
    {"__text_signature__", fn_text_signature, nullptr, nullptr, nullptr},
    {"__name__", fn_get_text, fn_set_text, nullptr, nullptr},
    {"__qualname__", fn_get_text, fn_set_text, nullptr, const_cast<char *>("q")},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// T_OBJECT members read as None while the field is null, so a function without a module or doc can
// still be inspected.
PyMemberDef fn_members[] = {{"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
                            {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
                            {nullptr, 0, 0, 0, nullptr}};

// One type per extension module (this file is linked into each); made ready
// on first use and never freed, like any static type.
PyTypeObject *function_type() {
    static PyTypeObject type;
    return static_type(type, [](PyTypeObject &t) {
        t.tp_name = "kestrix.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fn_dealloc;
        t.tp_repr = fn_repr;
        // Callers that use tp_call arrive with a tuple and a dict; PyVectorcall_Call converts them
        // and enters the pointer found at tp_vectorcall_offset. Both ways of calling thus reach
        // the same code.
        t.tp_call = PyVectorcall_Call;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_methods = fn_methods;
        t.tp_getset = fn_getset;
        t.tp_members = fn_members;
        t.tp_descr_get = fn_get;
        // The generic attribute functions and the __dict__ getter find the instance dict through
        // this offset. It holds what has no field of its own, such as __wrapped__ and
        // __signature__.
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    });
}

// PyObject_GC_New leaves the fields after the object header uninitialised, so each one is set here
// before PyObject_GC_Track lets the collector see the object. A field added to FunctionObject
// needs its initial value here. `globals` may be an empty handle.
FunctionObject *new_function(vectorcallfunc call, py::handle globals) {
    auto *fn = PyObject_GC_New(FunctionObject, function_type());
    if (!fn)
        throw py::error_already_set();
    fn->vectorcall = call;
    fn->target = nullptr;
    fn->globals = Py_XNewRef(globals.ptr());
    fn->name = fn->qualname = fn->module = fn->doc = nullptr;
    fn->dict = fn->annotations = fn->weakrefs = nullptr;
    fn->params = nullptr;
    fn->body = nullptr;
    fn->abstract = fn->unplaced = 0;
    PyObject_GC_Track(fn);
    return fn;
}

// Takes over the single reference that new_function returns. Callers wrap the function at once, so
// an exception thrown while they fill it in releases it.
py::object own(FunctionObject *fn) {
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
}

// The inspect.Signature of a body's parameters.
py::object signature_of(const Params &p) {
    py::object inspect = module("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    for (size_t i = 0; i < p.names.size(); ++i) {
        py::handle name(p.names[i]);
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        if (p.defaults[i])
            params.append(parameter(name, kind, py::arg("default") = py::handle(p.defaults[i])));
        else
            params.append(parameter(name, kind));
    }
    // These two stand for arguments that bind_params accepts and drops; the body never sees them.
    if (p.ignore_rest) {
        params.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
        params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    }
    return inspect.attr("Signature")(params);
}

// A function forwarding every call to `f`, with f's metadata.
py::object make_forwarding(py::handle f, bool abstract) {
    py::object self = own(new_function(forward_call, py::handle()));
    FunctionObject *fn = as_fn(self.ptr());
    fn->target = Py_NewRef(f.ptr());
    fn->abstract = abstract ? 1 : 0;
    fn->name = py::object(f.attr("__name__")).release().ptr();
    fn->qualname = Py_NewRef(fn->name);
    fn->doc = py::object(f.attr("__doc__")).release().ptr();
    fn->module = py::getattr(f, "__module__", py::none()).release().ptr();
    self.attr("__wrapped__") = f;
    return self;
}

// A method takes the class's names: `Class.name` and the class's module.
void place(FunctionObject *fn, PyObject *cls_qualname, PyObject *cls_module) {
    // The name is built from the class's qualified name: a method `run` on a class `Outer.Inner`
    // becomes `Outer.Inner.run`. Pickle by reference relies on this path together with the module.
    fn->unplaced = 0;
    set_ref(fn->qualname, steal(PyUnicode_FromFormat("%U.%U", cls_qualname, fn->name)).ptr());
    set_ref(fn->module, cls_module);
}

} // namespace

// The mark makes place_methods name the function after the first class it is found on.
py::object method(py::handle f) {
    py::object self = make_forwarding(f, false);
    as_fn(self.ptr())->unplaced = 1;
    return self;
}

void place_methods(py::handle cls) {
    if (!PyType_Check(cls.ptr()))
        throw py::type_error("a class is required");
    py::object qualname = cls.attr("__qualname__"), module = cls.attr("__module__");
    if (!PyUnicode_Check(qualname.ptr()))
        throw py::type_error("a class's __qualname__ is a text");
    // a copy: replacing a member writes into the dict walked
    Ref members(PyDict_Copy(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict));
    if (!members)
        throw py::error_already_set();
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(members.get(), &pos, &name, &value)) {
        // pybind11 wraps a function declared with py::is_method in an instancemethod object. It is
        // replaced on the class by a forwarding function around the inner callable, which has
        // writable names and can be pickled by reference.
        if (PyInstanceMethod_Check(value)) {
            py::object replaced = method(PyInstanceMethod_GET_FUNCTION(value));
            place(as_fn(replaced.ptr()), qualname.ptr(), module.ptr());
            setattr(cls.ptr(), name, replaced);
        } else if (is_function(value) && as_fn(value)->unplaced) {
            // place resets the mark, so the same function put on a second class keeps the names of
            // the first.
            place(as_fn(value), qualname.ptr(), module.ptr());
        }
    }
}

// Looks only in the class's own dict, so an inherited member counts as absent and raises
// AttributeError. The result is borrowed and lasts only as long as the class keeps that member.
PyObject *class_own(py::handle cls, const char *name) {
    if (!PyType_Check(cls.ptr()))
        throw py::type_error("a class is required");
    PyObject *member = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict,
                                               py::str(name).ptr());
    if (!member) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "the class defines no %s", name);
        throw py::error_already_set();
    }
    return member;
}

// An exact type test is enough because the type does not allow subclasses. Each extension module
// has its own type, so a function made by another module gives false.
bool is_function(PyObject *obj) { return Py_TYPE(obj) == function_type(); }

py::object function(py::handle globals, const FunctionSpec &decl, Body body,
                    std::initializer_list<Param> params) {
    // body_call binds into a fixed array of kMaxParams entries, so the limit is enforced here once
    // and not at each call: 16 parameters pass, 17 throw.
    if (params.size() > kMaxParams)
        throw std::length_error("too many parameters for a function body");
    py::object self = own(new_function(body_call, globals));
    FunctionObject *fn = as_fn(self.ptr());
    fn->body = body;
    fn->params = new Params();
    Params &p = *fn->params;
    p.ignore_rest = decl.ignore_rest;
    for (const Param &param : params) {
        p.names.push_back(steal(PyUnicode_InternFromString(param.name)).release().ptr());
        // Keeps defaults at the end, which the "from x to y" count in too_many_positional relies
        // on: (a, b=1, c) throws at `c`.
        if (!param.default_value && p.n_defaults)
            throw std::invalid_argument("a parameter without default follows one with default");
        p.defaults.push_back(param.default_value ? Py_NewRef(param.default_value.ptr()) : nullptr);
        p.n_defaults += param.default_value ? 1 : 0;
    }
    fn->name = steal(PyUnicode_FromString(decl.name)).release().ptr();
    fn->qualname = Py_NewRef(fn->name);
    fn->doc = decl.doc ? steal(PyUnicode_FromString(decl.doc)).release().ptr() : Py_NewRef(Py_None);
    // The module name comes from the namespace's own __name__, as for a Python function; without a
    // namespace or that entry it is None.
    PyObject *mod = globals ? PyDict_GetItemWithError(globals.ptr(), KX_ID("__name__")) : nullptr;
    if (!mod && PyErr_Occurred())
        throw py::error_already_set();
    fn->module = Py_NewRef(mod ? mod : Py_None);
    // inspect.signature reads this attribute first, since the function has no code object from
    // which the parameters could be taken.
    self.attr("__signature__") = signature_of(p);
    return self;
}

// `call` receives the raw vectorcall arguments, with no binding done, and can get its data back
// through function_target and function_globals. No names are set, so __name__ and __qualname__
// read as None until assigned.
py::object wrapper_function(py::handle globals, Call call, py::handle target) {
    py::object self = own(new_function(call, globals));
    as_fn(self.ptr())->target = Py_NewRef(target.ptr());
    return self;
}

// The type is tested first because as_fn is an unchecked cast.
bool is_body(PyObject *obj, Body body) { return is_function(obj) && as_fn(obj)->body == body; }

// Returns a borrowed pointer, null for a function made from a body. The argument must already be
// known to be one of these functions, and the same goes for function_globals and function_global.
PyObject *function_target(PyObject *fn) { return as_fn(fn)->target; }

PyObject *function_globals(PyObject *fn) { return as_fn(fn)->globals; }

// Looks in the module's namespace at call time, so a global rebound from Python is seen by the
// next call. Builtins are not searched. The result is borrowed; on failure it is null with
// NameError or the lookup's own error set.
PyObject *function_global(PyObject *fn, PyObject *name) {
    PyObject *globals = as_fn(fn)->globals;
    PyObject *v = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (!v && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
}

py::object function_global_object(PyObject *fn, PyObject *name) {
    PyObject *v = function_global(fn, name);
    if (!v)
        throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

PyObject *function_environment(PyObject *fn) {
    PyObject *cls = function_global(fn, KX_ID("Environment"));
    // The class is only borrowed from the namespace, so it is held for the length of the call,
    // during which the global could be rebound.
    return cls ? get_instance_of(Ref::hold(cls).get()) : nullptr;
}

// Follows Python's raise statement: an instance is raised as it is, a class without arguments, and
// anything else becomes a TypeError. It returns nullptr so that a caller can return its result
// directly.
std::nullptr_t raise_object(PyObject *exc) {
    if (PyExceptionInstance_Check(exc))
        PyErr_SetObject(PyExceptionInstance_Class(exc), exc);
    else if (PyExceptionClass_Check(exc))
        PyErr_SetNone(exc);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
}

// Unlike method(), this leaves `unplaced` at 0, so place_methods does not rename the function and
// its __qualname__ stays the plain name. The same holds for abstract_method.
py::object bindable(const py::cpp_function &f) { return make_forwarding(f, false); }

py::object abstract_method(const py::cpp_function &f) { return make_forwarding(f, true); }

py::object abstract_property(const py::cpp_function &getter, const char *doc) {
    return module("abc").attr("abstractproperty")(getter, py::none(), py::none(),
                                                  doc ? py::str(doc) : py::object(py::none()));
}

// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::handle metaclass, const char *name, py::tuple bases,
                           const char *module_name, const char *qualname)
    : metaclass_(py::reinterpret_borrow<py::object>(metaclass)), name_(name),
      bases_(std::move(bases)) {
    // Repeats the steps of a class statement: the metaclass may supply its own namespace object,
    // and later entries must go into that object for the metaclass to see them.
    if (py::hasattr(metaclass_, "__prepare__"))
        ns_ = metaclass_.attr("__prepare__")(name_, bases_);
    else
        ns_ = py::dict();
    ns_[py::str("__module__")] = py::str(module_name);
    ns_[py::str("__qualname__")] = py::str(qualname ? qualname : name);
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_[py::str("__doc__")] = py::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder &ClassBuilder::def_abstract_property(const char *name, const char *doc) {
    return attr(name, abstract_property(not_implemented(name, nullptr, py::arg("self")), doc));
}

py::object ClassBuilder::finish() {
    // The class has to exist before its methods are placed, because they are named from its final
    // __qualname__ and __module__ and replaced on the class itself, not in the namespace.
    py::object cls = metaclass_(name_, bases_, ns_);
    place_methods(cls);
    return cls;
}

} // namespace kx
