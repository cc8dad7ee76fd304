#include "common/handled.h"

namespace kx {

HandledScope::HandledScope(const py::error_already_set &error)
    : previous_(PyErr_GetHandledException()) {
    PyObject *value = error.value().ptr();
    // A fetched error keeps its traceback apart; an except block attaches it.
    if (value && error.trace())
        PyException_SetTraceback(value, error.trace().ptr());
    PyErr_SetHandledException(value);
}

HandledScope::~HandledScope() { PyErr_SetHandledException(previous_.get()); }

} // namespace kx
