// kestrix.utils.bundlefind: imports an extension module by its dotted name and
// frames a failed import in the internal log, so a broken extension stands out.
#include "common/pyclass.h"

namespace {

const char *const kRule = "******************************";

py::object import_mod(py::object mod_name) {
    try {
        return kx::module("importlib").attr("import_module")(mod_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        py::object log = kx::host("kestrix.utils.logger", "system_log");
        log.attr("error")(kRule);
        log.attr("error")("Mod Import Error: {}, error: {}", mod_name, e.value());
        log.attr("error")(kRule);
        throw;
    }
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Import of extension modules by name.";
    m.attr("system_log") = kx::host("kestrix.utils.logger", "system_log");
    m.def("import_mod", &import_mod, py::arg("mod_name"),
          "The module named mod_name (an absolute dotted name); a failed import is framed in "
          "the internal log and passed on unchanged.");
}
