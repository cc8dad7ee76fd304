// kestrix.utils.chartbank: the store of the user's plot series, one value per
// datetime in each named series. A plain class made by calling `type`, since
// the host may subclass it; its methods are builtin functions over the
// instance's own `_plots` mapping.
#include "common/capi.h"
#include "common/pyclass.h"

namespace {

PyObject *store_init(PyObject *, PyObject *self) {
    kx::Ref dict_type(PyObject_GetAttrString(kx::module("collections").ptr(), "defaultdict"));
    if (!dict_type)
        return nullptr;
    // series appear in the order of their first lookup, points in the order of
    // their first datetime: plain dicts keep both
    kx::Ref plots(PyObject_CallOneArg(dict_type.get(), reinterpret_cast<PyObject *>(&PyDict_Type)));
    if (!plots || PyObject_SetAttr(self, KX_ID("_plots"), plots.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// add_plot(dt, series_name, value): two mapping operations, nothing copied.
PyObject *store_add_plot(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kx::Signature sig("add_plot", {"self", "dt", "series_name", "value"}, 4);
    PyObject *a[4];
    return kx::guard([&]() -> PyObject * {
        sig.bind(args, nargs, kwnames, a);
        kx::Ref plots(PyObject_GetAttr(a[0], KX_ID("_plots")));
        if (!plots)
            return nullptr;
        kx::Ref series(PyObject_GetItem(plots.get(), a[2]));
        if (!series || PyObject_SetItem(series.get(), a[1], a[3]) < 0)
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *store_get_plots(PyObject *, PyObject *self) {
    return PyObject_GetAttr(self, KX_ID("_plots"));
}

} // namespace

KX_MODULE(m) {
    m.doc() = "The store of the user's plot series.";
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    m.attr("PlotStore") =
        kx::ClassBuilder(py::type::of(object_type), "PlotStore", py::make_tuple(object_type),
                         KX_MODULE_PATH)
            .doc("The points of the user's plot series: per series name, one value per "
                 "datetime.")
            .attr("__init__", kx::cmethod("__init__", store_init, METH_O, "__init__(self)\n--\n\n"))
            .attr("add_plot", kx::cmethod("add_plot", store_add_plot,
                                          "add_plot(self, dt, series_name, value)\n--\n\n"
                                          "Stores value as the point of series_name at dt."))
            .attr(
                "get_plots",
                kx::cmethod(
                    "get_plots", store_get_plots, METH_O,
                    "get_plots(self)\n--\n\nThe live mapping of series name to {datetime: value}."))
            .finish();
}
