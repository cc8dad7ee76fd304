// kestrix.core.scriptfetch: the three ways a strategy reaches the run: a file,
// a source text, or a set of ready functions. Source goes through the checker
// in safe mode, then is compiled and run into the scope. The loaders derive
// from the loader interface, so they are made by calling its metaclass.
#include "common/pyclass.h"
#include "common/readfile.h"

namespace {

py::object own(const char *name) { return kx::host(KX_MODULE_PATH, name); }

// Checks (in safe mode) and compiles source into scope under file_name.
py::object compile_into(py::object source, py::object file_name, py::object scope,
                        py::object safe_mode) {
    if (py::bool_(safe_mode))
        source = own("ast_parse")(source, safe_mode);
    return own("compile_strategy")(source, file_name, scope);
}

void file_init(py::object self, py::object strategy_file_path) {
    self.attr("_strategy_file_path") = strategy_file_path;
}

py::object file_load(py::object self, py::object scope, py::object safe_mode) {
    py::object path = self.attr("_strategy_file_path");
    py::object file = own("codecs").attr("open")(path, py::arg("encoding") = "utf-8");
    py::object text = kx::drop_bom(kx::read_and_close(file));
    return compile_into(text, path, scope, safe_mode);
}

void source_init(py::object self, py::object code) { self.attr("_code") = code; }

py::object source_load(py::object self, py::object scope, py::object safe_mode) {
    return compile_into(self.attr("_code"), py::str("strategy.py"), scope, safe_mode);
}

void funcs_init(py::object self, py::object user_funcs) { self.attr("_user_funcs") = user_funcs; }

py::object funcs_load(py::object self, py::object, py::object) { return self.attr("_user_funcs"); }

// The loaders carry no text of their own: the interface documents load.
template <typename Init, typename Load>
py::object loader(py::object base, const char *name, Init init, const char *arg, Load load) {
    return kx::ClassBuilder(py::type::of(base), name, py::make_tuple(base), KX_MODULE_PATH)
        .def("__init__", init, py::arg("self"), py::arg(arg))
        .def("load", load, py::arg("self"), py::arg("scope"), py::arg("safe_mode") = false)
        .finish();
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Strategy loaders: from a file, from a source text, from a set of functions.";
    py::object base = kx::host("kestrix.interface", "AbstractStrategyLoader");
    m.attr("AbstractStrategyLoader") = base;
    m.attr("codecs") = kx::module("codecs");
    m.attr("compile_strategy") = kx::host("kestrix.utils.scriptprep", "compile_strategy");
    m.attr("ast_parse") = kx::host("kestrix.utils.transformer", "ast_parse");

    m.attr("FileStrategyLoader") =
        loader(base, "FileStrategyLoader", &file_init, "strategy_file_path", &file_load);
    m.attr("SourceCodeStrategyLoader") =
        loader(base, "SourceCodeStrategyLoader", &source_init, "code", &source_load);
    m.attr("UserFuncStrategyLoader") =
        loader(base, "UserFuncStrategyLoader", &funcs_init, "user_funcs", &funcs_load);
}
