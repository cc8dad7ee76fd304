// kestrix.utils.legacyshim: memoisation whose tables can all be emptied at
// once, and two small text helpers. The registry is the module attribute
// `cached_functions` (one per process, reached through the module).
#include "common/capi.h"
#include "common/pyclass.h"

namespace {

// Looked up on each call and not kept in a static, so appending and clearing both follow the
// attribute if it is rebound.
py::object registry() { return kx::host(KX_MODULE_PATH, "cached_functions"); }

// The arguments are captured by value, so the returned decorator can outlive this call and be
// applied to several functions, each getting its own table. For example, lru_cache(maxsize=2)
// applied to f runs origin_lru_cache(maxsize=2)(f).
py::object make_decorator(py::args args, py::kwargs kwargs) {
    return py::cpp_function(
        [args, kwargs](py::object func) {
            py::object factory = kx::host(KX_MODULE_PATH, "origin_lru_cache");
            py::object memoised = factory(*args, **kwargs)(func);
            // Reached only once the factory has succeeded, so a failed decoration registers
            // nothing. The default list holds a strong reference, which keeps the memoised
            // function alive while it is listed.
            registry().attr("append")(memoised);
            return memoised;
        },
        py::name("decorator"), py::arg("func"));
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Registry of memoised functions and text helpers.";
    m.attr("six") = kx::module("six");

    m.def(
        "to_utf8", [](py::object string) { return string; }, py::arg("string"),
        "The argument itself, unchanged.");
    m.def(
        "from_utf8",
        [](py::object string) -> py::object {
            PyObject *decode = PyObject_GetAttrString(string.ptr(), "decode");
            if (!decode) {
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    // The error must be cleared before a normal return, or the interpreter would
                    // report a result returned with an exception set. A Python 3 str takes this
                    // path and comes back unchanged.
                    PyErr_Clear();
                    return string;
                }
                throw py::error_already_set();
            }
            py::object fn = kx::steal(decode);
            PyObject *text = PyObject_CallOneArg(fn.ptr(), py::str("utf-8").ptr());
            if (!text) {
                // An AttributeError raised while decode runs also yields the argument itself;
                // others, such as UnicodeDecodeError for invalid bytes, reach the caller.
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    PyErr_Clear();
                    return string;
                }
                throw py::error_already_set();
            }
            return kx::steal(text);
        },
        py::arg("string"), "string decoded from UTF-8, or string itself when it has no decode.");

    py::module_ functools = kx::module("functools");
    m.attr("origin_lru_cache") = functools.attr("lru_cache");
    m.attr("cached_functions") = py::list();

    m.def("lru_cache", &make_decorator,
          "lru_cache(*args, **kwargs): a decorator memoising with functools.lru_cache(*args, "
          "**kwargs) and registering the result, so clear_all_cached_functions empties it.");
    // An exception from one cache_clear ends the loop, leaving later tables filled.
    m.def(
        "clear_all_cached_functions",
        []() {
            // the registry is whatever the module attribute holds now, a list or not
            for (py::handle fn : registry())
                fn.attr("cache_clear")();
        },
        "Empties the table of every memoised function, in registration order.");

    m.attr("signature") = kx::module("inspect").attr("signature");
}
