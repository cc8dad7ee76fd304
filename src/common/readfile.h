// Reading an opened Python file object whole, for the readers of strategy and
// module source texts.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kx {

// `file.read()`, the file closed afterwards also when the reading fails.
py::object read_and_close(py::object file);

} // namespace kx
