// Reading an opened Python file object whole, for the readers of strategy and
// module source texts.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kx {

// `file.read()`, the file closed afterwards also when the reading fails.
py::object read_and_close(py::object file);

// `text` without a leading byte-order mark. Editors on some systems start a
// UTF-8 file with one; Python's own import skips it, but compile() and
// ast.parse() refuse it inside a text.
py::object drop_bom(py::object text);

} // namespace kx
