// kestrix.utils.repr: the uniform text form of model objects, the class name
// followed by the mapping of the object's public properties. The walk over a
// class's property names is a small pybind11 class used only here.
#include "common/capi.h"
#include "common/pyclass.h"

namespace {

PyObject *property_type() { return reinterpret_cast<PyObject *>(&PyProperty_Type); }

bool is_property(py::handle value) {
    int rc = PyObject_IsInstance(value.ptr(), property_type());
    if (rc < 0)
        throw py::error_already_set();
    return rc == 1;
}

// Lazy iterator over the names of the properties a class defines itself:
// nothing is read from the class before the first step.
struct PropertyNames {
    py::object cls;
    py::list names;
    size_t pos = 0;
    bool started = false;

    bool advance(py::str &out) {
        if (!started) {
            started = true;
            names = py::list(cls.attr("__dict__"));
        }
        while (pos < names.size()) {
            py::object name = names[pos++];
            if (is_property(py::getattr(cls, name))) {
                out = py::reinterpret_borrow<py::str>(name);
                return true;
            }
        }
        return false;
    }

    py::str next() {
        py::str name;
        if (!advance(name))
            throw py::stop_iteration();
        return name;
    }
};

// The abandoned names that a class (or a base it inherits them from) lists;
// only a missing attribute counts as an empty list.
py::object abandoned(py::handle cls) {
    PyObject *value = PyObject_GetAttrString(cls.ptr(), "__abandon_properties__");
    if (value)
        return kx::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    return py::list();
}

py::dict properties(py::object inst) {
    py::dict result;
    py::str positions("positions");
    py::object mro = py::type::of(inst).attr("mro")();
    for (auto klass : mro) {
        if (klass.ptr() == reinterpret_cast<PyObject *>(&PyBaseObject_Type))
            continue; // object defines no property
        py::object cls = py::reinterpret_borrow<py::object>(klass);
        py::object skip = abandoned(cls);
        PropertyNames names{cls, py::list()};
        py::str name;
        while (names.advance(name)) {
            if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
                continue;
            int listed = PySequence_Contains(skip.ptr(), name.ptr());
            if (listed < 0)
                throw py::error_already_set();
            if (listed)
                continue;
            py::object value = py::getattr(inst, name);
            if (name.equal(positions))
                value = py::list(value.attr("keys")());
            PyObject *simple = PyObject_GetAttrString(value.ptr(), "__simple_object__");
            if (simple) {
                value = kx::steal(simple)();
            } else {
                PyErr_Clear(); // any failure of the lookup counts as absence
            }
            result[name] = value;
        }
    }
    return result;
}

py::str wrap(py::handle inst, py::handle mapping) {
    return py::str("{}({})").format(py::type::of(inst).attr("__name__"), py::str(mapping));
}

py::dict slots(py::object inst) {
    py::dict result;
    for (auto name : inst.attr("__slots__"))
        result[name] = py::getattr(inst, name);
    return result;
}

py::dict public_dict(py::object inst) {
    py::dict result;
    py::dict attrs = inst.attr("__dict__");
    for (auto item : attrs) {
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        result[item.first] = item.second;
    }
    return result;
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Text forms of model objects.";
    m.attr("six") = kx::module("six");

    py::class_<PropertyNames>(m, "_PropertyNames")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PropertyNames::next);
    kx::place_methods(m.attr("_PropertyNames"));

    // The text forms are bound as __repr__ in class bodies, so they bind to the
    // instance like Python functions do.
    auto fn = [&m](const char *name, py::cpp_function f) { m.attr(name) = kx::bindable(f); };
    fn("property_repr",
       py::cpp_function([](py::object inst) { return wrap(inst, properties(inst)); },
                        py::name("property_repr"), py::arg("inst"),
                        "Class name followed by the mapping of the public properties."));
    fn("properties", py::cpp_function(&properties, py::name("properties"), py::arg("inst"),
                                      "Mapping of the public properties of inst, most derived "
                                      "class first."));
    m.def(
        "iter_properties_of_class",
        [](py::object cls) {
            return PropertyNames{std::move(cls), py::list()};
        },
        py::arg("cls"), "The names of the properties that cls itself defines (lazily).");
    fn("slots_repr", py::cpp_function([](py::object inst) { return wrap(inst, slots(inst)); },
                                      py::name("slots_repr"), py::arg("inst")));
    fn("slots", py::cpp_function(&slots, py::name("slots"), py::arg("inst")));
    fn("dict_repr", py::cpp_function([](py::object inst) { return wrap(inst, public_dict(inst)); },
                                     py::name("dict_repr"), py::arg("inst")));
}
