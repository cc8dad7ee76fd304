/*
 * Reads a Python file object whole, closing it whether or not the read succeeds, and strips a
 * single leading U+FEFF from text.
 */
#include "common/readfile.h"

namespace kx {

py::object read_and_close(py::object file) {
    py::object text;
    try {
        text = file.attr("read")();
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return text;
}

py::object drop_bom(py::object text) {
    // The length test must precede the character read, since an empty str has no character 0;
    // bytes pass through unchanged.
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0 &&
        PyUnicode_READ_CHAR(text.ptr(), 0) == 0xfeff)
        return text[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return text;
}

} // namespace kx
