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

} // namespace kx
