// Host objects read on every call, looked up again only when they may have
// changed: a module attribute through its module dict's version tag. Raw C-API
// code: nullptr means a Python error is set.
#pragma once

#include "common/capi.h"
#include "common/cpython.h"

#include <cstdint>

namespace kx {

// A module attribute as reading it would give it now: while no global of the
// module is assigned, the value read last is still the one the module holds.
// For the names read at every call that a test or the host may replace. Kept
// for the process (a module state struct's member).
class ModuleAttr {
  public:
    void bind(PyObject *module, const char *name) {
        dict_ = PyModule_GetDict(module);
        name_ = PyUnicode_InternFromString(name);
        if (!dict_ || !name_)
            throw py::error_already_set();
        Py_INCREF(dict_);
    }
    // Borrowed; nullptr with AttributeError set when the module lacks it.
    PyObject *get() {
        const uint64_t version = cpython::dict_version(dict_);
        if (value_ && version == version_)
            return value_;
        PyObject *found = PyDict_GetItemWithError(dict_, name_);
        if (!found)
            return PyErr_Occurred()
                       ? nullptr
                       : fail(PyExc_AttributeError, "module has no attribute %R", name_);
        Ref old(value_); // released once the new value is in place
        value_ = Py_NewRef(found);
        version_ = version;
        return value_;
    }

  private:
    PyObject *dict_ = nullptr, *name_ = nullptr, *value_ = nullptr;
    uint64_t version_ = 0;
};

} // namespace kx
