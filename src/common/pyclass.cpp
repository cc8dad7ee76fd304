// Helpers for classes built by calling their metaclass from C++.
#include "common/pyclass.h"

#include "common/capi.h"

#include <structmember.h>

namespace kx {

void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_value(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

py::module_ module(const char *name) {
    if (PyObject *mod = PyImport_GetModule(py::str(name).ptr()))
        return py::reinterpret_steal<py::module_>(mod);
    if (PyErr_Occurred())
        throw py::error_already_set();
    return py::module_::import(name);
}

py::object host(const char *module_name, const char *name) {
    return module(module_name).attr(name);
}

py::cpp_function plain(py::cpp_function f) {
    PyObject *self = PyCFunction_GET_SELF(f.ptr());
    if (self && PyCapsule_CheckExact(self)) {
        auto *rec = static_cast<py::detail::function_record *>(
            PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
        if (!rec)
            throw py::error_already_set();
        for (; rec; rec = rec->next)
            rec->is_constructor = false;
    }
    return f;
}

py::object method(const py::cpp_function &f) { return steal(PyInstanceMethod_New(f.ptr())); }

py::object classmethod(const py::cpp_function &f) { return steal(PyClassMethod_New(f.ptr())); }

py::object staticmethod(const py::cpp_function &f) { return steal(PyStaticMethod_New(f.ptr())); }

py::object property(py::object fget, py::object fset, py::object fdel, py::object doc) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(
        fget, fset, fdel, doc);
}

// ---------------------------------------------------------------------------
// A function object that binds to an instance the way a Python function does
// (a builtin function does not), optionally marked abstract so ABCMeta counts
// it: `__repr__ = property_repr` in a class body, abstract interface members
// reached through super().

namespace {

struct FunctionObject {
    PyObject_HEAD
    PyObject *func;
    int abstract;
};

void fn_dealloc(PyObject *self) {
    clear_ref(reinterpret_cast<FunctionObject *>(self)->func);
    Py_TYPE(self)->tp_free(self);
}

PyObject *fn_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<FunctionObject *>(self)->func, args, kwargs);
}

PyObject *fn_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_isabstract(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<FunctionObject *>(self)->abstract);
}

PyObject *fn_forward(PyObject *self, void *closure) {
    return PyObject_GetAttrString(reinterpret_cast<FunctionObject *>(self)->func,
                                  static_cast<const char *>(closure));
}

PyObject *fn_repr(PyObject *self) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat(fn->abstract ? "<abstract method %R>" : "<function %R>", fn->func);
}

PyGetSetDef fn_getset[] = {
    {"__isabstractmethod__", fn_isabstract, nullptr, nullptr, nullptr},
    {"__name__", fn_forward, nullptr, nullptr, const_cast<char *>("__name__")},
    {"__qualname__", fn_forward, nullptr, nullptr, const_cast<char *>("__qualname__")},
    {"__doc__", fn_forward, nullptr, nullptr, const_cast<char *>("__doc__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef fn_members[] = {
    {"__wrapped__", T_OBJECT, offsetof(FunctionObject, func), READONLY, nullptr},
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
        t.tp_call = fn_call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_getset = fn_getset;
        t.tp_members = fn_members;
        t.tp_descr_get = fn_get;
    });
}

py::object make_function(const py::cpp_function &f, bool abstract) {
    py::object made =
        steal(reinterpret_cast<PyObject *>(PyObject_New(FunctionObject, function_type())));
    auto *obj = reinterpret_cast<FunctionObject *>(made.ptr());
    obj->func = Py_NewRef(f.ptr());
    obj->abstract = abstract ? 1 : 0;
    return made;
}

} // namespace

py::object bindable(const py::cpp_function &f) { return make_function(f, false); }

py::object abstract_method(const py::cpp_function &f) { return make_function(f, true); }

py::object abstract_property(const py::cpp_function &getter, const char *doc) {
    return module("abc").attr("abstractproperty")(getter, py::none(), py::none(),
                                                  doc ? py::str(doc) : py::object(py::none()));
}

// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::handle metaclass, const char *name, py::tuple bases,
                           const char *module_name, const char *qualname)
    : metaclass_(py::reinterpret_borrow<py::object>(metaclass)), name_(name),
      bases_(std::move(bases)) {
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

py::object ClassBuilder::finish() { return metaclass_(name_, bases_, ns_); }

} // namespace kx
