// Building Python-shaped classes from C++: classes made by calling their
// metaclass (Enum's, ABCMeta, type) with C++ function bodies, the method,
// class-method and property wrappers they need, and an abstract-method object
// that ABCMeta recognises (abc.abstractmethod cannot tag a builtin function).
#pragma once

#include "common/capi.h"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

// Every extension module starts with KX_MODULE(m); CMake passes the leaf name,
// so a module may carry a C++ keyword as its name (kestrix.const).
#define KX_MODULE(variable) PYBIND11_MODULE(KX_MODULE_NAME, variable)

// KX_MODULE for a module whose body stands in for a Python module body: an
// error raised while it runs fails the import as that error (pybind11 would
// raise ImportError("initialization failed") from it).
#define KX_MODULE_BODY(variable) KX_MODULE_BODY_IMPL_(KX_MODULE_NAME, variable)
#define KX_MODULE_BODY_IMPL_(name, variable)                                                       \
    static ::pybind11::module_::module_def kx_module_def_ PYBIND11_MAYBE_UNUSED;                   \
    static void kx_module_body_(::pybind11::module_ &);                                            \
    PYBIND11_PLUGIN_IMPL(name) {                                                                   \
        PYBIND11_CHECK_PYTHON_VERSION                                                              \
        PYBIND11_ENSURE_INTERNALS_READY                                                            \
        auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,    \
                                                              &kx_module_def_);                    \
        try {                                                                                      \
            kx_module_body_(m);                                                                    \
            return m.ptr();                                                                        \
        } catch (::pybind11::error_already_set & e) {                                              \
            e.restore();                                                                           \
        } catch (::pybind11::builtin_exception & e) {                                              \
            e.set_error();                                                                         \
        } catch (const std::exception &e) {                                                        \
            PyErr_SetString(PyExc_ImportError, e.what());                                          \
        }                                                                                          \
        return nullptr;                                                                            \
    }                                                                                              \
    void kx_module_body_(::pybind11::module_ &(variable))

namespace kx {

// Raises the exception class itself, with no message (`raise NotImplementedError`).
[[noreturn]] void raise_not_implemented();
// Raises `type(message)`.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// Raises `type` with a prepared exception argument object (e.g. a KeyError key).
[[noreturn]] void raise_value(PyObject *type, py::handle value);

// The module `name`, from sys.modules when already imported (cheap enough for
// call-time lookups), else imported.
py::module_ module(const char *name);
// `module.name`, looked up afresh: host names are resolved at call time so a
// test (or the host) can replace them.
py::object host(const char *module_name, const char *name);

// pybind11 treats a function named __init__ or __setstate__ as a constructor
// of a pybind11 class; in a class made by a metaclass it is a plain method.
py::cpp_function plain(py::cpp_function f);

// A static type of this extension module (zero-filled storage), completed by
// `fill` and readied on first use; later calls only return it.
template <typename Fill> PyTypeObject *static_type(PyTypeObject &type, Fill &&fill) {
    if (!(type.tp_flags & Py_TPFLAGS_READY)) {
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
        fill(type);
        if (PyType_Ready(&type) < 0)
            throw py::error_already_set();
    }
    return &type;
}

// Wrappers that make a C++ function behave as a member of a Python class.
// A method is of the function type below, forwarding every call to `f`: it
// binds through __get__ and carries the method-descriptor flag, so read
// through an instance or through its class it behaves as a Python function
// does (a method read through its class binds again on another class). It
// has f's __name__, __doc__ and signature (through __wrapped__); the class it
// is put on gives it __qualname__ `Class.name` and __module__ (place_methods).
py::object method(py::handle f);
py::object classmethod(const py::cpp_function &f);  // PyClassMethod
py::object staticmethod(const py::cpp_function &f); // PyStaticMethod
py::object property(py::object fget, py::object fset = py::none(), py::object fdel = py::none(),
                    py::object doc = py::none());
// ---------------------------------------------------------------------------
// Python-shaped functions: one native function type for everything that
// Python code inspects as a function (functools.wraps, inspect.signature,
// inspect.getcallargs). An object carries __name__, __qualname__,
// __module__, __doc__, __annotations__ and a __dict__ (which holds
// __wrapped__ and __signature__, as on a Python function that was given
// them), binds to an instance like a Python function, is saved by reference
// (pickle, copy) as one is, takes part in garbage collection and is called
// through vectorcall. Its call is either a C++ body
// over parameters bound the way a Python function binds them, or a raw
// vectorcall body around a target callable (a forwarding function, a wrapper).

// One declared parameter: no default makes it required.
struct Param {
    const char *name;
    py::object default_value = py::object();
};
// The bound arguments of a body call, in declaration order, defaults filled
// in (borrowed). `fn` is the function object called.
using Body = PyObject *(*)(PyObject *fn, PyObject *const *args);
// The raw call of a wrapper: the caller's own vectorcall arguments.
using Call = PyObject *(*)(PyObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames);

struct FunctionSpec {
    const char *name;
    const char *doc = nullptr;
    // Accepts any further positional and keyword arguments (`*args, **kwargs`)
    // and does not pass them on.
    bool ignore_rest = false;
};

// A function over a C++ body: `globals` is the owning module's namespace
// (module attributes read at call time come from it; its "__name__" becomes
// __module__), __signature__ an inspect.Signature of exactly `params`.
py::object function(py::handle globals, const FunctionSpec &decl, Body body,
                    std::initializer_list<Param> params);
// A function whose call is `call`, holding `target` (owned, reachable through
// function_target); no metadata until the caller sets it (functools.wraps).
py::object wrapper_function(py::handle globals, Call call, py::handle target);

// True when `obj` is a function of this module's type running `body`: a
// caller may then run the body directly with arguments it has bound itself.
bool is_body(PyObject *obj, Body body);
// The target of a wrapper or forwarding function (borrowed, may be nullptr).
PyObject *function_target(PyObject *fn);
// The namespace a function was made in (borrowed, may be nullptr).
PyObject *function_globals(PyObject *fn);
// The value of `name` in the function's globals (borrowed); NameError as
// Python raises it when missing.
PyObject *function_global(PyObject *fn, PyObject *name);

// function_global for pybind11-style bodies: the value, or the NameError thrown.
py::object function_global_object(PyObject *fn, PyObject *name);
// Environment.get_instance() of the `Environment` the function's module binds
// (a new reference; nullptr with the error set).
PyObject *function_environment(PyObject *fn);

// A body written with py::object (throwing py::error_already_set), run as a Body.
template <py::object (*F)(PyObject *, PyObject *const *)>
PyObject *pybody(PyObject *fn, PyObject *const *args) {
    return guard([&] { return F(fn, args).release().ptr(); });
}

// `raise exc`: an exception instance or class (else TypeError); always nullptr.
std::nullptr_t raise_object(PyObject *exc);

// Carries the methods of class `cls` as the function type: every
// instance-method wrapper in its dict (what pybind11 makes of a py::class_'s
// .def) is replaced by a method over its function, and every method not yet
// on a class is named after this one. ClassBuilder::finish calls it; a
// py::class_ calls it after its last .def (pybind11 chains an overload onto
// the class attribute, which is no builtin function once replaced).
void place_methods(py::handle cls);
// The member `name` in the class's own dict (borrowed): what a fast path
// compares self's member with once the class is complete.
PyObject *class_own(py::handle cls, const char *name);
// True when `obj` is of this module's function type.
bool is_function(PyObject *obj);

// A module-level function that binds like a Python function when a class body
// takes it as a member (`__repr__ = property_repr`).
py::object bindable(const py::cpp_function &f);
// A callable with __isabstractmethod__ = True that binds to instances like a function.
py::object abstract_method(const py::cpp_function &f);
// abc.abstractproperty over a getter taking the instance.
py::object abstract_property(const py::cpp_function &getter, const char *doc = nullptr);

namespace detail {
template <size_t> using obj_t = py::object;
template <size_t... I, typename... Extra>
py::cpp_function not_implemented_impl(std::index_sequence<I...>, const char *name, const char *doc,
                                      const Extra &...extra) {
    return py::cpp_function([](obj_t<I>...) -> py::object { raise_not_implemented(); },
                            py::name(name), py::doc(doc ? doc : ""), extra...);
}
} // namespace detail

// A function whose body raises NotImplementedError; its parameters are the
// given py::arg entries (the first one being `self` for methods), so the
// arity and keyword names follow the declaration.
template <typename... Args>
py::cpp_function not_implemented(const char *name, const char *doc, const Args &...args) {
    return detail::not_implemented_impl(std::make_index_sequence<sizeof...(Args)>{}, name, doc,
                                        args...);
}

// Collects a class namespace and creates the class by calling its metaclass.
// The namespace comes from metaclass.__prepare__ where the metaclass has one
// (Enum's needs its own mapping); __module__ and __qualname__ are set so that
// pickle, jsonpickle and the text forms find the class where it lives.
class ClassBuilder {
  public:
    ClassBuilder(py::handle metaclass, const char *name, py::tuple bases, const char *module,
                 const char *qualname = nullptr);

    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, py::object value);

    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return attr(name,
                    method(plain(py::cpp_function(std::forward<F>(f), py::name(name), extra...))));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        return attr(name,
                    classmethod(py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_staticmethod(const char *name, F &&f, const Extra &...extra) {
        return attr(name,
                    staticmethod(py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
    }
    // Read-only property; the getter takes the instance.
    template <typename G>
    ClassBuilder &def_property(const char *name, G &&getter, const char *doc = nullptr) {
        return attr(name,
                    property(py::cpp_function(std::forward<G>(getter), py::name(name)), py::none(),
                             py::none(), doc ? py::str(doc) : py::object(py::none())));
    }
    template <typename G, typename S>
    ClassBuilder &def_property_rw(const char *name, G &&getter, S &&setter,
                                  const char *doc = nullptr) {
        return attr(name, property(py::cpp_function(std::forward<G>(getter), py::name(name)),
                                   py::cpp_function(std::forward<S>(setter), py::name(name)),
                                   py::none(), doc ? py::str(doc) : py::object(py::none())));
    }
    // Abstract method whose body raises NotImplementedError; `args` lists the
    // parameters including `self`.
    template <typename... Args>
    ClassBuilder &def_abstract(const char *name, const char *doc, const Args &...args) {
        return attr(name, abstract_method(not_implemented(name, doc, args...)));
    }
    // A plain method that a subclass is expected to supply.
    template <typename... Args>
    ClassBuilder &def_not_implemented(const char *name, const char *doc, const Args &...args) {
        return attr(name, method(not_implemented(name, doc, args...)));
    }
    ClassBuilder &def_abstract_property(const char *name, const char *doc = nullptr);

    // The class, its methods placed on it (place_methods).
    py::object finish();

  private:
    py::object metaclass_;
    py::str name_;
    py::tuple bases_;
    py::object ns_;
};

} // namespace kx
