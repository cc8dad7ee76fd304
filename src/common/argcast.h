// Call arguments into C++ values, with the error the call deserves. pybind11's
// own casts fail with RuntimeError("Unable to cast Python instance to C++
// type") and its typed parameters with a TypeError listing overloads; these
// raise what Python's own functions raise for such a value, naming the
// argument `what`:
//   TypeError      a value of a type that cannot be converted;
//   ValueError     a text that cannot be encoded (the codec's error is its cause);
//   OverflowError  an integer the C++ type cannot hold.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace kx {

// A str as UTF-8, or the bytes of a bytes object.
std::string text_arg(py::handle value, const char *what);
// A file name as open() takes it: a str in the file system's encoding (so
// names Python read from a directory work), the bytes of a bytes object, or
// either of them from an os.PathLike; ValueError for a null byte in it.
std::string path_arg(py::handle value, const char *what);
// An int (or an object with __index__) within int64.
int64_t int_arg(py::handle value, const char *what);
// The same within int.
int small_int_arg(py::handle value, const char *what);

// The C++ object of a pybind11 class behind a method's `self`: a method taken
// from its class and called on another object is refused as Python refuses it.
template <typename T> T &self_arg(py::handle self) {
    if (!py::isinstance<T>(self)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor for '%s' objects doesn't apply to a '%.200s' object",
                     reinterpret_cast<PyTypeObject *>(py::type::handle_of<T>().ptr())->tp_name,
                     Py_TYPE(self.ptr())->tp_name);
        throw py::error_already_set();
    }
    return self.cast<T &>();
}

} // namespace kx
