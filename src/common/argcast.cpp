// Argument conversions (see argcast.h).
#include "common/argcast.h"

#include "common/ref.h"

#include <climits>

namespace kx {

namespace {

// error_already_set takes over the pending Python error, so PyErr_Format has to come first. The
// precision in %.200s limits how much of a long type name is printed.
[[noreturn]] void wrong_type(py::handle value, const char *what, const char *wanted) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", what, wanted,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// The pending codec error becomes the cause of a ValueError naming the argument.
[[noreturn]] void not_encodable(py::handle value, const char *what, const char *encoding) {
    // Fetching clears the error indicator, so the Python calls below do not run with an exception
    // pending. Normalizing makes the cause a real exception instance, which PyException_SetCause
    // needs.
    PyObject *type, *cause, *trace;
    PyErr_Fetch(&type, &cause, &trace);
    PyErr_NormalizeException(&type, &cause, &trace);
    Ref owned_type(type), owned_cause(cause), owned_trace(trace);
    // The fetched traceback is separate from the exception; it is attached here so that the
    // chained cause shows where it arose.
    if (owned_cause && owned_trace)
        PyException_SetTraceback(cause, trace);
    Ref message(PyUnicode_FromFormat("argument '%s': %R cannot be encoded as %s (%S)", what,
                                     value.ptr(), encoding, cause ? cause : Py_None));
    if (!message)
        throw py::error_already_set();
    Ref error(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    if (!error)
        throw py::error_already_set();
    if (owned_cause)
        PyException_SetCause(error.get(), owned_cause.release()); // steals
    PyErr_SetObject(PyExc_ValueError, error.get());
    throw py::error_already_set();
}

// The macros check nothing, so the argument must already be a bytes object. Using its size keeps
// embedded null bytes.
std::string bytes_of(PyObject *bytes) {
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

} // namespace

std::string text_arg(py::handle value, const char *what) {
    // Bytes are passed on as they are, with no check that they are UTF-8.
    if (PyBytes_Check(value.ptr()))
        return bytes_of(value.ptr());
    if (!PyUnicode_Check(value.ptr()))
        wrong_type(value, what, "str");
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8)
        not_encodable(value, what, "UTF-8");
    return std::string(utf8, static_cast<size_t>(size));
}

std::string path_arg(py::handle value, const char *what) {
    PyObject *name = value.ptr();
    // Declared outside the branch because name borrows from it until the end of the function.
    Ref fspath;
    if (!PyUnicode_Check(name) && !PyBytes_Check(name)) {
        fspath = Ref(PyOS_FSPath(name));
        if (!fspath) {
            // A TypeError is reworded to name the argument; other exceptions, such as one raised
            // by the object's own __fspath__, pass through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyObject *type, *error, *trace;
            PyErr_Fetch(&type, &error, &trace);
            Ref owned_type(type), owned_error(error), owned_trace(trace);
            PyErr_Format(PyExc_TypeError, "argument '%s': %S", what, error ? error : Py_None);
            throw py::error_already_set();
        }
        name = fspath.get();
    }
    std::string out;
    if (PyBytes_Check(name)) {
        out = bytes_of(name);
    } else {
        Ref encoded(PyUnicode_EncodeFSDefault(name));
        if (!encoded)
            not_encodable(name, what, "a file name");
        out = bytes_of(encoded.get());
    }
    // The reader would end the name at the first null byte.
    if (out.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", what);
        throw py::error_already_set();
    }
    return out;
}

int64_t int_arg(py::handle value, const char *what) {
    // Floats and strings have no __index__ and are refused here, while a bool passes as 0 or 1,
    // being a subclass of int.
    if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()))
        wrong_type(value, what, "int");
    Ref index(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    // On overflow this sets the flag and returns -1 without raising, so the error is set by hand
    // below. A plain -1 is also a legal value, which is why PyErr_Occurred() decides that case.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow)
        PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range: %R", what, index.get());
    if (overflow || (v == -1 && PyErr_Occurred()))
        throw py::error_already_set();
    return static_cast<int64_t>(v);
}

// Values outside int64 already fail in int_arg(); this adds the narrower limit, so with a 32-bit
// int 2147483648 is refused here.
int small_int_arg(py::handle value, const char *what) {
    const int64_t v = int_arg(value, what);
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range: %lld", what,
                     static_cast<long long>(v));
        throw py::error_already_set();
    }
    return static_cast<int>(v);
}

} // namespace kx
