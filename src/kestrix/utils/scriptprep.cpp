// kestrix.utils.scriptprep: compiles a strategy's source, runs its top level in
// the scope the loader gives, and turns a failure into the user's error report
// (the host's CustomError inside CustomException) that points into the
// strategy's own file.
#include "common/handled.h"
#include "common/pyclass.h"

namespace {

// A C++ function has no frame in the traceback; the report starts with an
// entry naming this function's own step, in its place.
py::object own_entry(int line) {
    return kx::module("traceback")
        .attr("FrameSummary")(__FILE__, line, "compile_strategy", py::arg("lookup_line") = false,
                              py::arg("line") = "");
}

[[noreturn]] void report(py::error_already_set &e, py::object strategy, int line) {
    // While the report is built the caught error is the one being handled, as
    // in an except block: what sys.exc_info() gives, and what an error raised
    // meanwhile (the report's own exception included) is chained to.
    kx::HandledScope handling(e);
    py::object type = e.type(), caught = e.value(), trace = e.trace();
    if (!trace)
        trace = py::none(); // raised before any Python frame ran

    py::object marked =
        kx::host("kestrix.utils.exception", "patch_user_exc")(caught, py::arg("force") = true);

    py::object msg;
    try {
        msg = py::str(marked);
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_Exception))
            throw;
        msg = py::str("");
        kx::module("six").attr("print_")(failure.value());
    }

    py::object error = kx::host("kestrix.utils.exception", "CustomError")();
    error.attr("set_msg")(msg);
    error.attr("set_exc")(type, marked, trace);

    py::list stack;
    stack.append(own_entry(line));
    for (auto entry : kx::module("traceback").attr("extract_tb")(trace))
        stack.append(entry);

    py::object add = error.attr("add_stack_info");
    if (PyObject_IsInstance(caught.ptr(), PyExc_SyntaxError) == 1) {
        add(marked.attr("filename"), marked.attr("lineno"), "", marked.attr("text"));
    } else {
        for (auto entry : stack) {
            py::object filename = entry[py::int_(0)];
            int same = PyObject_RichCompareBool(strategy.ptr(), filename.ptr(), Py_EQ);
            if (same < 0)
                throw py::error_already_set();
            if (same)
                add(filename, entry[py::int_(1)], entry[py::int_(2)], entry[py::int_(3)]);
        }
        if (py::object(error.attr("stacks_length")).equal(py::int_(0))) {
            py::object last = stack[stack.size() - 1];
            add(last[py::int_(0)], last[py::int_(1)], last[py::int_(2)], last[py::int_(3)]);
        }
    }

    py::object exc = kx::host("kestrix.utils.exception", "CustomException")(error);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object compile_strategy(py::object source_code, py::object strategy, py::object scope) {
    int line = 0;
    try {
        line = __LINE__ + 1;
        py::object code = kx::module("builtins").attr("compile")(source_code, strategy, "exec");
        line = __LINE__ + 1;
        kx::module("six").attr("exec_")(code, scope);
        return scope;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        report(e, strategy, line);
    }
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Compilation of strategy code with error reports that point into the strategy.";
    m.def("compile_strategy", &compile_strategy, py::arg("source_code"), py::arg("strategy"),
          py::arg("scope"),
          "Compiles source_code under the file name strategy, runs it with scope as its "
          "namespace and returns scope; a failure is raised as CustomException.");
}
